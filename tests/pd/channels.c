/* A probe for the real-Pd tests of multichannel signals, never installed:
   the library "channels", with two classes.

   [nochannels~] gives a signal of no channels at its outlet, which Pd's API
   allows any external to make (signal_setmultiout with a count of 0) though
   no object of Pd's own does, so that a test can show what the objects it
   feeds make of it. Its input is ignored; it is there so that the probe is
   sorted into the DSP chain after whatever feeds it.

   [channels~ <name>] says at each DSP build how many channels its input
   has, on Pd's console: "channels~ comb~: 0". It adds no perform routine.

   They need a Pd with multichannel signals (0.54 or later): the function,
   the class flag and the channel count are declared here as the headers of
   0.54 declare them, as the headers of an older Pd lack them, and an older Pd
   cannot load the probe. */
#include <stddef.h>
#include <string.h>

#include <m_pd.h>

#if defined(_WIN32)
#define CHANNELS_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define CHANNELS_EXPORT __attribute__((visibility("default")))
#else
#define CHANNELS_EXPORT
#endif

#if !defined(CLASS_MULTICHANNEL)
#define CLASS_MULTICHANNEL 0x10
void signal_setmultiout(t_signal** sig, int nchans);
#endif

/* The channel count of a signal in Pd 0.54 and later: the int after the
   length, the vector and the sample rate. */
static int channels_of(const t_signal* s)
{
    struct head {
        int s_length;
        t_sample* s_vec;
        t_float s_sr;
        int s_nchans;
    };
    int nchans;
    memcpy(&nchans, (const char*)s + offsetof(struct head, s_nchans), sizeof nchans);
    return nchans;
}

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

static t_class* channels_class;

typedef struct _channels {
    t_object x_obj;
    t_float x_f;
    t_symbol* x_name;
} t_channels;

static void* channels_new(t_symbol* name)
{
    t_channels* x = (t_channels*)pd_new(channels_class);
    x->x_name = name;
    return x;
}

static void channels_dsp(t_channels* x, t_signal** sp)
{
    post("channels~ %s: %d", x->x_name->s_name, channels_of(sp[0]));
}

CHANNELS_EXPORT void channels_setup(void)
{
    nochannels_class = class_new(gensym("nochannels~"), (t_newmethod)nochannels_new, 0,
                                 sizeof(t_nochannels), CLASS_MULTICHANNEL, 0);
    CLASS_MAINSIGNALIN(nochannels_class, t_nochannels, x_f);
    class_addmethod(nochannels_class, (t_method)nochannels_dsp, gensym("dsp"), A_CANT, 0);
    channels_class = class_new(gensym("channels~"), (t_newmethod)channels_new, 0,
                               sizeof(t_channels), CLASS_MULTICHANNEL, A_DEFSYM, 0);
    CLASS_MAINSIGNALIN(channels_class, t_channels, x_f);
    class_addmethod(channels_class, (t_method)channels_dsp, gensym("dsp"), A_CANT, 0);
}
