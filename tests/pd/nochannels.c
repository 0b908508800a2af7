/* [nochannels~]: a probe for the real-Pd tests, never installed. Its outlet
   gives a signal of no channels, which Pd's API allows any external to make
   (signal_setmultiout with a count of 0) though no object of Pd's own does,
   so that a test can show what the objects it feeds make of it. The input is
   ignored; it is there so that the probe is sorted into the DSP chain after
   whatever feeds it.

   It needs a Pd with multichannel signals (0.54 or later): the function and
   the class flag are declared here, as the headers of an older Pd lack them,
   and an older Pd cannot load the probe. */
#include <m_pd.h>

#if defined(_WIN32)
#define NOCHANNELS_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define NOCHANNELS_EXPORT __attribute__((visibility("default")))
#else
#define NOCHANNELS_EXPORT
#endif

#if !defined(CLASS_MULTICHANNEL)
#define CLASS_MULTICHANNEL 0x10
void signal_setmultiout(t_signal** sig, int nchans);
#endif

static t_class* nochannels_class;

typedef struct _nochannels {
    t_object x_obj;
    t_float x_f;
} t_nochannels;

static void* nochannels_new(void)
{
    t_nochannels* x = (t_nochannels*)pd_new(nochannels_class);
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

/* No perform routine: a signal of no channels has no samples to compute. */
static void nochannels_dsp(t_nochannels* x, t_signal** sp)
{
    (void)x;
    signal_setmultiout(&sp[1], 0);
}

NOCHANNELS_EXPORT void nochannels_setup(void)
{
    nochannels_class = class_new(gensym("nochannels~"), (t_newmethod)nochannels_new, 0,
                                 sizeof(t_nochannels), CLASS_MULTICHANNEL, 0);
    CLASS_MAINSIGNALIN(nochannels_class, t_nochannels, x_f);
    class_addmethod(nochannels_class, (t_method)nochannels_dsp, gensym("dsp"), A_CANT, 0);
}
