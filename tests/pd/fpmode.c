/* [fpmode]: a probe for the real-Pd tests, never installed. It reports the
   processor's flush-to-zero mode in the thread Pd computes in, and "flip"
   switches it, so that one patch can be rendered in the host's own mode and
   in the other. Pd built with -ffast-math runs with the mode on; Windows Pd
   runs with it off.

   bang: "fpmode: flush on (MXCSR 0x9fe0)"
   flip: "fpmode: found flush on (MXCSR 0x9fe0), set flush off (MXCSR 0x1fa0)"

   "on" means every bit of the mode is set, "off" none, "partly" some; the
   value set is read back from the register, so that a flip the processor
   did not take shows as such. The register's low 32 bits are printed. */
#include <m_pd.h>

#if defined(_WIN32)
#define FPMODE_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define FPMODE_EXPORT __attribute__((visibility("default")))
#else
#define FPMODE_EXPORT
#endif

#include "../host/fp_control.h"

static const char* fpmode_name(t_fpbits bits)
{
    t_fpbits flush = bits & FP_CONTROL_FLUSH;
    return flush == FP_CONTROL_FLUSH ? "on" : flush ? "partly" : "off";
}

static t_class* fpmode_class;

typedef struct _fpmode {
    t_object x_obj;
} t_fpmode;

static void* fpmode_new(void) { return pd_new(fpmode_class); }

static void fpmode_bang(t_fpmode* x)
{
    t_fpbits bits = fp_control_get();
    (void)x;
    post("fpmode: flush %s (%s 0x%x)", fpmode_name(bits), FP_CONTROL_NAME, (unsigned int)bits);
}

/* Any part of the mode set clears all of it; none sets all of it. */
static void fpmode_flip(t_fpmode* x)
{
    t_fpbits found = fp_control_get(), set;
    (void)x;
    fp_control_set(found & FP_CONTROL_FLUSH ? found & ~FP_CONTROL_FLUSH : found | FP_CONTROL_FLUSH);
    set = fp_control_get();
    post("fpmode: found flush %s (%s 0x%x), set flush %s (%s 0x%x)", fpmode_name(found),
         FP_CONTROL_NAME, (unsigned int)found, fpmode_name(set), FP_CONTROL_NAME,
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
