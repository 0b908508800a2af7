// comb~: a feedback comb filter. The output is the delayed signal alone; the
// line is fed with the input plus the delayed signal times the decay gain.
#include "comb.hpp"

#include <cstddef>
#include <type_traits>

#include "allpass.hpp"
#include "delay_line.hpp"
#include "filter_line.hpp"
#include "pd_class.hpp"
#include "sample_lanes.hpp"

namespace quillmoss {

// comb~ is registered with allpass_free, so the two records must agree field
// for field.
static_assert(std::is_standard_layout_v<t_comb> && std::is_standard_layout_v<t_allpass>);
static_assert(sizeof(t_comb) == sizeof(t_allpass));
static_assert(offsetof(t_comb, x_delms) == offsetof(t_allpass, x_delms));
static_assert(offsetof(t_comb, x_rvt) == offsetof(t_allpass, x_rvt));
static_assert(offsetof(t_comb, x_f) == offsetof(t_allpass, x_f));
static_assert(offsetof(t_comb, x_buf) == offsetof(t_allpass, x_buf));
static_assert(offsetof(t_comb, x_rpos) == offsetof(t_allpass, x_rpos));
static_assert(offsetof(t_comb, x_wpos) == offsetof(t_allpass, x_wpos));
static_assert(offsetof(t_comb, x_written) == offsetof(t_allpass, x_written));
static_assert(offsetof(t_comb, x_memo) == offsetof(t_allpass, x_memo));
static_assert(offsetof(t_comb, x_channels) == offsetof(t_allpass, x_channels));

namespace {

// Turns delay time over reverb time into the decay exponent: one pass through
// the loop of x_delms milliseconds, against 60 dB of decay in x_rvt, counted
// at 441 per unit. The double nearest 1/441.
constexpr double COMB_DECAY_SCALE = 1.0 / 441.0;

t_class* comb_class;

void* comb_new(t_floatarg /*ignored*/) { return filter_new<t_comb>(comb_class); }

// One sample, or a few samples at once, of the comb: the slots of src are
// the delayed samples, those of dst are fed with the input plus the delayed
// sample times the gain, and the delayed samples go out unchanged.
struct comb_kernel {
    const t_sample* in;
    t_sample* out;
    double g;

    template <int N> QUILLMOSS_INLINE void tick(const t_sample* src, t_sample* dst, t_int i) const
    {
        using L = lanes<N>;
        // Everything is read before anything is stored: in and out may be
        // one vector, and dst lies one slot behind src.
        const typename L::samples c = L::load(src);
        const typename L::doubles x = widen_input<N>(L::load(in + i));
        const typename L::doubles fed = g * L::widen(c) + x;
        delay_line_feed<N>(dst, fed);
        L::store(out + i, c);
    }
};

t_int* comb_perform(t_int* w)
{
    const perform_args<t_comb> a(w);
    t_comb* x = a.x;
    const std::int32_t len = delay_line_length(x->x_delms);
    if (a.n <= 0)
        return perform_next(w);

    const double g = remembered_gain(x->x_memo, x->x_delms, x->x_rvt, [](t_float ms, t_float rvt) {
        // Division first, then the scale; the gain stays in double precision.
        const double ratio =
            static_cast<double>(gain_delay_ms(ms)) / static_cast<double>(gain_reverb_time(rvt));
        return loop_gain(decay_gain(ratio * COMB_DECAY_SCALE));
    });
    filter_run(x, a.in, a.out, len, a.n, [g](const t_sample* in, t_sample* out) {
        return comb_kernel{in, out, g};
    });
    return perform_next(w);
}

void comb_dsp(t_comb* x, t_signal** sp)
{
    add_perform(comb_perform, x, sp, x->x_channels, "comb~");
}

} // namespace

t_newmethod comb_setup()
{
    comb_class = register_class<t_comb>("comb~", comb_new, allpass_free, comb_dsp);
    add_clear_method(comb_class, filter_clear<t_comb>);
    return reinterpret_cast<t_newmethod>(comb_new);
}

} // namespace quillmoss
