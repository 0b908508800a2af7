// Hosts run the library in different floating-point modes: Debian's Pd with
// flush-to-zero and denormals-are-zero set, Windows Pd with IEEE's default.
// The objects keep every value at or below the smallest normal float out of
// their arithmetic, so that both give the same bits. These tests show the
// rule on single values at the edges of the range, and on whole runs of each
// object made to pass through the subnormal range, in both modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "pd_host.hpp"
#include "reference.hpp"
#include "sample_lanes.hpp"
#include "signals.hpp"

namespace {

using quillmoss::lanes;

constexpr t_float INF = std::numeric_limits<t_float>::infinity();
constexpr t_float NaN = std::numeric_limits<t_float>::quiet_NaN();
constexpr t_float SMALLEST_NORMAL = 0x1p-126f;

// The host's mode switch itself: a product that is subnormal comes out as 0
// inside a flushing scope, and as itself outside it.
TEST(FloatMode, TheHostFlushesSubnormalsOnlyInsideAFlushingScope)
{
    volatile float tiny = 0x1p-120f;
    volatile float scale = 0x1p-10f;
    {
        const host::FloatModeScope mode(host::FloatMode::flush);
        EXPECT_EQ(tiny * scale, 0.0f);
    }
    EXPECT_EQ(tiny * scale, 0x1p-130f);
}

// A test applied to a value as a lane of every vector width; the other
// lanes hold ordinary values.
template <typename Value, typename Test> t_sample in_every_width(Test test, Value v, int width)
{
    if (width == 1)
        return test(v, std::integral_constant<int, 1>{});
    if (width == 2) {
        using V =
            std::conditional_t<std::is_same_v<Value, double>, lanes<2>::doubles, lanes<2>::samples>;
        return test(V{v, 1}, std::integral_constant<int, 2>{})[0];
    }
    using V =
        std::conditional_t<std::is_same_v<Value, double>, lanes<4>::doubles, lanes<4>::samples>;
    return test(V{1, v, 2, 3}, std::integral_constant<int, 4>{})[1];
}

constexpr double BELOW_SMALLEST_NORMAL = 0x1p-126 - 0x1p-150; // rounds up to it, if let
constexpr double FLOAT_OVERFLOW = 0x1p128 - 0x1p103;          // rounds to infinity

struct InputCase {
    const char* what;
    t_sample value;
    t_sample input; // as an input sample enters the arithmetic
};

// clang-format off
const InputCase INPUTS[] = {
    {"zero",                        0.0f,              0.0f},
    {"minus zero",                  -0.0f,             0.0f},
    {"smallest subnormal",          0x1p-149f,         0.0f},
    {"largest negative subnormal",  -0x1.fffffcp-127f, 0.0f},
    {"smallest normal",             SMALLEST_NORMAL,   SMALLEST_NORMAL},
    {"minus one",                   -1.0f,             -1.0f},
    {"infinity",                    INF,               INF},
    {"minus infinity",              -INF,              -INF},
};
// clang-format on

TEST(FloatMode, ASubnormalInputSampleEntersAsZeroInEveryVectorWidth)
{
    const auto input = [](auto v, auto n) {
        return quillmoss::input_or_zero<decltype(n)::value>(v);
    };
    for (const InputCase& c : INPUTS) {
        for (int width : {1, 2, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width));
            EXPECT_EQ(signals::bits(in_every_width(input, c.value, width)), signals::bits(c.input));
        }
    }
    for (int width : {1, 2, 4})
        EXPECT_TRUE(std::isnan(in_every_width(input, NaN, width)));
}

struct ResultCase {
    const char* what;
    double value;
    t_sample audible;  // rounded as an output or a float intermediate goes on
    t_sample storable; // rounded as a feedback line keeps it
};

// clang-format off
const ResultCase RESULTS[] = {
    // what                                value                     audible               storable
    {"zero",                               0.0,                      0.0f,                 0.0f},
    {"minus zero",                         -0.0,                     0.0f,                 0.0f},
    {"a subnormal double",                 -1e-310,                  0.0f,                 0.0f},
    {"a subnormal float",                  0x1p-140,                 0.0f,                 0.0f},
    {"just below the smallest normal",     -BELOW_SMALLEST_NORMAL,   0.0f,                 0.0f},
    {"the largest double below it",        0x1p-126 - 0x1p-179,      0.0f,                 0.0f},
    {"the smallest normal",                0x1p-126,                 SMALLEST_NORMAL,      SMALLEST_NORMAL},
    {"rounding down to it",                -(0x1p-126 + 0x1p-152),   -SMALLEST_NORMAL,     -SMALLEST_NORMAL},
    {"one",                                1.0,                      1.0f,                 1.0f},
    {"just below rounding to infinity",    FLOAT_OVERFLOW - 0x1p75,  0x1.fffffep127f,      0x1.fffffep127f},
    {"rounding to infinity",               -FLOAT_OVERFLOW,          -INF,                 0.0f},
    {"beyond every float",                 1e300,                    INF,                  0.0f},
    {"infinity",                           static_cast<double>(INF), INF,                  0.0f},
};
// clang-format on

