// One allpass stage on a delay line, one sample or a few samples at a time:
// the arithmetic that allpass~ and the two allpass stages of schroeder~
// share, given to delay_line_process as its kernel.
#pragma once

#include "delay_line.hpp"
#include "sample_lanes.hpp"

namespace quillmoss {

// The output is the delayed signal less the input times the forward gain;
// the line is fed with the input plus that output times the feedback gain
// (allpass~ uses one gain for both). FromOutside is true when the input comes
// from the host and may hold subnormals; the stages of schroeder~ read values
// the object has rounded and cleared of them already.
template <bool FromOutside> struct allpass_stage {
    const t_sample* in;
    t_sample* out;
    double forward;
    double feedback;

    template <int N> QUILLMOSS_INLINE void tick(const t_sample* src, t_sample* dst, t_int i) const
    {
        using L = lanes<N>;
        // Everything is read before anything is stored: in and out may be
        // one vector, and dst lies one slot behind src.
        const typename L::doubles d = L::widen(L::load(src));
        typename L::doubles x;
        if constexpr (FromOutside)
            x = widen_input<N>(L::load(in + i));
        else
            x = L::widen(L::load(in + i));
        const typename L::doubles y = d - forward * x;
        // The line is fed from y before its rounding to the output's precision.
        const typename L::doubles fed = feedback * y + x;
        delay_line_feed<N>(dst, fed);
        L::store(out + i, narrow_audible<N>(y));
    }
};

} // namespace quillmoss
