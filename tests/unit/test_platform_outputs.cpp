// Every object's output is the same bit pattern on every platform the library
// is built for. Long runs of each object are hashed and compared with hashes
// recorded on x86-64; the same test runs in the arm64 cross build under
// emulation, where the compiler would otherwise fuse multiply-adds and the
// vector units differ. The plain reference models are hashed alongside, so a
// recorded hash is also known to be the models' output, not merely whatever
// the library happened to produce when it was recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "allpass.hpp"
#include "comb.hpp"
#include "delay_line.hpp"
#include "gain_sweep.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "schroeder.hpp"
#include "signals.hpp"
#if QUILLMOSS_HAVE_MPFR
#include "oracle.hpp"
#endif

namespace {

// 64-bit FNV-1a over the bit patterns of the samples, so that -0 and 0, or
// two NaNs with different payloads, count as different outputs.
std::uint64_t hash_bits(const std::vector<t_sample>& v)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const t_sample s : v) {
        std::uint32_t b = signals::bits(s);
        for (int k = 0; k < 4; ++k) {
            h ^= b & 0xffu;
            h *= 1099511628211ull;
            b >>= 8;
        }
    }
    return h;
}

std::string hex(std::uint64_t h)
{
    char s[19];
    std::snprintf(s, sizeof s, "0x%016llx", static_cast<unsigned long long>(h));
    return s;
}

enum class Kind { comb, allpass, delay, schroeder };

// The object's parameters: delay time and reverb time for comb~ and allpass~,
// the delay time for delay~, the reverb time for schroeder~.
struct Params {
    t_float a, b;
};

enum class Input {
    noise,     // repeatable noise in -1 … 1 throughout
    impulse,   // one impulse, then silence: tails decay through the subnormals
    cancelling // noise for one loop delay, then samples that cancel the line
};

struct Case {
    const char* what;
    Kind kind;
    Params first;  // for the first half of the run
    Params second; // from the first block of the second half on
    Input input;
    std::size_t block;
    bool in_place;
    std::uint64_t hash;
};

// Two seconds at 44,100 Hz per half: long enough for the longest line to wrap
// and for parameter changes to land mid-line.
constexpr std::size_t HALF = 88200;

// The decay gain a comb~ or allpass~ (both keep it in the same memo) works
// out for these parameters, read from its memo after one block.
double memoised_gain(const char* class_name, t_float delms, t_float rvt)
{
    host::Object obj(class_name);
    obj.send_float(1, delms);
    obj.send_float(2, rvt);
    t_sample in = 0, out;
    obj.perform(&in, &out, 1);
    // The memo lies at the same place in both records.
    static_assert(offsetof(quillmoss::t_comb, x_memo) == offsetof(quillmoss::t_allpass, x_memo),
                  "comb~ and allpass~ keep their memo in the same place");
    return obj.record<quillmoss::t_comb>()->x_memo.x_gain;
}

// A product rounded before the add and one fused with it differ by less than
// a unit in the last place of the double; rounded to a float they nearly
// always agree, unless the add cancels most of the product. This input makes
// it cancel on every other pass around a comb~ or allpass~ line: each such
// sample is worked out from the line's contents, through the reference model
// run alongside, so that the feedback (comb~) or feed-forward (allpass~) sum
// leaves only the small remainder of rounding the product, and that remainder
// comes out of the object. Only comb~ and allpass~, with one set of
// parameters for the whole run, take it.
std::vector<t_sample> cancelling_input(const Case& c)
{
    const std::vector<t_sample> noise = signals::noise(2 * HALF, 11);
    std::vector<t_sample> in(2 * HALF);
    const t_float delms = c.first.a, rvt = c.first.b;
    const std::int32_t len = reference::line_length(delms);
    const auto cancels = [len](std::size_t t) { return t / (len - 1) % 2 == 1; };
    t_sample out;
    // The gain the object itself uses, so that the cancelling shows its
    // last bit.
    const double g = memoised_gain(c.kind == Kind::comb ? "comb~" : "allpass~", delms, rvt);
    if (c.kind == Kind::comb) {
        reference::Comb m;
        m.delms = delms, m.rvt = rvt;
        for (std::size_t t = 0; t < in.size(); ++t) {
            const double delayed = m.buf[(m.r + 1) % len];
            in[t] = cancels(t) ? -static_cast<t_sample>(g * delayed) : noise[t];
            m.block(&in[t], &out, 1);
        }
    } else {
        reference::Allpass m;
        m.delms = delms, m.rvt = rvt;
        for (std::size_t t = 0; t < in.size(); ++t) {
            const double delayed = m.buf[(m.r + 1) % len];
            in[t] = cancels(t) ? static_cast<t_sample>(delayed / g) : noise[t];
            m.block(&in[t], &out, 1);
        }
    }
    return in;
}

