/* [fpmode]: a probe for the real-Pd tests, never installed. It reports the
   processor's flush-to-zero mode in the thread Pd computes in, and "flip"
   switches it, so that one patch can be rendered in the host's own mode and
   in the other. Pd built with -ffast-math runs with the mode on; Windows Pd
   runs with it off.

   bang: "fpmode: flush on (MXCSR 0x9fe0)"
   flip: "fpmode: found flush on (MXCSR 0x9fe0), set flush off (MXCSR 0x1fa0)"

   "on" means every bit of the mode is set, "off" none, "partly" some; the
   value set is read back from the register, so that a flip the processor
   did not take shows as such. Each register's bits of interest are in its
   low 32 bits (the upper half of arm64's FPCR is reserved), which are
   printed. */
#include <m_pd.h>

#if defined(_WIN32)
#define FPMODE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define FPMODE_EXPORT __attribute__((visibility("default")))
#else
#define FPMODE_EXPORT
#endif

typedef unsigned long long t_fpbits;

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
/* SSE's control register: FTZ (bit 15) flushes tiny results to zero, DAZ
   (bit 6) reads subnormal operands as zero. */
#define FPMODE_REGISTER "MXCSR"
#define FPMODE_FLUSH ((t_fpbits)0x8040)
#if defined(_MSC_VER)
#include <xmmintrin.h>
static t_fpbits fpmode_get(void) { return _mm_getcsr(); }
static void fpmode_set(t_fpbits bits) { _mm_setcsr((unsigned int)bits); }
#else
/* Through the instructions rather than _mm_getcsr, which 32-bit x86
   compilers only offer when the whole file is built for SSE. */
static t_fpbits fpmode_get(void)
{
    unsigned int csr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(csr));
    return csr;
}
static void fpmode_set(t_fpbits bits)
{
    unsigned int csr = (unsigned int)bits;
    __asm__ __volatile__("ldmxcsr %0" : : "m"(csr));
}
#endif
#elif defined(__aarch64__)
/* FPCR.FZ (bit 24) flushes subnormal operands and results to zero. */
#define FPMODE_REGISTER "FPCR"
#define FPMODE_FLUSH ((t_fpbits)1 << 24)
static t_fpbits fpmode_get(void)
{
    t_fpbits fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
static void fpmode_set(t_fpbits bits) { __asm__ __volatile__("msr fpcr, %0" : : "r"(bits)); }
#elif defined(__arm__)
/* FPSCR.FZ (bit 24) flushes the VFP unit's subnormal operands and results
   to zero (NEON always does). */
#define FPMODE_REGISTER "FPSCR"
#define FPMODE_FLUSH ((t_fpbits)1 << 24)
static t_fpbits fpmode_get(void)
{
    unsigned int fpscr;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
    return fpscr;
}
static void fpmode_set(t_fpbits bits)
{
    unsigned int fpscr = (unsigned int)bits;
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"(fpscr));
}
#else
#error "fpmode: no flush-to-zero mode known for this processor"
#endif

static const char* fpmode_name(t_fpbits bits)
{
    t_fpbits flush = bits & FPMODE_FLUSH;
    return flush == FPMODE_FLUSH ? "on" : flush ? "partly" : "off";
}

static t_class* fpmode_class;

typedef struct _fpmode {
    t_object x_obj;
} t_fpmode;

static void* fpmode_new(void) { return pd_new(fpmode_class); }

static void fpmode_bang(t_fpmode* x)
{
    t_fpbits bits = fpmode_get();
    (void)x;
    post("fpmode: flush %s (%s 0x%x)", fpmode_name(bits), FPMODE_REGISTER, (unsigned int)bits);
}

/* Any part of the mode set clears all of it; none sets all of it. */
static void fpmode_flip(t_fpmode* x)
{
    t_fpbits found = fpmode_get(), set;
    (void)x;
    fpmode_set(found & FPMODE_FLUSH ? found & ~FPMODE_FLUSH : found | FPMODE_FLUSH);
    set = fpmode_get();
    post("fpmode: found flush %s (%s 0x%x), set flush %s (%s 0x%x)", fpmode_name(found),
         FPMODE_REGISTER, (unsigned int)found, fpmode_name(set), FPMODE_REGISTER,
         (unsigned int)set);
}

FPMODE_EXPORT void fpmode_setup(void)
{
    fpmode_class =
        class_new(gensym("fpmode"), (t_newmethod)fpmode_new, 0, sizeof(t_fpmode), CLASS_DEFAULT, 0);
    /* "bang" through class_addmethod, which Pd maps to the bang method, as
       class_addbang is not among the names the Windows build imports. */
    class_addmethod(fpmode_class, (t_method)fpmode_bang, gensym("bang"), 0);
    class_addmethod(fpmode_class, (t_method)fpmode_flip, gensym("flip"), 0);
}
