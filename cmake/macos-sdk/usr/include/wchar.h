/* Stands in for the macOS SDK's <wchar.h> in the cross build of the macOS
   bundle. libc++ names mbstate_t in its stream declarations and wraps the
   five searches below in overloads of its own, whichever of its headers
   the library includes; the library uses no wide characters. The layout
   of mbstate_t is Darwin's. */
#ifndef QUILLMOSS_MACOS_WCHAR_H
#define QUILLMOSS_MACOS_WCHAR_H

#include <stddef.h>

typedef union {
    char __mbstate8[128];
    long long _mbstateL;
} mbstate_t;

#ifdef __cplusplus
extern "C" {
#endif

wchar_t *wcschr(const wchar_t *s, wchar_t c);
wchar_t *wcspbrk(const wchar_t *s, const wchar_t *accept);
wchar_t *wcsrchr(const wchar_t *s, wchar_t c);
wchar_t *wcsstr(const wchar_t *haystack, const wchar_t *needle);
wchar_t *wmemchr(const wchar_t *s, wchar_t c, size_t n);

#ifdef __cplusplus
}
#endif

#endif
