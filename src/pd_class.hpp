// What every Quillmoss class shares in dealing with the host: registration,
// the "dsp" method and the perform-routine convention.
#pragma once

#include <cstddef>

#include <m_pd.h>

#include "channels.hpp"
#include "multichannel.hpp"

namespace quillmoss {

// Registers one class: an ordinary patchable object with one optional float
// creation argument, a "dsp" method and x_f behind its main signal inlet,
// which in a Pd with multichannel signals takes them. The "dsp" method is
// declared A_CANT so that a "dsp" message typed into a patch is refused by
// the host instead of reaching the method without the signals it reads.
template <typename Record, typename FreeRecord>
t_class* register_class(const char* name, void* (*ctor)(t_floatarg),
                        void (*free_routine)(FreeRecord*), void (*dsp)(Record*, t_signal**))
{
    t_class* c = class_new(gensym(name), reinterpret_cast<t_newmethod>(ctor),
                           reinterpret_cast<t_method>(free_routine), sizeof(Record),
                           multichannel_class_flags(), A_DEFFLOAT, A_NULL);
    class_addmethod(c, reinterpret_cast<t_method>(dsp), gensym("dsp"), A_CANT, A_NULL);
    class_domainsignalin(c, static_cast<int>(offsetof(Record, x_f)));
    return c;
}

// Registers a class's "clear" method, taking no arguments: it silences the
// object's lines and keeps its parameters and indices, as Pd's own lop~ and
// delwrite~ do on "clear".
template <typename Record> void add_clear_method(t_class* c, void (*clear)(Record*))
{
    class_addmethod(c, reinterpret_cast<t_method>(clear), gensym("clear"), A_NULL);
}

// The whole "dsp" method of every class: give the output as many channels
// as the input has, make the object's channels fit that count, and append
// its perform routine with the record, the input vector, the output vector
// and the block length of one channel. Lines that stay are not touched, so
// they survive DSP restarts. With a one-channel signal (always, in a Pd
// without multichannel signals) only the perform routine is appended.
//
// A signal of no channels, which an external may hand on though no object of
// Pd's own makes one, gives an output of none: so Pd's own multichannel
// objects answer it (clip~), and what follows a one-channel object of Pd's
// that is fed one (lop~, which refuses it) gets nothing either. The vectors
// of such a signal hold no samples, so no perform routine is appended at all.
// The object then holds no lines but its own, which keep what they hold, as
// over any DSP restart.
template <int Lines>
void add_perform(t_perfroutine perform, void* x, t_signal** sp, t_channels<Lines>& channels,
                 const char* name)
{
    const int nchans = signal_nchans(sp[0]);
    const int out_nchans = nchans > 0 ? nchans : 0;
    signal_set_nchans(&sp[1], out_nchans);
    channels_build(channels, out_nchans, x, name);
    if (out_nchans == 0)
        return;
    dsp_add(perform, 4, reinterpret_cast<t_int>(x), reinterpret_cast<t_int>(sp[0]->s_vec),
            reinterpret_cast<t_int>(sp[1]->s_vec), static_cast<t_int>(sp[0]->s_n));
}

// The four perform arguments, read from elements 1 to 4 of the vector.
template <typename Record> struct perform_args {
    Record* x;
    const t_sample* in;
    t_sample* out;
    t_int n;

    explicit perform_args(const t_int* w)
        : x(reinterpret_cast<Record*>(w[1])), in(reinterpret_cast<const t_sample*>(w[2])),
          out(reinterpret_cast<t_sample*>(w[3])), n(w[4])
    {
    }
};

// Where the host finds the next routine of its chain.
inline t_int* perform_next(t_int* w) { return w + 5; }

} // namespace quillmoss