std::vector<t_sample> input_of(const Case& c)
{
    switch (c.input) {
    case Input::noise:
        return signals::noise(2 * HALF, 7);
    case Input::impulse:
        return signals::impulse(2 * HALF, 0.75f);
    case Input::cancelling:
        return cancelling_input(c);
    }
    return {};
}

const char* class_name(Kind k)
{
    switch (k) {
    case Kind::comb:
        return "comb~";
    case Kind::allpass:
        return "allpass~";
    case Kind::delay:
        return "delay~";
    case Kind::schroeder:
        return "schroeder~";
    }
    return "";
}

void set(host::Object& obj, Kind k, Params p)
{
    obj.send_float(1, p.a);
    if (k == Kind::comb || k == Kind::allpass)
        obj.send_float(2, p.b);
}

std::vector<t_sample> library_output(const Case& c, const std::vector<t_sample>& in)
{
    host::Object obj(class_name(c.kind), c.kind == Kind::delay ? c.first.a : 0);
    const std::vector<t_sample> in1(in.begin(), in.begin() + HALF);
    const std::vector<t_sample> in2(in.begin() + HALF, in.end());
    set(obj, c.kind, c.first);
    std::vector<t_sample> out = obj.run(in1, c.block, c.in_place);
    set(obj, c.kind, c.second);
    const std::vector<t_sample> out2 = obj.run(in2, c.block, c.in_place);
    out.insert(out.end(), out2.begin(), out2.end());
    return out;
}

template <typename Model, typename Set>
std::vector<t_sample> model_output(Model& m, Set set_params, const Case& c,
                                   const std::vector<t_sample>& in)
{
    // Each half in blocks from its own start, as the library is run.
    std::vector<t_sample> out(in.size());
    for (const std::size_t half : {std::size_t{0}, HALF}) {
        set_params(m, half == 0 ? c.first : c.second);
        for (std::size_t at = half; at < half + HALF; at += c.block) {
            const std::size_t n = std::min(c.block, half + HALF - at);
            m.block(in.data() + at, out.data() + at, n);
        }
    }
    return out;
}

std::vector<t_sample> reference_output(const Case& c, const std::vector<t_sample>& in)
{
    switch (c.kind) {
    case Kind::comb: {
        reference::Comb m;
        return model_output(
            m, [](reference::Comb& x, Params p) { x.delms = p.a, x.rvt = p.b; }, c, in);
    }
    case Kind::allpass: {
        reference::Allpass m;
        return model_output(
            m, [](reference::Allpass& x, Params p) { x.delms = p.a, x.rvt = p.b; }, c, in);
    }
    case Kind::delay: {
        reference::Delay m;
        return model_output(
            m, [](reference::Delay& x, Params p) { x.delms = p.a; }, c, in);
    }
    case Kind::schroeder: {
        reference::Schroeder m;
        return model_output(
            m, [](reference::Schroeder& x, Params p) { x.rvt = p.a; }, c, in);
    }
    }
    return {};
}

