// allpass~: an allpass filter. The output is the delayed signal less the
// input times the gain; the line is fed with the input plus the output times
// the same gain, so the input appears at once scaled by -g and then echoes.
#include "allpass.hpp"

#include "allpass_stage.hpp"
#include "delay_line.hpp"
#include "filter_line.hpp"
#include "pd_class.hpp"
#include "sample_lanes.hpp"

namespace quillmoss {

namespace {

// Turns delay time over reverb time into the decay exponent, counted at 2205
// per unit. It is the single-precision value nearest 1/2205 and enters the
// double-precision product at that value, which shifts the gains slightly
// from what the exact quotient would give.
constexpr float ALLPASS_DECAY_SCALE = 1.0f / 2205.0f;

t_class* allpass_class;

void* allpass_new(t_floatarg /*ignored*/) { return filter_new<t_allpass>(allpass_class); }

t_int* allpass_perform(t_int* w)
{
    const perform_args<t_allpass> a(w);
    t_allpass* x = a.x;
    const std::int32_t len = delay_line_length(x->x_delms);
    if (a.n <= 0)
        return perform_next(w);

    const double g = remembered_gain(x->x_memo, x->x_delms, x->x_rvt, [](t_float ms, t_float rvt) {
        const double ratio =
            static_cast<double>(gain_delay_ms(ms)) / static_cast<double>(gain_reverb_time(rvt));
        return finite_loop_gain(decay_gain(ratio * static_cast<double>(ALLPASS_DECAY_SCALE)));
    });
    filter_run(x, a.in, a.out, len, a.n, [g](const t_sample* in, t_sample* out) {
        return allpass_stage<true>{in, out, g, g};
    });
    return perform_next(w);
}

void allpass_dsp(t_allpass* x, t_signal** sp)
{
    add_perform(allpass_perform, x, sp, x->x_channels, "allpass~");
}

} // namespace

void allpass_free(t_allpass* x)
{
    delay_buffer_free(x->x_buf);
    channels_free(x->x_channels);
}

t_newmethod allpass_setup()
{
    allpass_class = register_class<t_allpass>("allpass~", allpass_new, allpass_free, allpass_dsp);
    add_clear_method(allpass_class, filter_clear<t_allpass>);
    return reinterpret_cast<t_newmethod>(allpass_new);
}

} // namespace quillmoss
