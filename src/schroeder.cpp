// schroeder~: four feedback combs in parallel, all fed the same input, their
// delayed outputs summed and passed through two allpass stages in series.
// Only the comb gains follow the reverb time; the allpass gains are fixed.
#include "schroeder.hpp"

#include <utility>

#include "allpass_stage.hpp"
#include "channels.hpp"
#include "delay_line.hpp"
#include "pd_class.hpp"
#include "sample_lanes.hpp"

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
// class is registered, instead of in every block. Setting them there rather
// than in initializers keeps the library from running code of its own before
// Pd calls its setup.
double allpass1_gain;
double allpass2_forward_gain;
double allpass2_feedback_gain;

// A comb's gain for the block, stored in single precision. A gain below the
// smallest normal float (reverb times under about 2.3 ms) is 0, as every
// other such value is: as a subnormal it would multiply as itself on one
// host and as 0 on another. One beyond the largest float (a reverb time a
// hair below 0) is infinity: such a comb stores 0 at every sample (inf × 0
// is NaN, inf times anything else infinite), so it falls silent and puts no
// NaN into the sum.
t_sample comb_gain(std::int32_t len, t_float rvt)
{
    const double ratio = static_cast<double>(len) / static_cast<double>(gain_reverb_time(rvt));
    return narrow_audible<1>(decay_gain(ratio * static_cast<double>(SCHROEDER_DECAY_SCALE)));
}

void schroeder_free(t_schroeder* x)
{
    delay_buffer_free(x->x_buf1);
    delay_buffer_free(x->x_buf2);
    delay_buffer_free(x->x_buf3);
    delay_buffer_free(x->x_buf4);
    delay_buffer_free(x->x_buf5);
    delay_buffer_free(x->x_buf6);
    channels_free(x->x_channels);
}

// The slots each of the six lines uses, in line order.
constexpr std::int32_t SCHROEDER_LINE_SAMPLES[6] = {
    SCHROEDER_COMB1_SAMPLES, SCHROEDER_COMB2_SAMPLES,    SCHROEDER_COMB3_SAMPLES,
    SCHROEDER_COMB4_SAMPLES, SCHROEDER_ALLPASS1_SAMPLES, SCHROEDER_ALLPASS2_SAMPLES};

// "clear": the six lines of every channel fall silent where they were
// written; the reverb time and the indices stay.
void schroeder_clear(t_schroeder* x)
{
    delay_line_clear(x->x_buf1, x->x_written[0]);
    delay_line_clear(x->x_buf2, x->x_written[1]);
    delay_line_clear(x->x_buf3, x->x_written[2]);
    delay_line_clear(x->x_buf4, x->x_written[3]);
    delay_line_clear(x->x_buf5, x->x_written[4]);
    delay_line_clear(x->x_buf6, x->x_written[5]);
    channels_clear(x->x_channels);
}