// The block lengths (the host's 64, odd and single samples) and shared
// vectors must not change a bit either, so they vary with the cases. A
// deliberate change to an object's arithmetic changes its hashes: change the
// reference model to match, then record the new hash that the failure
// message prints, from an x86-64 build.
// clang-format off
const Case CASES[] = {
    // what                                   kind             first          second         input          block shared hash
    {"comb~ at its defaults",                  Kind::comb,      {1, 0.1f},     {1, 0.1f},     Input::noise,    64, false, 0x13f436ea867d3397ull},
    {"comb~ shortening its line",              Kind::comb,      {25.5f, 2},    {10, 0.5f},    Input::noise,    37, true,  0x28885ee6a7d6a9adull},
    {"comb~ lengthening its line",             Kind::comb,      {3, 0.3f},     {441, 1},      Input::noise,    64, false, 0x7747518bd4f71bbbull},
    {"comb~ on the whole buffer",              Kind::comb,      {2000, 3},     {700, 3},      Input::noise,    64, false, 0x465134f657d3aec0ull},
    {"comb~ tail into subnormals",             Kind::comb,      {1, 0.01f},    {1, 0.01f},    Input::impulse,  64, false, 0x1579d78f22433ad7ull},
    {"comb~ with cancelling input",            Kind::comb,      {1, 0.1f},     {1, 0.1f},     Input::cancelling, 64, false, 0x3ed34417ff1587f0ull},
    {"comb~ with cancelling input, long line", Kind::comb,      {100, 3},      {100, 3},      Input::cancelling, 37, false, 0x95739a7cff2b5d3aull},
    {"comb~ with a reverb time of 0",          Kind::comb,      {50, 0},       {1, 0.1f},     Input::noise,    64, false, 0x191dfbbd208249ccull},
    {"allpass~ at its defaults",               Kind::allpass,   {1, 0.1f},     {1, 0.1f},     Input::noise,    64, false, 0xb0588f371cbf5070ull},
    {"allpass~ changing both",                 Kind::allpass,   {10, 1},       {100, 0.3f},   Input::noise,     1, true,  0xa9afe40ee2e8aedaull},
    {"allpass~ on the whole buffer",           Kind::allpass,   {2000, 5},     {57.3f, 0.7f}, Input::noise,    64, false, 0xce8689eedc223cc7ull},
    {"allpass~ tail into subnormals",          Kind::allpass,   {2, 0.02f},    {2, 0.02f},    Input::impulse,  64, false, 0x3780c47e7f1701ecull},
    {"allpass~ with cancelling input",         Kind::allpass,   {1, 0.1f},     {1, 0.1f},     Input::cancelling, 64, false, 0x999cad88f2a58c14ull},
    {"allpass~ with cancelling input, long",   Kind::allpass,   {30, 1},       {30, 1},       Input::cancelling, 64, true,  0x36d7fa73be366f96ull},
    {"delay~ passing the input through",       Kind::delay,     {0, 0},        {0.5f, 0},     Input::noise,    64, false, 0x8c4d82a07058af87ull},
    {"delay~ shortening",                      Kind::delay,     {10, 0},       {3, 0},        Input::noise,    37, true,  0x7c4cda30dbd5e9deull},
    {"delay~ at its longest, then negative",   Kind::delay,     {2004, 0},     {-25, 0},      Input::noise,    64, false, 0xa0c64ff597fac060ull},
    {"schroeder~ at its default",              Kind::schroeder, {0.1f, 0},     {0.1f, 0},     Input::noise,    64, false, 0xf8512203d4de61b6ull},
    {"schroeder~ changing the reverb time",    Kind::schroeder, {1, 0},        {3, 0},        Input::noise,    37, true,  0xd416b4a1e6e10015ull},
    {"schroeder~ tail",                        Kind::schroeder, {0.5f, 0},     {0.5f, 0},     Input::impulse,  64, false, 0x257090b2599f72eeull},
};
// clang-format on

TEST(PlatformOutputs, EveryObjectGivesTheRecordedBits)
{
    host::load_library();
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        const std::vector<t_sample> in = input_of(c);
        const std::vector<t_sample> out = library_output(c, in);
        const std::vector<t_sample> ref = reference_output(c, in);
        EXPECT_EQ(signals::first_difference(out, ref), -1) << "library and model disagree";
        EXPECT_EQ(hex(hash_bits(out)), hex(c.hash)) << "library output";
        EXPECT_EQ(hex(hash_bits(ref)), hex(c.hash)) << "reference model output";
    }
}

