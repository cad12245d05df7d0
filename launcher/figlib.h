/* The entry point of the product's plotting library, as graphrun calls it.
   The library itself is not part of this project; figlib_standin.c stands
   in for it at build time. */
#ifndef FIGLIB_H
#define FIGLIB_H

#ifdef __cplusplus
extern "C" {
#endif

int GRAPHRUN(const char* argument);

#ifdef __cplusplus
}
#endif

#endif
