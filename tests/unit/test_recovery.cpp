// Getting back from bad values: a NaN or an infinity never settles in a
// feedback line, a reverb time of -0 or NaN acts as 0, one so slightly
// negative that its gain overflows puts out no NaN, and "clear" silences an
// object's lines while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "delay_line.hpp"
#include "object_lines.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

namespace {

constexpr t_float NaN = std::numeric_limits<t_float>::quiet_NaN();
constexpr t_float INF = std::numeric_limits<t_float>::infinity();
constexpr std::size_t BLOCK = 64;

// An object with its float inlets set, given as (inlet, value) pairs.
struct Setup {
    const char* class_name;
    t_float arg;
    std::vector<std::pair<std::size_t, t_float>> inlets;
};

void apply(host::Object& obj, const Setup& s)
{
    for (const auto& [inlet, value] : s.inlets)
        obj.send_float(inlet, value);
}

bool lines_finite(const host::Object& obj)
{
    return object_lines::every_slot(obj, [](t_sample v) { return std::isfinite(v); });
}

bool lines_silent(const host::Object& obj)
{
    return object_lines::every_slot(obj, [](t_sample v) { return v == 0; });
}

struct BadInputCase {
    Setup setup;
    std::size_t settle; // samples after the bad input until the output must agree
};

// How long each object takes to lose a bad sample: one pass of its longest
// loop; for schroeder~ the longest comb's and then both allpass stages'.
// delay~ stores what it is given and lets it out one loop delay later.
const BadInputCase BAD_INPUT_CASES[] = {
    {{"comb~", 0, {{1, 1}, {2, 1}}}, 43},
    {{"comb~", 0, {{1, 1}, {2, 0}}}, 43},
    {{"allpass~", 0, {{1, 1}, {2, 1}}}, 43},
    {{"allpass~", 0, {{1, 30}, {2, 2}}}, 1322},
    {{"delay~", 1, {}}, 43},
    {{"schroeder~", 0, {{1, 1}}}, 1943 + 219 + 73},
    {{"schroeder~", 0, {{1, 0}}}, 1943 + 219 + 73},
};

TEST(Recovery, ABlockOfNaNOrInfinityLeavesTheOutputAsAFreshObjects)
{
    // A block each of NaN, +inf and -inf, then noise; the fresh object gets
    // silence in their place. Once the bad samples have had time to leave,
    // both put out the same finite samples, bit for bit; no feedback line
    // ever holds a value that is not finite.
    const std::vector<t_sample> bad[] = {signals::constant(BLOCK, NaN),
                                         signals::constant(BLOCK, INF),
                                         signals::constant(BLOCK, -INF)};
    const auto noise = signals::noise(8192);
    for (const BadInputCase& c : BAD_INPUT_CASES) {
        testing::Message what;
        what << c.setup.class_name << " " << c.setup.arg;
        for (const auto& [inlet, value] : c.setup.inlets)
            what << ", inlet " << inlet << ": " << value;
        SCOPED_TRACE(what);
        host::Object hit(c.setup.class_name, c.setup.arg), fresh(c.setup.class_name, c.setup.arg);
        apply(hit, c.setup);
        apply(fresh, c.setup);
        std::vector<t_sample> out(BLOCK);
        const auto silence = signals::constant(BLOCK, 0);
        for (const auto& block : bad) {
            ASSERT_TRUE(hit.perform(block.data(), out.data(), BLOCK));
            ASSERT_TRUE(fresh.perform(silence.data(), out.data(), BLOCK));
            if (std::string(c.setup.class_name) != "delay~")
                ASSERT_TRUE(lines_finite(hit));
        }
        const auto got = hit.run(noise, BLOCK);
        const auto want = fresh.run(noise, BLOCK);
        for (std::size_t i = c.settle; i < noise.size(); ++i) {
            ASSERT_TRUE(std::isfinite(got[i])) << "sample " << i << " after the bad blocks";
            ASSERT_EQ(signals::bits(got[i]), signals::bits(want[i])) << "sample " << i;
        }
        EXPECT_TRUE(lines_finite(hit));
    }
}

TEST(Recovery, ACombSumThatOverflowsLeavesTheAllpassLinesFinite)
{
    // Four combs full of the largest floats add up to infinity; the allpass
    // stages would turn that into NaN in their lines. The output overflows
    // while the input is that loud, and is finite again once it is not.
    host::Object obj("schroeder~");
    const auto loud = signals::constant(4096, std::numeric_limits<t_sample>::max());
    const auto loud_out = obj.run(loud, BLOCK);
    EXPECT_TRUE(std::any_of(loud_out.begin(), loud_out.end(),
                            [](t_sample v) { return !std::isfinite(v); }));
    EXPECT_TRUE(lines_finite(obj));
    const auto out = obj.run(signals::noise(20000), BLOCK);
    EXPECT_TRUE(lines_finite(obj));
    for (std::size_t i = 10000; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
}

struct ReverbCase {
    const char* class_name;
    std::size_t rvt_inlet;
};

TEST(Recovery, AReverbTimeBelowTheSmallestNormalOrNaNActsAsZero)
{
    // -0 looks like 0 in a patch but would give an infinite gain; NaN would
    // give a NaN one. A subnormal is 0 to a host that flushes subnormals and
    // itself to one that does not, where a negative one gives an infinite
    // gain too. Each gives exactly what 0 gives on every host: a single pass.
    const auto in = signals::noise(6000);
    const t_float largest_subnormal = 0x1.fffffcp-127f;
    const t_float smallest_subnormal = std::numeric_limits<t_float>::denorm_min();
    for (const ReverbCase& c :
         {ReverbCase{"comb~", 2}, ReverbCase{"allpass~", 2}, ReverbCase{"schroeder~", 1}}) {
        SCOPED_TRACE(c.class_name);
        host::Object zero(c.class_name);
        zero.send_float(c.rvt_inlet, 0);
        const auto want = zero.run(in, BLOCK);
        for (const t_float rvt : {-0.0f, NaN, -NaN, smallest_subnormal, -smallest_subnormal,
                                  largest_subnormal, -largest_subnormal}) {
            SCOPED_TRACE(rvt);
            host::Object obj(c.class_name);
            obj.send_float(c.rvt_inlet, rvt);
            EXPECT_EQ(signals::first_difference(obj.run(in, BLOCK), want), -1);
        }
    }
    // And the single echo that 0 gives shows for comb~.
    for (const t_float rvt : {-0.0f, -smallest_subnormal}) {
        host::Object comb("comb~");
        comb.send_float(2, rvt);
        EXPECT_EQ(signals::nonzero(comb.run(signals::impulse(1000), BLOCK)),
                  std::vector<std::size_t>{43})
            << rvt;
    }
}

// A model's output for in, at a delay time (ignored by schroeder~) and a
// reverb time.
using ModelRun = std::vector<t_sample> (*)(t_float ms, t_float rvt, const std::vector<t_sample>&);

template <typename Model>
std::vector<t_sample> filter_model(t_float ms, t_float rvt, const std::vector<t_sample>& in)
{
    Model m;
    m.delms = ms;
    m.rvt = rvt;
    std::vector<t_sample> out(in.size());
    m.block(in.data(), out.data(), in.size());
    return out;
}

std::vector<t_sample> schroeder_model(t_float, t_float rvt, const std::vector<t_sample>& in)
{
    reference::Schroeder m;
    m.rvt = rvt;
    std::vector<t_sample> out(in.size());
    m.block(in.data(), out.data(), in.size());
    return out;
}

struct OverflowCase {
    const char* class_name;
    t_float delms; // 0 for schroeder~, which has no delay time
    t_float rvt;
    double exponent; // of the gain (schroeder~: of its shortest comb)
    ModelRun model;
    bool silent; // comb~ and schroeder~: the output, read from the lines, is 0
};

// Reverb times so slightly negative that 0.001 to the power of the exponent
// is beyond the largest double: about -4.4e-6 to 0 for allpass~ at 1 ms,
// -8.8e-3 to 0 at 2000 ms, -2.2e-5 to 0 for comb~ at 1 ms, and for all four
// combs of schroeder~ from -2.9e-4 on. comb~ keeps the infinite gain and
// schroeder~ rounds its gains to float, where they are infinite too: both
// store everything as 0 and stay silent, as they always did.
const OverflowCase OVERFLOW_CASES[] = {
    {"allpass~", 1, -1e-6f, (1 / -1e-6f) * static_cast<double>(1.0f / 2205.0f),
     filter_model<reference::Allpass>, false},
    {"allpass~", 1, -4e-6f, (1 / -4e-6f) * static_cast<double>(1.0f / 2205.0f),
     filter_model<reference::Allpass>, false},
    {"allpass~", 2000, -8e-3f, (2000 / -8e-3f) * static_cast<double>(1.0f / 2205.0f),
     filter_model<reference::Allpass>, false},
    {"comb~", 1, -1e-6f, (1 / -1e-6f) / 441.0, filter_model<reference::Comb>, true},
    {"comb~", 30, -1e-4f, (30 / -1e-4f) / 441.0, filter_model<reference::Comb>, true},
    {"schroeder~", 0, -1e-4f, (1309 / -1e-4f) * static_cast<double>(1.0f / 44100.0f),
     schroeder_model, true},
};

std::unique_ptr<host::Object> overflowing(const OverflowCase& c)
{
    auto obj = std::make_unique<host::Object>(c.class_name);
    if (c.delms) {
        obj->send_float(1, c.delms);
        obj->send_float(2, c.rvt);
    } else {
        obj->send_float(1, c.rvt);
    }
    return obj;
}

TEST(Recovery, AReverbTimeWhoseGainOverflowsPutsOutSilenceForSilence)
{
    // allpass~'s gain is the largest finite double instead of infinity.
    // Silence in gives silence out, and leaves the lines silent, where an
    // infinite gain times an empty slot would be NaN.
    for (const OverflowCase& c : OVERFLOW_CASES) {
        SCOPED_TRACE(testing::Message() << c.class_name << " " << c.delms << " ms, " << c.rvt);
        ASSERT_EQ(quillmoss::decay_gain(c.exponent), std::numeric_limits<double>::infinity());
        const auto obj = overflowing(c);
        const auto out = obj->run(signals::constant(4096, 0), BLOCK);
        EXPECT_EQ(signals::nonzero(out), std::vector<std::size_t>{}); // NaN counts as non-zero
        EXPECT_TRUE(lines_silent(*obj));
    }
}

TEST(Recovery, AReverbTimeWhoseGainOverflowsStoresWhatOverflowsAsZero)
{
    // An impulse, then noise, then silence again: any input but silence
    // overflows, and each object matches its model, whose lines store what
    // overflows as 0; the lines stay finite, and comb~ and schroeder~ put
    // out nothing at all.
    std::vector<t_sample> in = signals::impulse(3000);
    const auto burst = signals::noise(2000);
    in.insert(in.end(), burst.begin(), burst.end());
    in.resize(in.size() + 3000, 0);
    for (const OverflowCase& c : OVERFLOW_CASES) {
        SCOPED_TRACE(testing::Message() << c.class_name << " " << c.delms << " ms, " << c.rvt);
        const auto obj = overflowing(c);
        const auto got = obj->run(in, BLOCK);
        EXPECT_EQ(signals::first_difference(got, c.model(c.delms, c.rvt, in)), -1);
        EXPECT_TRUE(lines_finite(*obj));
        if (c.silent)
            EXPECT_EQ(signals::nonzero(got), std::vector<std::size_t>{});
    }
}

struct ClearCase {
    Setup setup;
    std::size_t tail; // samples of the impulse response before "clear"
};

// Mid-tail for each object: comb~ and allpass~ with a long reverb time,
// delay~ while the impulse is still in its line, schroeder~ among its echoes.
const ClearCase CLEAR_CASES[] = {
    {{"comb~", 0, {{1, 1}, {2, 2}}}, 320},
    {{"allpass~", 0, {{1, 3}, {2, 2}}}, 320},
    {{"delay~", 10, {}}, 128},
    {{"schroeder~", 0, {{1, 2}}}, 2048},
};

TEST(Recovery, ClearSilencesTheNextBlockAndThenRespondsAsAFreshObject)
{
    for (const ClearCase& c : CLEAR_CASES) {
        SCOPED_TRACE(c.setup.class_name);
        host::Object obj(c.setup.class_name, c.setup.arg);
        apply(obj, c.setup);
        const auto tail = obj.run(signals::impulse(c.tail), BLOCK);
        ASSERT_FALSE(lines_silent(obj));
        const std::size_t size = obj.object_class()->size;
        std::vector<unsigned char> before(size), after(size);
        std::memcpy(before.data(), obj.record<unsigned char>(), size);
        const std::size_t bytes = host::live_bytes();

        ASSERT_TRUE(obj.send("clear"));
        // Parameters, indices and everything else in the record stay, but
        // for what the lines have written, which is nothing since. The lines
        // fall silent and nothing is allocated.
        std::memcpy(after.data(), obj.record<unsigned char>(), size);
        for (const object_lines::Line& l : object_lines::lines_of(obj)) {
            for (const quillmoss::t_slot_run& r : l.written->x_run)
                EXPECT_EQ(r.x_begin, r.x_end);
            const std::size_t at = static_cast<std::size_t>(
                reinterpret_cast<unsigned char*>(l.written) - obj.record<unsigned char>());
            std::memset(before.data() + at, 0, sizeof *l.written);
        }
        EXPECT_EQ(before, after);
        EXPECT_EQ(host::live_bytes(), bytes);
        EXPECT_TRUE(lines_silent(obj));

        const auto next = obj.run(signals::constant(BLOCK, 0), BLOCK);
        EXPECT_EQ(signals::nonzero(next), std::vector<std::size_t>{});
        host::Object fresh(c.setup.class_name, c.setup.arg);
        apply(fresh, c.setup);
        const auto in = signals::impulse(6000);
        EXPECT_EQ(signals::first_difference(obj.run(in, BLOCK), fresh.run(in, BLOCK)), -1);
    }
}

// Objects at 30 ms, with a long reverb time where they have one.
const Setup AT_30_MS[] = {
    {"comb~", 0, {{1, 30}, {2, 2}}}, {"allpass~", 0, {{1, 30}, {2, 2}}}, {"delay~", 30, {}}};

TEST(Recovery, ClearAlsoSilencesSlotsBeyondTheCurrentLine)
{
    // Filled at 30 ms, shortened to 1 ms and cleared: back at 30 ms, the
    // slots the short line did not use are silent too, and no old sample
    // comes out.
    for (const auto& s : AT_30_MS) {
        SCOPED_TRACE(s.class_name);
        host::Object obj(s.class_name, s.arg);
        apply(obj, s);
        obj.run(signals::noise(3000), BLOCK);
        obj.send_float(1, 1);
        obj.run(signals::noise(100), BLOCK);
        ASSERT_TRUE(obj.send("clear"));
        obj.send_float(1, 30);
        EXPECT_EQ(signals::nonzero(obj.run(signals::constant(1400, 0), BLOCK)),
                  std::vector<std::size_t>{});
        EXPECT_TRUE(lines_silent(obj));
    }
}

TEST(Recovery, ClearAfterAShorterDelayTimeSilencesWhatTheShortLineWrote)
{
    // 832 samples at 20 ms leave comb~'s read index at slot 832, beyond the
    // 441 slots of a 10 ms line. Cleared, then shortened to 10 ms, the line
    // writes its next block from slot 832 mod 441 = 391 on, wrapping at 441
    // into slots 0 to 13. Cleared again, it holds nothing: silence gives
    // silence, where a clear that missed slots 391 to 440 would let the
    // impulse out at sample 376 and its echo at 816.
    host::Object comb("comb~");
    comb.send_float(1, 20);
    comb.send_float(2, 1);
    comb.run(signals::constant(13 * BLOCK, 0.25f), BLOCK);
    ASSERT_TRUE(comb.send("clear"));
    comb.send_float(1, 10);
    comb.run(signals::impulse(BLOCK), BLOCK);
    ASSERT_TRUE(comb.send("clear"));
    EXPECT_EQ(signals::nonzero(comb.run(signals::constant(1024, 0), BLOCK)),
              std::vector<std::size_t>{});
    EXPECT_TRUE(lines_silent(comb));
}

TEST(Recovery, ClearWhileSilentOrBeforeTheFirstBlockChangesNothing)
{
    const auto in = signals::noise(3000);
    for (const char* name : {"comb~", "delay~", "allpass~", "schroeder~"}) {
        SCOPED_TRACE(name);
        host::Object cleared(name, 3), plain(name, 3);
        ASSERT_TRUE(cleared.send("clear"));
        ASSERT_TRUE(cleared.send("clear"));
        EXPECT_EQ(signals::first_difference(cleared.run(in, BLOCK), plain.run(in, BLOCK)), -1);
    }
}

} // namespace
