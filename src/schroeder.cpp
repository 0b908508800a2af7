// schroeder~: four feedback combs in parallel, all fed the same input, their
// delayed outputs summed and passed through two allpass stages in series.
// Only the comb gains follow the reverb time; the allpass gains are fixed.
#include "schroeder.hpp"

#include "delay_line.hpp"
#include "pd_class.hpp"

namespace quillmoss {

namespace {

// Line lengths in samples at 44,100 Hz. Comb 3 is longer than comb 4; the
// order matters because the comb outputs are summed in a fixed order.
constexpr std::int32_t SCHROEDER_COMB1_SAMPLES = 1309;
constexpr std::int32_t SCHROEDER_COMB2_SAMPLES = 1636;
constexpr std::int32_t SCHROEDER_COMB3_SAMPLES = 1944;
constexpr std::int32_t SCHROEDER_COMB4_SAMPLES = 1909;
constexpr std::int32_t SCHROEDER_ALLPASS1_SAMPLES = 220;
constexpr std::int32_t SCHROEDER_ALLPASS2_SAMPLES = 74;

// Seconds per sample at 44,100 Hz, held in single precision: a comb's decay
// exponent is its length over the reverb time, times this.
constexpr float SCHROEDER_DECAY_SCALE = 1.0f / 44100.0f;

// Reverb time a new object starts with, in seconds.
constexpr t_float SCHROEDER_DEFAULT_RVT = 0.1f;

// Decay exponents of the allpass stages; the second uses a slightly
// different one on its feedback path than on its feed-forward path.
constexpr double SCHROEDER_ALLPASS1_EXPONENT = 0.002272023133326448;
constexpr double SCHROEDER_ALLPASS2_FORWARD_EXPONENT = 0.0022471910112359553;
constexpr double SCHROEDER_ALLPASS2_FEEDBACK_EXPONENT = 0.002247873633049818;

t_class* schroeder_class;

// The allpass gains depend on nothing, so they are worked out once, when the
// library loads, instead of in every block.
const double allpass1_gain = decay_gain(SCHROEDER_ALLPASS1_EXPONENT);
const double allpass2_forward_gain = decay_gain(SCHROEDER_ALLPASS2_FORWARD_EXPONENT);
const double allpass2_feedback_gain = decay_gain(SCHROEDER_ALLPASS2_FEEDBACK_EXPONENT);

// A comb's gain for the block, stored in single precision.
t_sample comb_gain(std::int32_t len, t_float rvt)
{
    const double ratio = static_cast<double>(len) / static_cast<double>(rvt);
    return static_cast<t_sample>(decay_gain(ratio * static_cast<double>(SCHROEDER_DECAY_SCALE)));
}

void schroeder_free(t_schroeder* x)
{
    delay_buffer_free(x->x_buf1);
    delay_buffer_free(x->x_buf2);
    delay_buffer_free(x->x_buf3);
    delay_buffer_free(x->x_buf4);
    delay_buffer_free(x->x_buf5);
    delay_buffer_free(x->x_buf6);
}

void* schroeder_new(t_floatarg /*ignored*/)
{
    auto* x = reinterpret_cast<t_schroeder*>(pd_new(schroeder_class));
    floatinlet_new(&x->x_obj, &x->x_rvt);
    outlet_new(&x->x_obj, &s_signal);
    x->x_buf1 = delay_buffer_new();
    x->x_buf2 = delay_buffer_new();
    x->x_buf3 = delay_buffer_new();
    x->x_buf4 = delay_buffer_new();
    x->x_buf5 = delay_buffer_new();
    x->x_buf6 = delay_buffer_new();
    if (!x->x_buf1 || !x->x_buf2 || !x->x_buf3 || !x->x_buf4 || !x->x_buf5 || !x->x_buf6) {
        // Give back whichever buffers were obtained; the host reports that
        // the object could not be created.
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    x->x_rvt = SCHROEDER_DEFAULT_RVT;
    x->x_rpos1 = x->x_wpos1 = 0;
    x->x_rpos2 = x->x_wpos2 = 0;
    x->x_rpos3 = x->x_wpos3 = 0;
    x->x_rpos4 = x->x_wpos4 = 0;
    x->x_rpos5 = x->x_wpos5 = 0;
    x->x_rpos6 = x->x_wpos6 = 0;
    return x;
}

// One comb: read the delayed sample, feed back the input plus the delayed
// sample times the gain, and hand the delayed sample on to the sum.
inline double comb_tick(t_sample* buf, std::int32_t r, std::int32_t w, double g, double in)
{
    const t_sample c = buf[r];
    buf[w] = static_cast<t_sample>(g * c + in);
    return c;
}

t_int* schroeder_perform(t_int* w)
{
    const perform_args<t_schroeder> a(w);
    t_schroeder* x = a.x;
    if (a.n <= 0)
        return perform_next(w);

    const double g1 = comb_gain(SCHROEDER_COMB1_SAMPLES, x->x_rvt);
    const double g2 = comb_gain(SCHROEDER_COMB2_SAMPLES, x->x_rvt);
    const double g3 = comb_gain(SCHROEDER_COMB3_SAMPLES, x->x_rvt);
    const double g4 = comb_gain(SCHROEDER_COMB4_SAMPLES, x->x_rvt);
    const double ga = allpass1_gain;
    const double gb = allpass2_forward_gain;
    const double gb_fb = allpass2_feedback_gain;

    for (t_int i = 0; i < a.n; ++i) {
        delay_line_step(x->x_rpos1, x->x_wpos1, SCHROEDER_COMB1_SAMPLES);
        delay_line_step(x->x_rpos2, x->x_wpos2, SCHROEDER_COMB2_SAMPLES);
        delay_line_step(x->x_rpos3, x->x_wpos3, SCHROEDER_COMB3_SAMPLES);
        delay_line_step(x->x_rpos4, x->x_wpos4, SCHROEDER_COMB4_SAMPLES);
        delay_line_step(x->x_rpos5, x->x_wpos5, SCHROEDER_ALLPASS1_SAMPLES);
        delay_line_step(x->x_rpos6, x->x_wpos6, SCHROEDER_ALLPASS2_SAMPLES);

        // in and out may be one vector: the input is read before the output goes.
        const double in = a.in[i];
        const double c1 = comb_tick(x->x_buf1, x->x_rpos1, x->x_wpos1, g1, in);
        const double c2 = comb_tick(x->x_buf2, x->x_rpos2, x->x_wpos2, g2, in);
        const double c3 = comb_tick(x->x_buf3, x->x_rpos3, x->x_wpos3, g3, in);
        const double c4 = comb_tick(x->x_buf4, x->x_rpos4, x->x_wpos4, g4, in);
        const double sum = static_cast<t_sample>(((c4 + c3) + c2) + c1);

        // Each allpass line is fed from its stage's unrounded value.
        const double d5 = x->x_buf5[x->x_rpos5];
        const double y = d5 - ga * sum;
        x->x_buf5[x->x_wpos5] = static_cast<t_sample>(ga * y + sum);
        const double p = static_cast<t_sample>(y);

        const double d6 = x->x_buf6[x->x_rpos6];
        const double z = d6 - gb * p;
        x->x_buf6[x->x_wpos6] = static_cast<t_sample>(gb_fb * z + p);
        a.out[i] = static_cast<t_sample>(z);
    }
    return perform_next(w);
}

void schroeder_dsp(t_schroeder* x, t_signal** sp) { add_perform(schroeder_perform, x, sp); }

} // namespace

t_newmethod schroeder_setup()
{
    schroeder_class =
        register_class<t_schroeder>("schroeder~", schroeder_new, schroeder_free, schroeder_dsp);
    return reinterpret_cast<t_newmethod>(schroeder_new);
}

} // namespace quillmoss
