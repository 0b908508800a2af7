/* Stands in for the macOS SDK's <stdlib.h> in the cross build of the macOS
   bundle. libc++'s own <stdlib.h>, which its <cmath> and <cstdlib> pull in,
   defines its overloads of div() on these types and functions; the library
   calls nothing of the C library's stdlib. */
#ifndef QUILLMOSS_MACOS_STDLIB_H
#define QUILLMOSS_MACOS_STDLIB_H

#include <stddef.h>

typedef struct {
    int quot, rem;
} div_t;
typedef struct {
    long quot, rem;
} ldiv_t;
typedef struct {
    long long quot, rem;
} lldiv_t;

#ifdef __cplusplus
extern "C" {
#endif

ldiv_t ldiv(long numerator, long denominator);
lldiv_t lldiv(long long numerator, long long denominator);

#ifdef __cplusplus
}
#endif

#endif
