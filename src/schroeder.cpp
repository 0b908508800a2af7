// schroeder~: four feedback combs in parallel, all fed the same input, their
// delayed outputs summed and passed through two allpass stages in series.
// Only the comb gains follow the reverb time; the allpass gains are fixed.
#include "schroeder.hpp"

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

// The six lines are walked together. While none of them wraps, each reads
// the slot after the one it read at the sample before and writes the one it
// read (see delay_line_process), so a stretch up to the next wrap of any line
// is handled LANES samples at a time; the samples at which a line wraps go
// one at a time.
constexpr int SCHROEDER_LINES = 6;

constexpr std::int32_t SCHROEDER_LINE_SAMPLES[SCHROEDER_LINES] = {
    SCHROEDER_COMB1_SAMPLES, SCHROEDER_COMB2_SAMPLES,    SCHROEDER_COMB3_SAMPLES,
    SCHROEDER_COMB4_SAMPLES, SCHROEDER_ALLPASS1_SAMPLES, SCHROEDER_ALLPASS2_SAMPLES};

// The whole chain for one sample, or LANES samples at once: src[k] + j are
// the slots line k reads, dst[k] + j the slots it writes.
struct schroeder_kernel {
    const t_sample* in;
    t_sample* out;
    double g1, g2, g3, g4; // comb gains, single-precision values
    double ga, gb, gb_fb;  // allpass gains

    template <int N>
    QUILLMOSS_INLINE void tick(const t_sample* const src[SCHROEDER_LINES],
                               t_sample* const dst[SCHROEDER_LINES], t_int j, t_int i) const
    {
        using L = lanes<N>;
        using D = typename L::doubles;
        // in and out may be one vector: the input is read before the output goes.
        const D x = L::widen(L::load(in + i));
        // Each comb reads its delayed samples before it feeds its line.
        const D c1 = L::widen(L::load(src[0] + j));
        L::store(dst[0] + j, L::narrow(g1 * c1 + x));
        const D c2 = L::widen(L::load(src[1] + j));
        L::store(dst[1] + j, L::narrow(g2 * c2 + x));
        const D c3 = L::widen(L::load(src[2] + j));
        L::store(dst[2] + j, L::narrow(g3 * c3 + x));
        const D c4 = L::widen(L::load(src[3] + j));
        L::store(dst[3] + j, L::narrow(g4 * c4 + x));
        const D sum = L::widen(L::narrow(((c4 + c3) + c2) + c1));

        // Each allpass line is fed from its stage's unrounded value.
        const D d5 = L::widen(L::load(src[4] + j));
        const D y = d5 - ga * sum;
        L::store(dst[4] + j, L::narrow(ga * y + sum));
        const D p = L::widen(L::narrow(y));

        const D d6 = L::widen(L::load(src[5] + j));
        const D z = d6 - gb * p;
        L::store(dst[5] + j, L::narrow(gb_fb * z + p));
        L::store(out + i, L::narrow(z));
    }
};

// r[k] is the slot line k read at the previous sample; both on entry and on
// return.
QUILLMOSS_INLINE void schroeder_block(t_sample* const buf[SCHROEDER_LINES],
                                      std::int32_t r[SCHROEDER_LINES], const schroeder_kernel k,
                                      t_int n)
{
    const t_sample* src[SCHROEDER_LINES];
    t_sample* dst[SCHROEDER_LINES];
    t_int i = 0;
    while (i < n) {
        t_int run = n - i;
        for (int l = 0; l < SCHROEDER_LINES; ++l) {
            const t_int to_wrap = SCHROEDER_LINE_SAMPLES[l] - 1 - r[l];
            if (to_wrap < run)
                run = to_wrap;
        }
        if (run == 0) {
            // At least one line wraps here: its read slot is 0, its write
            // slot the last of the line.
            for (int l = 0; l < SCHROEDER_LINES; ++l) {
                dst[l] = buf[l] + r[l];
                r[l] = r[l] == SCHROEDER_LINE_SAMPLES[l] - 1 ? 0 : r[l] + 1;
                src[l] = buf[l] + r[l];
            }
            k.tick<1>(src, dst, 0, i);
            ++i;
            continue;
        }
        for (int l = 0; l < SCHROEDER_LINES; ++l) {
            src[l] = buf[l] + r[l] + 1;
            dst[l] = buf[l] + r[l];
            r[l] += static_cast<std::int32_t>(run);
        }
        t_int j = 0;
        for (; j + LANES <= run; j += LANES)
            k.tick<LANES>(src, dst, j, i + j);
        for (; j < run; ++j)
            k.tick<1>(src, dst, j, i + j);
        i += run;
    }
}

