/* Test variant of lib/figlib.so: reports on standard output what GRAPHRUN
   received and returns the value in FIGLIB_REPORTING_RESULT. The library
   reads the variable, never graphrun. */
#include <stdio.h>
#include <stdlib.h>

#include "figlib.h"

int GRAPHRUN(const char* argument)
{
    if (argument == NULL)
        printf("GRAPHRUN(NULL)\n");
    else
        printf("GRAPHRUN(\"%s\")\n", argument);
    fflush(stdout);

    const char* result = getenv("FIGLIB_REPORTING_RESULT");
    return result == NULL ? 0 : atoi(result);
}