// The gains the objects use, read from the objects after one block, over a
// sweep of their parameters: comb~'s and allpass~'s memo for every whole
// millisecond and the tenths up to 50 ms with a spread of reverb times,
// schroeder~'s four comb gains for every reverb time of three significant
// digits, and its fixed allpass gains. Where MPFR is at hand each is
// compared with 0.001 raised to the object's exponent, correctly rounded,
// which catches a wrong order of operations or a wrong constant in an
// exponent; everywhere the gains' hash is compared with the one recorded,
// so that the cross builds show the same bits.
TEST(PlatformOutputs, TheObjectsUseTheCorrectlyRoundedGains)
{
    host::load_library();
    std::vector<double> gains;
    int wrong = 0;
    const auto check = [&](double g, double exponent, const char* what, double a, double b) {
        gains.push_back(g);
#if QUILLMOSS_HAVE_MPFR
        const double want = reference::loop_gain(oracle::decay_gain(exponent));
        if (std::memcmp(&g, &want, sizeof g) != 0 && ++wrong <= 10)
            ADD_FAILURE() << what << " " << a << ", " << b << ": gain " << g << ", not " << want;
#else
        (void)exponent, (void)what, (void)a, (void)b;
#endif
    };
    std::vector<t_float> delays;
    for (int k = 1; k <= 2000; ++k)
        delays.push_back(static_cast<t_float>(k));
    for (int k = 11; k < 500; ++k)
        if (k % 10)
            delays.push_back(static_cast<t_float>(static_cast<double>(k) / 10));
    const t_float rvts[] = {0.01f, 0.1f, 0.3f, 1, 2.5f, 10, 0.123f, 99.9f, -0.1f, 0};
    for (const char* cls : {"comb~", "allpass~"}) {
        host::Object obj(cls);
        const bool comb = cls[0] == 'c';
        t_sample in = 0, out;
        for (const t_float rvt : rvts) {
            for (const t_float ms : delays) {
                obj.send_float(1, ms);
                obj.send_float(2, rvt);
                obj.perform(&in, &out, 1);
                // Delay over reverb time first, then the object's scale.
                const double ratio = static_cast<double>(ms) / static_cast<double>(rvt);
                const double e =
                    ratio * (comb ? gain_sweep::COMB_SCALE : gain_sweep::ALLPASS_SCALE);
                check(obj.record<quillmoss::t_comb>()->x_memo.x_gain, e, cls, ms, rvt);
            }
        }
    }
    {
        host::Object obj("schroeder~");
        t_sample in = 0, out;
        std::vector<t_float> srvts = gain_sweep::three_digit_reverb_times();
        srvts.insert(srvts.end(), {0.0f, -0.1f, 1e-3f, 1e4f});
        for (const t_float rvt : srvts) {
            obj.send_float(1, rvt);
            obj.perform(&in, &out, 1);
            for (int k = 0; k < 4; ++k) {
                const double e = (static_cast<double>(gain_sweep::SCHROEDER_COMBS[k]) /
                                  static_cast<double>(rvt)) *
                                 gain_sweep::SCHROEDER_SCALE;
#if QUILLMOSS_HAVE_MPFR
                const t_sample want =
                    reference::audible(static_cast<t_sample>(oracle::decay_gain(e)));
                const t_sample got = obj.record<quillmoss::t_schroeder>()->x_gains[k];
                if (signals::bits(got) != signals::bits(want) && ++wrong <= 10)
                    ADD_FAILURE() << "schroeder~ " << rvt << ", comb " << k + 1 << ": gain " << got
                                  << ", not " << want;
#endif
                gains.push_back(obj.record<quillmoss::t_schroeder>()->x_gains[k]);
            }
        }
    }
    double a, b, b_feedback;
    quillmoss::schroeder_allpass_gains(a, b, b_feedback);
    check(a, 0.002272023133326448, "schroeder~ allpass 1", 0, 0);
    check(b, 0.0022471910112359553, "schroeder~ allpass 2 forward", 0, 0);
    check(b_feedback, 0.002247873633049818, "schroeder~ allpass 2 feedback", 0, 0);
    EXPECT_EQ(wrong, 0) << "of " << gains.size() << " gains";
    EXPECT_EQ(hex(gain_sweep::hash(gains)), hex(0xc6ff25f383fef54dull))
        << "the objects' gains differ on this platform";
}

} // namespace