void* schroeder_new(t_floatarg /*ignored*/)
{
    auto* x = reinterpret_cast<t_schroeder*>(pd_new(schroeder_class));
    floatinlet_new(&x->x_obj, &x->x_rvt);
    outlet_new(&x->x_obj, &s_signal);
    // The buffers one after the other, up to the first the host cannot
    // supply: asking for the rest would only make Pd say again that it is
    // out of memory. The half-made object then goes back through pd_free,
    // whose free routine gives back the buffers obtained and skips the null
    // ones, and the host reports that the object could not be created.
    t_sample** const bufs[6] = {&x->x_buf1, &x->x_buf2, &x->x_buf3,
                                &x->x_buf4, &x->x_buf5, &x->x_buf6};
    for (t_sample** buf : bufs) {
        *buf = delay_buffer_new();
        if (!*buf) {
            pd_free(&x->x_obj.ob_pd);
            return nullptr;
        }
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

// A block goes through the reverberator a stretch at a time, line by line:
// the four combs each add their delayed samples into one sum, then the sum
// passes through the first allpass stage and that stage's output through the
// second. Each line on its own goes in runs between its wraps, several
// samples at once (delay_line_process). The stretches are short enough for
// the signals between the stages to stay in the first-level cache.
constexpr t_int SCHROEDER_STRETCH = 256;

// Where a comb's delayed samples go: comb 4 starts the sum, combs 3 and 2 add
// to it and comb 1 completes it and rounds it to single precision, so that
// the sum is formed in the order ((c4 + c3) + c2) + c1.
enum class comb_place { first, middle, last };

template <comb_place Place> struct schroeder_comb {
    const double* in; // the input, widened and cleared of subnormals
    double* sum;
    t_sample* rounded_sum;
    double g; // a single-precision value

    template <int N> QUILLMOSS_INLINE void tick(const t_sample* src, t_sample* dst, t_int i) const
    {
        using L = lanes<N>;
        // The delayed samples are read before the line is fed; dst lies one
        // slot behind src.
        const typename L::doubles c = L::widen(L::load(src));
        const typename L::doubles x = L::load_doubles(in + i);
        delay_line_feed<N>(dst, g * c + x);
        if (Place == comb_place::first)
            L::store_doubles(sum + i, c);
        else if (Place == comb_place::middle)
            L::store_doubles(sum + i, L::load_doubles(sum + i) + c);
        else
            L::store(rounded_sum + i, narrow_audible<N>(L::load_doubles(sum + i) + c));
    }
};

// Notes the slots a block of n samples writes on each of one channel's six
// lines: a call for each, each line's fields named, as a loop over them
// would take the lines' places into an array on the stack at every block.
template <std::size_t... K>
QUILLMOSS_INLINE void schroeder_mark(const channel_ref<6>& c, t_int n, std::index_sequence<K...>)
{
    (delay_line_mark(c.line[K].written, c.line[K].rpos, SCHROEDER_LINE_SAMPLES[K], n), ...);
}

// n input samples as the combs take them: subnormals as +0, in double
// precision.
template <int Lanes> QUILLMOSS_INLINE void widen_stretch(const t_sample* in, double* x, t_int n)
{
    run_in_lanes<Lanes>(n, [&](auto width, t_int i) QUILLMOSS_INLINE_LAMBDA {
        using L = lanes<decltype(width)::value>;
        L::store_doubles(x + i, widen_input<decltype(width)::value>(L::load(in + i)));
    });
}

// One channel's block; its lines 1 to 6 are c.line[0] to c.line[5].
template <int Lanes>
QUILLMOSS_INLINE void schroeder_block(const channel_ref<6>& c, const t_sample* in, t_sample* out,
                                      t_int n, double g1, double g2, double g3, double g4)
{
    double x_in[SCHROEDER_STRETCH];
    double sum[SCHROEDER_STRETCH];
    t_sample comb_out[SCHROEDER_STRETCH];
    t_sample stage_out[SCHROEDER_STRETCH];
    const line_ref& l1 = c.line[0];
    const line_ref& l2 = c.line[1];
    const line_ref& l3 = c.line[2];
    const line_ref& l4 = c.line[3];
    const line_ref& l5 = c.line[4];
    const line_ref& l6 = c.line[5];
    for (t_int at = 0; at < n; at += SCHROEDER_STRETCH) {
        const t_int len = n - at < SCHROEDER_STRETCH ? n - at : SCHROEDER_STRETCH;
        // The whole stretch of input is read before the second allpass stage
        // writes any of the output: in and out may be one vector. The four
        // combs share it, so it is cleared and widened once for them.
        widen_stretch<Lanes>(in + at, x_in, len);
        delay_line_process<Lanes>(schroeder_comb<comb_place::first>{x_in, sum, nullptr, g4}, l4.buf,
                                  l4.rpos, l4.wpos, SCHROEDER_COMB4_SAMPLES, len);
        delay_line_process<Lanes>(schroeder_comb<comb_place::middle>{x_in, sum, nullptr, g3},
                                  l3.buf, l3.rpos, l3.wpos, SCHROEDER_COMB3_SAMPLES, len);
        delay_line_process<Lanes>(schroeder_comb<comb_place::middle>{x_in, sum, nullptr, g2},
                                  l2.buf, l2.rpos, l2.wpos, SCHROEDER_COMB2_SAMPLES, len);
        delay_line_process<Lanes>(schroeder_comb<comb_place::last>{x_in, sum, comb_out, g1}, l1.buf,
                                  l1.rpos, l1.wpos, SCHROEDER_COMB1_SAMPLES, len);
        // The first stage's output reaches the second as a float.
        delay_line_process<Lanes>(
            allpass_stage<false>{comb_out, stage_out, allpass1_gain, allpass1_gain}, l5.buf,
            l5.rpos, l5.wpos, SCHROEDER_ALLPASS1_SAMPLES, len);
        delay_line_process<Lanes>(allpass_stage<false>{stage_out, out + at, allpass2_forward_gain,
                                                       allpass2_feedback_gain},
                                  l6.buf, l6.rpos, l6.wpos, SCHROEDER_ALLPASS2_SAMPLES, len);
    }
}

// Every channel's block: the record's own lines are the first channel. The
// channels are run inside the variant chosen for the processor, so that
// the places of the first channel's lines are worked out where they are used
// rather than handed over through memory.
template <int Lanes>
QUILLMOSS_INLINE void schroeder_channels(t_schroeder* x, const t_sample* in, t_sample* out, t_int n,
                                         double g1, double g2, double g3, double g4)
{
    const channel_ref<6> first{{line_ref{x->x_buf1, x->x_rpos1, x->x_wpos1, x->x_written[0]},
                                line_ref{x->x_buf2, x->x_rpos2, x->x_wpos2, x->x_written[1]},
                                line_ref{x->x_buf3, x->x_rpos3, x->x_wpos3, x->x_written[2]},
                                line_ref{x->x_buf4, x->x_rpos4, x->x_wpos4, x->x_written[3]},
                                line_ref{x->x_buf5, x->x_rpos5, x->x_wpos5, x->x_written[4]},
                                line_ref{x->x_buf6, x->x_rpos6, x->x_wpos6, x->x_written[5]}}};
    channels_run(first, x->x_channels, in, out, n,
                 [&](const channel_ref<6>& c, const t_sample* c_in, t_sample* c_out)
                     QUILLMOSS_INLINE_LAMBDA {
                         schroeder_mark(c, n, std::make_index_sequence<6>{});
                         schroeder_block<Lanes>(c, c_in, c_out, n, g1, g2, g3, g4);
                     });
}

#if QUILLMOSS_HAVE_AVX512_VARIANT
QUILLMOSS_TARGET_AVX512 void schroeder_channels_avx512(t_schroeder* x, const t_sample* in,
                                                       t_sample* out, t_int n, double g1, double g2,
                                                       double g3, double g4)
{
    schroeder_channels<AVX512_LANES>(x, in, out, n, g1, g2, g3, g4);
}
#endif

#if QUILLMOSS_HAVE_AVX2_VARIANT
QUILLMOSS_TARGET_AVX2 void schroeder_channels_avx2(t_schroeder* x, const t_sample* in,
                                                   t_sample* out, t_int n, double g1, double g2,
                                                   double g3, double g4)
{
    schroeder_channels<AVX2_LANES>(x, in, out, n, g1, g2, g3, g4);
}
#endif

t_int* schroeder_perform(t_int* w)
{
    const perform_args<t_schroeder> a(w);
    t_schroeder* x = a.x;
    if (a.n <= 0)
        return perform_next(w);

    // Four decay gains cost about half a 64-sample block: they are worked
    // out again only when the reverb time changed.
    const std::uint32_t rvt_bits = float_bits(x->x_rvt);
    if (!x->x_gains_known || x->x_gains_rvt_bits != rvt_bits) {
        x->x_gains[0] = comb_gain(SCHROEDER_COMB1_SAMPLES, x->x_rvt);
        x->x_gains[1] = comb_gain(SCHROEDER_COMB2_SAMPLES, x->x_rvt);
        x->x_gains[2] = comb_gain(SCHROEDER_COMB3_SAMPLES, x->x_rvt);
        x->x_gains[3] = comb_gain(SCHROEDER_COMB4_SAMPLES, x->x_rvt);
        x->x_gains_rvt_bits = rvt_bits;
        x->x_gains_known = 1;
    }
    const double g1 = x->x_gains[0], g2 = x->x_gains[1], g3 = x->x_gains[2], g4 = x->x_gains[3];
#if QUILLMOSS_HAVE_AVX512_VARIANT
    if (cpu_runs_avx512_variant()) {
        schroeder_channels_avx512(x, a.in, a.out, a.n, g1, g2, g3, g4);
        return perform_next(w);
    }
#endif
#if QUILLMOSS_HAVE_AVX2_VARIANT
    if (cpu_has_avx2()) {
        schroeder_channels_avx2(x, a.in, a.out, a.n, g1, g2, g3, g4);
        return perform_next(w);
    }
#endif
    schroeder_channels<BASELINE_LANES>(x, a.in, a.out, a.n, g1, g2, g3, g4);
    return perform_next(w);
}

void schroeder_dsp(t_schroeder* x, t_signal** sp)
{
    add_perform(schroeder_perform, x, sp, x->x_channels, "schroeder~");
}

} // namespace

t_newmethod schroeder_setup()
{
    allpass1_gain = decay_gain(SCHROEDER_ALLPASS1_EXPONENT);
    allpass2_forward_gain = decay_gain(SCHROEDER_ALLPASS2_FORWARD_EXPONENT);
    allpass2_feedback_gain = decay_gain(SCHROEDER_ALLPASS2_FEEDBACK_EXPONENT);
    schroeder_class =
        register_class<t_schroeder>("schroeder~", schroeder_new, schroeder_free, schroeder_dsp);
    add_clear_method(schroeder_class, schroeder_clear);
    return reinterpret_cast<t_newmethod>(schroeder_new);
}

void schroeder_allpass_gains(double& first, double& second_forward, double& second_feedback)
{
    first = allpass1_gain;
    second_forward = allpass2_forward_gain;
    second_feedback = allpass2_feedback_gain;
}

} // namespace quillmoss
