/* Written in C so that the only libraries the program needs are
   lib/figlib.so and the C library. */
#include <stddef.h>

#include "figlib.h"

int main(int argc, char** argv)
{
    /* argv[1] only exists from two entries on; with an empty list
       (argc 0) it would already lie past the terminating null pointer. */
    const char* argument = argc < 2 ? NULL : argv[1];
    return GRAPHRUN(argument);
}
