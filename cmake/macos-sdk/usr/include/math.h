/* Stands in for the macOS SDK's <math.h> in the cross build of the macOS
   bundle. The library calls no function of libm (its decay gain is its
   own); libc++'s <cmath> builds std::isnan, std::fabs and the other
   classifications on the compiler's builtins, and needs only the
   classification values, which are Darwin's own. */
#ifndef QUILLMOSS_MACOS_MATH_H
#define QUILLMOSS_MACOS_MATH_H

#define FP_NAN 1
#define FP_INFINITE 2
#define FP_ZERO 3
#define FP_NORMAL 4
#define FP_SUBNORMAL 5
#define FP_SUPERNORMAL 6

#define HUGE_VAL __builtin_huge_val()
#define HUGE_VALF __builtin_huge_valf()
#define INFINITY __builtin_inff()
#define NAN __builtin_nanf("")

#endif