TEST(FloatMode, AResultBelowTheSmallestNormalIsPlusZeroInEveryVectorWidth)
{
    const auto audible = [](auto v, auto n) {
        return quillmoss::narrow_audible<decltype(n)::value>(v);
    };
    const auto storable = [](auto v, auto n) {
        return quillmoss::narrow_storable<decltype(n)::value>(v);
    };
    for (const ResultCase& c : RESULTS) {
        for (int width : {1, 2, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", width " + std::to_string(width));
            EXPECT_EQ(signals::bits(in_every_width(audible, c.value, width)),
                      signals::bits(c.audible));
            EXPECT_EQ(signals::bits(in_every_width(storable, c.value, width)),
                      signals::bits(c.storable));
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int width : {1, 2, 4}) {
        EXPECT_TRUE(std::isnan(in_every_width(audible, nan, width)));
        EXPECT_EQ(signals::bits(in_every_width(storable, nan, width)), 0u);
    }
}

#if QUILLMOSS_HAVE_AVX512_VARIANT
// The same tables in eight lanes, as the AVX-512 variants do them: compiled
// for that target, so that the mask registers are what is tested (for AVX2
// in the eight_lanes. suite, which runs the same code on any x86-64).
QUILLMOSS_TARGET_AVX512 void check_eight_lanes()
{
    using L8 = lanes<8>;
    for (const InputCase& c : INPUTS) {
        const L8::samples v = {1, 2, 3, c.value, 4, 5, 6, 7};
        EXPECT_EQ(signals::bits(quillmoss::input_or_zero<8>(v)[3]), signals::bits(c.input))
            << c.what;
        EXPECT_EQ(quillmoss::widen_input<8>(v)[3], static_cast<double>(c.input)) << c.what;
    }
    for (const ResultCase& c : RESULTS) {
        const L8::doubles v = {1, 2, 3, 4, 5, c.value, 6, 7};
        EXPECT_EQ(signals::bits(quillmoss::narrow_audible<8>(v)[5]), signals::bits(c.audible))
            << c.what;
        EXPECT_EQ(signals::bits(quillmoss::narrow_storable<8>(v)[5]), signals::bits(c.storable))
            << c.what;
    }
    const L8::doubles nan = {1, 2, 3, 4, 5, 6, 7, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_TRUE(std::isnan(quillmoss::narrow_audible<8>(nan)[7]));
    EXPECT_EQ(signals::bits(quillmoss::narrow_storable<8>(nan)[7]), 0u);
}

// Why the eight-lane code does not run on a processor, said where it is
// skipped.
#if defined(QUILLMOSS_EIGHT_LANES_ON_AVX2)
constexpr const char* NO_EIGHT_LANES = "this processor has no AVX2, which this build's eight-lane "
                                       "variant is compiled for: the suite ran the SSE2 baseline";
#else
constexpr const char* NO_EIGHT_LANES = "this processor has no AVX-512: the eight_lanes. suite runs "
                                       "the eight-lane code compiled for AVX2";
#endif

TEST(FloatMode, TheAvx512VariantKeepsAndZeroesTheSameValues)
{
    if (!quillmoss::cpu_runs_avx512_variant())
        GTEST_SKIP() << NO_EIGHT_LANES;
    check_eight_lanes();
}
#endif

// Near the smallest normal the hosts' own rounding differs: x86 rounds a
// value just below it up to it in either mode, ARM flushes it to 0 under
// flush-to-zero, deciding before rounding. The tests decide before the
// rounding, on the double, so both modes give the same float.
TEST(FloatMode, ResultsNearTheSmallestNormalComeOutTheSameInBothModes)
{
    const double cases[] = {BELOW_SMALLEST_NORMAL,
                            0x1p-126 - 0x1p-152,
                            -(0x1p-126 - 0x1p-151),
                            0x1p-126,
                            0x1p-126 + 0x1p-152,
                            0x1p-126 + 0x1p-149,
                            0x1p-130,
                            -0x1p-140,
                            0x1.8p-126};
    for (const double d : cases) {
        volatile double in = d;
        t_sample plain, flushed;
        lanes<4>::samples plain4, flushed4;
        const lanes<4>::doubles wide = {in, in, in, in};
        plain = quillmoss::narrow_audible<1>(in);
        plain4 = quillmoss::narrow_storable<4>(wide);
        {
            const host::FloatModeScope mode(host::FloatMode::flush);
            flushed = quillmoss::narrow_audible<1>(in);
            flushed4 = quillmoss::narrow_storable<4>(wide);
        }
        EXPECT_EQ(signals::bits(plain), signals::bits(flushed)) << d;
        EXPECT_EQ(signals::bits(plain4[2]), signals::bits(flushed4[2])) << d;
        EXPECT_EQ(signals::bits(plain), signals::bits(plain4[2])) << d;
    }
}

// Runs that take each object through the subnormal range: decaying tails,
// inputs of subnormals alone or mixed with values near the smallest normal,
// decay gains so small that they are subnormal themselves (where they meet
// an infinite input, a subnormal gain gives infinity and a flushed one NaN),
// and a growing loop that a subnormal input would seed.
struct ModeRun {
    const char* what;
    const char* cls;
    t_float a, b; // delay time and reverb time, or schroeder~'s reverb time
    enum Input { impulse, tiny_noise, subnormals, infinities } input;
    std::size_t samples;
};

std::vector<t_sample> input_of(const ModeRun& r)
{
    std::vector<t_sample> in(r.samples, 0);
    switch (r.input) {
    case ModeRun::impulse:
        in[0] = 0.75f;
        break;
    case ModeRun::tiny_noise: {
        // Noise small enough that the lines hold values a few octaves above
        // the smallest normal, where the sums of schroeder~'s combs now and
        // then cancel to below it; every other sample a subnormal.
        const auto n = signals::noise(r.samples, 5);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = n[i] * (i % 2 ? 0x1p-118f : 0x1p-127f);
        break;
    }
    case ModeRun::subnormals:
        for (std::size_t i = 0; i < in.size(); i += 97)
            in[i] = i % 2 ? 0x1p-140f : -0x1.8p-127f;
        break;
    case ModeRun::infinities:
        for (std::size_t i = 0; i < in.size(); i += 50)
            in[i] = i % 100 ? INF : -INF;
        break;
    }
    return in;
}

// clang-format off
const ModeRun RUNS[] = {
    {"comb~ tail through the subnormals",              "comb~",      1,    0.01f,    ModeRun::impulse,    8000},
    {"comb~ on noise near the smallest normal",        "comb~",      3,    1,        ModeRun::tiny_noise, 20000},
    {"comb~ growing from subnormal input",             "comb~",      1,    -1,       ModeRun::subnormals, 20000},
    {"comb~ with a subnormal gain and infinities",     "comb~",      1,    2.2e-5f,  ModeRun::infinities, 4000},
    {"allpass~ tail through the subnormals",           "allpass~",   2,    0.02f,    ModeRun::impulse,    30000},
    {"allpass~ on noise near the smallest normal",     "allpass~",   1,    0.3f,     ModeRun::tiny_noise, 20000},
    {"allpass~ growing from subnormal input",          "allpass~",   1,    -1,       ModeRun::subnormals, 20000},
    {"allpass~ with a subnormal gain and infinities",  "allpass~",   1,    4.3e-6f,  ModeRun::infinities, 4000},
    {"schroeder~ on noise near the smallest normal",   "schroeder~", 1,    0,        ModeRun::tiny_noise, 20000},
    {"schroeder~ growing from subnormal input",        "schroeder~", -1,   0,        ModeRun::subnormals, 20000},
    {"delay~ copying subnormals",                      "delay~",     1,    0,        ModeRun::subnormals, 4000},
};
// clang-format on

std::vector<t_sample> render(const ModeRun& r, host::FloatMode mode)
{
    host::set_float_mode(mode);
    std::vector<t_sample> out;
    {
        host::Object obj(r.cls, std::string(r.cls) == "delay~" ? r.a : 0);
        obj.send_float(1, r.a);
        if (std::string(r.cls) == "comb~" || std::string(r.cls) == "allpass~")
            obj.send_float(2, r.b);
        out = obj.run(input_of(r), 64);
    }
    return out;
}

TEST(FloatMode, EveryObjectGivesTheSameBitsWithFlushToZeroOnAndOff)
{
    const host::FloatMode before = host::float_mode();
    for (const ModeRun& r : RUNS) {
        SCOPED_TRACE(r.what);
        const std::vector<t_sample> ieee = render(r, host::FloatMode::ieee);
        const std::vector<t_sample> flush = render(r, host::FloatMode::flush);
        const long at = signals::first_difference(ieee, flush);
        EXPECT_EQ(at, -1) << "first difference at sample " << at << ": " << ieee[at < 0 ? 0 : at]
                          << " against " << flush[at < 0 ? 0 : at];
    }
    host::set_float_mode(before);
}

// A parameter at the bottom of the range: a delay time or reverb time whose
// magnitude is below the smallest normal float acts as +0 on every host, as
// a subnormal input sample does; from the smallest normal on it is itself.
// Each object with one parameter set to such a value (the other at 1), on
// noise, in both modes, against the same object at +0 and against its model.
struct ParamCase {
    const char* cls;
    std::size_t inlet; // 1: the delay time (schroeder~: the reverb time), 2: the reverb time
};

constexpr t_float SMALLEST_SUBNORMAL = 0x1p-149f;
constexpr t_float LARGEST_SUBNORMAL = 0x1.fffffcp-127f;

std::vector<t_sample> render_with(const ParamCase& c, t_float value, host::FloatMode mode)
{
    host::set_float_mode(mode);
    std::vector<t_sample> out;
    {
        host::Object obj(c.cls);
        const std::string cls = c.cls;
        if (cls == "comb~" || cls == "allpass~")
            obj.send_float(c.inlet == 1 ? 2 : 1, 1);
        obj.send_float(c.inlet, value);
        out = obj.run(signals::noise(4000, 3), 64);
    }
    return out;
}

template <typename Model>
std::vector<t_sample> model_with(Model m, const ParamCase& c, t_float value)
{
    const auto in = signals::noise(4000, 3);
    if constexpr (std::is_same_v<Model, reference::Delay>) {
        m.delms = value;
    } else if constexpr (std::is_same_v<Model, reference::Schroeder>) {
        m.rvt = value;
    } else {
        m.delms = c.inlet == 1 ? value : 1;
        m.rvt = c.inlet == 2 ? value : 1;
    }
    std::vector<t_sample> out(in.size());
    m.block(in.data(), out.data(), in.size());
    return out;
}

std::vector<t_sample> model_with(const ParamCase& c, t_float value)
{
    const std::string cls = c.cls;
    if (cls == "comb~")
        return model_with(reference::Comb{}, c, value);
    if (cls == "allpass~")
        return model_with(reference::Allpass{}, c, value);
    if (cls == "delay~")
        return model_with(reference::Delay{}, c, value);
    return model_with(reference::Schroeder{}, c, value);
}

TEST(FloatMode, AParameterBelowTheSmallestNormalActsAsPlusZeroInBothModes)
{
    const ParamCase cases[] = {{"comb~", 1},    {"comb~", 2},  {"allpass~", 1},
                               {"allpass~", 2}, {"delay~", 1}, {"schroeder~", 1}};
    const t_float values[] = {-0.0f,
                              SMALLEST_SUBNORMAL,
                              -SMALLEST_SUBNORMAL,
                              LARGEST_SUBNORMAL,
                              -LARGEST_SUBNORMAL,
                              SMALLEST_NORMAL,
                              -SMALLEST_NORMAL};
    const host::FloatMode before = host::float_mode();
    for (const ParamCase& c : cases) {
        const auto zero = render_with(c, 0.0f, host::FloatMode::ieee);
        for (const t_float v : values) {
            SCOPED_TRACE(testing::Message() << c.cls << ", inlet " << c.inlet << ": " << v);
            const auto ieee = render_with(c, v, host::FloatMode::ieee);
            const auto flush = render_with(c, v, host::FloatMode::flush);
            EXPECT_EQ(signals::first_difference(ieee, flush), -1);
            if (std::fabs(v) < SMALLEST_NORMAL)
                EXPECT_EQ(signals::first_difference(ieee, zero), -1);
            EXPECT_EQ(signals::first_difference(ieee, model_with(c, v)), -1);
        }
    }
    host::set_float_mode(before);
}

} // namespace
