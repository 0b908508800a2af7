// The one-line filters comb~ and allpass~: same record layout, same
// constructor and the same free routine; they differ only in the per-sample
// arithmetic and the constant that scales their decay exponent.
#pragma once

#include <cstdint>
#include <type_traits>

#include "channels.hpp"
#include "delay_line.hpp"
#include "sample_lanes.hpp"

namespace quillmoss {

// Delay time and reverb time a new comb~ or allpass~ starts with.
constexpr t_float FILTER_DEFAULT_DELMS = 1.0f;
constexpr t_float FILTER_DEFAULT_RVT = 0.1f;

// Constructor steps shared by comb~ and allpass~. The creation argument is
// accepted and ignored. When the host cannot supply the buffer the half-made
// object is handed back through pd_free, which also removes its inlets and
// outlet, and the host reports that the object could not be created.
template <typename Record> void* filter_new(t_class* cls)
{
    auto* x = reinterpret_cast<Record*>(pd_new(cls));
    x->x_delms = FILTER_DEFAULT_DELMS;
    floatinlet_new(&x->x_obj, &x->x_delms);
    floatinlet_new(&x->x_obj, &x->x_rvt);
    outlet_new(&x->x_obj, &s_signal);
    x->x_buf = delay_buffer_new();
    if (!x->x_buf) {
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    x->x_rvt = FILTER_DEFAULT_RVT;
    x->x_rpos = 0;
    x->x_wpos = 0;
    return x;
}

// The "clear" method of comb~ and allpass~: every channel's line where it
// was written, slots written under earlier, longer delay times too: they
// come back into use when the delay time grows again.
template <typename Record> void filter_clear(Record* x)
{
    delay_line_clear(x->x_buf, x->x_written);
    channels_clear(x->x_channels);
}

// One block of a comb~ or allpass~ line through the kernel make(in, out)
// gives, Lanes samples at a time. The kernel is made here from the vectors
// and the small object make, all handed over in registers: made by the
// caller and copied through memory, its fields would be loaded again at
// once, wider than they were stored, which stalls the processor.
template <int Lanes, typename MakeKernel>
QUILLMOSS_INLINE void filter_block(const line_ref& l, const MakeKernel make, const t_sample* in,
                                   t_sample* out, std::int32_t len, t_int n)
{
    delay_line_process<Lanes>(make(in, out), l.buf, l.rpos, l.wpos, len, n);
}

#if QUILLMOSS_HAVE_AVX2_VARIANT
template <typename MakeKernel>
QUILLMOSS_TARGET_AVX2 void filter_block_avx2(const line_ref& l, const MakeKernel make,
                                             const t_sample* in, t_sample* out, std::int32_t len,
                                             t_int n)
{
    filter_block<AVX2_LANES>(l, make, in, out, len, n);
}
#endif

#if QUILLMOSS_HAVE_AVX512_VARIANT
template <typename MakeKernel>
QUILLMOSS_TARGET_AVX512 void filter_block_avx512(const line_ref& l, const MakeKernel make,
                                                 const t_sample* in, t_sample* out,
                                                 std::int32_t len, t_int n)
{
    filter_block<AVX512_LANES>(l, make, in, out, len, n);
}
#endif

// The block on the widest variant this processor runs.
template <typename MakeKernel>
QUILLMOSS_INLINE void filter_process(const line_ref& l, const MakeKernel make, const t_sample* in,
                                     t_sample* out, std::int32_t len, t_int n)
{
#if QUILLMOSS_HAVE_AVX512_VARIANT
    if (cpu_runs_avx512_variant()) {
        filter_block_avx512(l, make, in, out, len, n);
        return;
    }
#endif
#if QUILLMOSS_HAVE_AVX2_VARIANT
    if (cpu_has_avx2()) {
        filter_block_avx2(l, make, in, out, len, n);
        return;
    }
#endif
    filter_block<BASELINE_LANES>(l, make, in, out, len, n);
}

// A block of every channel of a comb~ or allpass~, one line each, all with
// the same length and gain: make(in, out) gives the kernel of a channel on
// its part of the vectors. The first channel's line is the record's own.
template <typename Record, typename MakeKernel>
QUILLMOSS_INLINE void filter_run(Record* x, const t_sample* in, t_sample* out, std::int32_t len,
                                 t_int n, const MakeKernel make)
{
    const channel_ref<1> first{{line_ref{x->x_buf, x->x_rpos, x->x_wpos, x->x_written}}};
    channels_run(first, x->x_channels, in, out, n,
                 [&](const channel_ref<1>& c, const t_sample* c_in, t_sample* c_out)
                     QUILLMOSS_INLINE_LAMBDA {
                         const line_ref& l = c.line[0];
                         delay_line_mark(l.written, delay_line_next_write(l.rpos, len), len, n);
                         filter_process(l, make, c_in, c_out, len, n);
                     });
}

} // namespace quillmoss
