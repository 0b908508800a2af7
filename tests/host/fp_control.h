/* The processor's floating-point control register and the bits in it that
   flush subnormal results to zero and read subnormal operands as zero, for
   the test host (which runs the library in either mode) and the [fpmode]
   probe (which switches a real Pd's mode). C, so that both can include it.

   Each register's bits of interest are in its low 32 bits (the upper half
   of arm64's FPCR is reserved). */
#ifndef QUILLMOSS_TESTS_FP_CONTROL_H
#define QUILLMOSS_TESTS_FP_CONTROL_H

typedef unsigned long long t_fpbits;

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
/* SSE's control register: FTZ (bit 15) flushes tiny results to zero, DAZ
   (bit 6) reads subnormal operands as zero. */
#define FP_CONTROL_NAME "MXCSR"
#define FP_CONTROL_FLUSH ((t_fpbits)0x8040)
#if defined(_MSC_VER)
#include <xmmintrin.h>
static inline t_fpbits fp_control_get(void) { return _mm_getcsr(); }
static inline void fp_control_set(t_fpbits bits) { _mm_setcsr((unsigned int)bits); }
#else
/* Through the instructions rather than _mm_getcsr, which 32-bit x86
   compilers only offer when the whole file is built for SSE. */
static inline t_fpbits fp_control_get(void)
{
    unsigned int csr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
    return csr;
}
static inline void fp_control_set(t_fpbits bits)
{
    unsigned int csr = (unsigned int)bits;
    __asm__ __volatile__("ldmxcsr %0" : : "m"(csr));
}
#endif
#elif defined(__aarch64__)
/* FPCR.FZ (bit 24) flushes subnormal operands and results to zero. */
#define FP_CONTROL_NAME "FPCR"
#define FP_CONTROL_FLUSH ((t_fpbits)1 << 24)
static inline t_fpbits fp_control_get(void)
{
    t_fpbits fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
static inline void fp_control_set(t_fpbits bits)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"(bits));
}
#elif defined(__arm__)
/* FPSCR.FZ (bit 24) flushes the VFP unit's subnormal operands and results
   to zero (NEON always does). */
#define FP_CONTROL_NAME "FPSCR"
#define FP_CONTROL_FLUSH ((t_fpbits)1 << 24)
static inline t_fpbits fp_control_get(void)
{
    unsigned int fpscr;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
    return fpscr;
}
static inline void fp_control_set(t_fpbits bits)
{
    unsigned int fpscr = (unsigned int)bits;
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"(fpscr));
}
#else
#error "no flush-to-zero mode known for this processor"
#endif

#endif
