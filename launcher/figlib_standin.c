/* Build-time stand-in for the product's lib/figlib.so: graphrun links
   against it, and the product's own library replaces it at delivery. */
#include "figlib.h"

int GRAPHRUN(const char* argument)
{
    (void)argument;
    return 0;
}