#if QUILLMOSS_HAVE_AVX2_VARIANT
QUILLMOSS_TARGET_AVX2 void schroeder_block_avx2(t_sample* const buf[SCHROEDER_LINES],
                                                std::int32_t r[SCHROEDER_LINES],
                                                const schroeder_kernel k, t_int n)
{
    schroeder_block(buf, r, k, n);
}
#endif

t_int* schroeder_perform(t_int* w)
{
    const perform_args<t_schroeder> a(w);
    t_schroeder* x = a.x;
    if (a.n <= 0)
        return perform_next(w);

    // Four calls of pow cost as much as a block of samples: the gains are
    // worked out again only when the reverb time changed.
    const std::uint32_t rvt_bits = float_bits(x->x_rvt);
    if (!x->x_gains_known || x->x_gains_rvt_bits != rvt_bits) {
        x->x_gains[0] = comb_gain(SCHROEDER_COMB1_SAMPLES, x->x_rvt);
        x->x_gains[1] = comb_gain(SCHROEDER_COMB2_SAMPLES, x->x_rvt);
        x->x_gains[2] = comb_gain(SCHROEDER_COMB3_SAMPLES, x->x_rvt);
        x->x_gains[3] = comb_gain(SCHROEDER_COMB4_SAMPLES, x->x_rvt);
        x->x_gains_rvt_bits = rvt_bits;
        x->x_gains_known = 1;
    }
    const schroeder_kernel k{
        a.in,          a.out,         x->x_gains[0],         x->x_gains[1],         x->x_gains[2],
        x->x_gains[3], allpass1_gain, allpass2_forward_gain, allpass2_feedback_gain};
    t_sample* const buf[SCHROEDER_LINES] = {x->x_buf1, x->x_buf2, x->x_buf3,
                                            x->x_buf4, x->x_buf5, x->x_buf6};
    std::int32_t r[SCHROEDER_LINES] = {x->x_rpos1, x->x_rpos2, x->x_rpos3,
                                       x->x_rpos4, x->x_rpos5, x->x_rpos6};
#if QUILLMOSS_HAVE_AVX2_VARIANT
    if (cpu_has_avx2())
        schroeder_block_avx2(buf, r, k, a.n);
    else
        schroeder_block(buf, r, k, a.n);
#else
    schroeder_block(buf, r, k, a.n);
#endif
    // The write index is the slot just behind the read index, as after a step.
    std::int32_t* const rpos[SCHROEDER_LINES] = {&x->x_rpos1, &x->x_rpos2, &x->x_rpos3,
                                                 &x->x_rpos4, &x->x_rpos5, &x->x_rpos6};
    std::int32_t* const wpos[SCHROEDER_LINES] = {&x->x_wpos1, &x->x_wpos2, &x->x_wpos3,
                                                 &x->x_wpos4, &x->x_wpos5, &x->x_wpos6};
    for (int l = 0; l < SCHROEDER_LINES; ++l) {
        *rpos[l] = r[l];
        *wpos[l] = r[l] == 0 ? SCHROEDER_LINE_SAMPLES[l] - 1 : r[l] - 1;
    }
    return perform_next(w);
}

void schroeder_dsp(t_schroeder* x, t_signal** sp) { add_perform(schroeder_perform, x, sp); }

} // namespace

void schroeder_setup()
{
    schroeder_class =
        register_class<t_schroeder>("schroeder~", schroeder_new, schroeder_free, schroeder_dsp);
}

} // namespace quillmoss
