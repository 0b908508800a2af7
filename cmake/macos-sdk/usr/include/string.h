/* Stands in for the macOS SDK's <string.h> in the cross build of the macOS
   bundle: the byte functions the library calls (the compiler also calls
   them for copies and zeroing of its own), as libSystem exports them. */
#ifndef QUILLMOSS_MACOS_STRING_H
#define QUILLMOSS_MACOS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);

#ifdef __cplusplus
}
#endif

#endif
