// Multichannel signals, which Pd has from 0.54 on: the one place that
// declares what the library needs of them beyond what older headers give,
// and that knows whether the running Pd has them. One binary serves every
// Pd from 0.51 on, so nothing here is resolved when the library loads:
// signal_setmultiout is looked up at run time, and only in a Pd that says it
// is 0.54 or later.
#pragma once

#include <cstddef>
#include <type_traits>

#include <m_pd.h>

namespace quillmoss {

// The class flag by which an object declares that it takes multichannel
// signals at its inlets and gives its outputs their channel counts itself
// (Pd's CLASS_MULTICHANNEL).
constexpr int MULTICHANNEL_CLASS_FLAG = 0x10;

// Pd's signal_setmultiout: gives the output signal of such a class its
// channel count, and with it its vector.
using t_setmultiout = void (*)(t_signal** sig, int nchans);

// The head of t_signal in Pd 0.54 and later. The first three fields are
// those of every older t_signal too; the channel count comes next, where an
// older Pd keeps something else, so it may be read only in a Pd that has
// multichannel signals.
struct t_signal_head {
    int s_length;    // samples per channel (s_n in older headers)
    t_sample* s_vec; // the samples, s_nchans vectors of s_length
    t_float s_sr;    // sample rate
    int s_nchans;    // number of channels
};

// Headers of a Pd with multichannel signals declare all of this
// themselves; a build against them checks that the two agree.
#if defined(CLASS_MULTICHANNEL)
static_assert(CLASS_MULTICHANNEL == MULTICHANNEL_CLASS_FLAG);
static_assert(std::is_standard_layout_v<t_signal>);
static_assert(offsetof(t_signal, s_length) == offsetof(t_signal_head, s_length));
static_assert(offsetof(t_signal, s_n) == offsetof(t_signal_head, s_length));
static_assert(offsetof(t_signal, s_vec) == offsetof(t_signal_head, s_vec));
static_assert(offsetof(t_signal, s_sr) == offsetof(t_signal_head, s_sr));
static_assert(offsetof(t_signal, s_nchans) == offsetof(t_signal_head, s_nchans));
static_assert(std::is_same_v<decltype(t_signal::s_nchans), decltype(t_signal_head::s_nchans)>);
static_assert(std::is_same_v<decltype(&signal_setmultiout), t_setmultiout>);
#elif defined(QUILLMOSS_EXPECT_MULTICHANNEL_HEADERS)
#error "these Pd headers do not declare multichannel signals: nothing to check against"
#endif

// Asks the running Pd its version and, in 0.54 or later, looks up
// signal_setmultiout. The setup calls it once, before registering a class.
void multichannel_setup();

// The flags a class is registered with: MULTICHANNEL_CLASS_FLAG when the
// running Pd has multichannel signals, otherwise 0.
int multichannel_class_flags();

// The channel count of an input signal: 1 in a Pd without multichannel
// signals.
int signal_nchans(const t_signal* s);

// Gives an output signal nchans channels. In a Pd without multichannel
// signals the host has allocated its one channel already, and this does
// nothing.
void signal_set_nchans(t_signal** sp, int nchans);

} // namespace quillmoss
