// The one-line filters comb~ and allpass~: same record layout, same
// constructor and the same free routine; they differ only in the per-sample
// arithmetic and the constant that scales their decay exponent.
#pragma once

#include <cstdint>
#include <type_traits>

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

// The "clear" method of comb~ and allpass~: the whole buffer, as slots
// beyond the current line come into use when the delay time grows.
template <typename Record> void filter_clear(Record* x) { delay_line_clear(x->x_buf); }

// One block of a comb~ or allpass~ line through its kernel, Lanes samples at
// a time.
template <int Lanes, typename Record, typename Kernel>
QUILLMOSS_INLINE void filter_block(Record* x, const Kernel k, std::int32_t len, t_int n)
{
    delay_line_process<Lanes>(k, x->x_buf, x->x_rpos, x->x_wpos, len, n);
}

#if QUILLMOSS_HAVE_AVX2_VARIANT
template <typename Record, typename Kernel>
QUILLMOSS_TARGET_AVX2 void filter_block_avx2(Record* x, const Kernel k, std::int32_t len, t_int n)
{
    filter_block<AVX2_LANES>(x, k, len, n);
}
#endif

// The block on the widest variant this processor runs.
template <typename Record, typename Kernel>
void filter_process(Record* x, const Kernel k, std::int32_t len, t_int n)
{
#if QUILLMOSS_HAVE_AVX2_VARIANT
    if (cpu_has_avx2()) {
        filter_block_avx2(x, k, len, n);
        return;
    }
#endif
    filter_block<BASELINE_LANES>(x, k, len, n);
}

} // namespace quillmoss
