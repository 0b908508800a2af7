// The perform routines against the plain per-sample models: the routines
// process each line in runs between its wraps, several samples at a time, so
// these tests drive them through everything that splits a run (wraps at each
// position of a block, blocks longer than a loop delay, a line that shrinks
// or grows between blocks, clamped delay times) and demand the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "allpass.hpp"
#include "comb.hpp"
#include "delay.hpp"
#include "object_lines.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "schroeder.hpp"
#include "signals.hpp"

namespace {

constexpr t_float NaN = std::numeric_limits<t_float>::quiet_NaN();
constexpr t_float INF = std::numeric_limits<t_float>::infinity();

// Repeatable choices for block lengths, parameters and sharing.
struct Dice {
    std::uint32_t state;
    std::uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    std::size_t below(std::size_t n) { return next() % n; }
    template <typename T, std::size_t N> T pick(const T (&v)[N]) { return v[below(N)]; }
};

// What is wrong with the written runs of an object's lines, channel 1's,
// against its model's lines; empty when nothing is.
template <typename Model> std::string written_fault(const host::Object& obj, const Model& m)
{
    const std::vector<object_lines::Line> lines = object_lines::lines_of(obj);
    if constexpr (std::is_same_v<Model, reference::Schroeder>) {
        for (int k = 0; k < 6; ++k)
            if (const std::string f =
                    reference::written_runs_fault(*lines[k].written, m.written[k]);
                !f.empty())
                return "line " + std::to_string(k + 1) + ": " + f;
        return "";
    } else {
        return reference::written_runs_fault(*lines[0].written, m.written);
    }
}

// An object of the library and its model, fed the same blocks. The model
// says how a parameter reaches it; the object gets the same float on the
// same inlet.
template <typename Model> struct Pair {
    host::Object obj;
    Model model;
    std::size_t samples = 0; // processed so far, for the failure messages

    Pair(const char* cls, t_float arg) : obj(cls, arg) {}

    // One block of n samples of in, in place or into a separate vector;
    // returns false (after a failed expectation) at the first differing bit.
    bool block(const t_sample* in, std::size_t n, bool in_place)
    {
        std::vector<t_sample> got(in, in + n);
        std::vector<t_sample> want(n);
        std::vector<t_sample> src(in, in + n);
        if (in_place)
            obj.perform(got.data(), got.data(), static_cast<t_int>(n));
        else
            obj.perform(src.data(), got.data(), static_cast<t_int>(n));
        model.block(in, want.data(), n);
        const long at = signals::first_difference(got, want);
        EXPECT_EQ(at, -1) << "block of " << n << (in_place ? " in place" : "") << ", sample "
                          << samples + static_cast<std::size_t>(at) << ": got "
                          << got[static_cast<std::size_t>(at < 0 ? 0 : at)] << ", model "
                          << want[static_cast<std::size_t>(at < 0 ? 0 : at)];
        samples += n;
        const std::string fault = written_fault(obj, model);
        EXPECT_EQ(fault, "") << "after " << samples << " samples";
        return at == -1 && fault.empty();
    }
};

// The parameters each object takes, with the inlet that carries them, and
// the values drawn from: ordinary ones, those that clamp, and reverb times
// that act as 0.
const t_float FILTER_DELMS[] = {1,    1.9f, 2,   3,    10,      29.7f, 30,   100, 0,
                                0.5f, -3,   NaN, 2000, 2000.9f, 2001,  5000, INF};
const t_float FILTER_RVT[] = {0.1f, 1, 2, 0, 1e8f, 0.5f, -0.0f, NaN};
const t_float DELAY_DELMS[] = {0,     0.5f, 1,    1.9f, 2,    10,   -10,
                               10.9f, 30,   2004, 2005, 1e9f, -INF, NaN};
const t_float SCHROEDER_RVT[] = {0.1f, 1, 2, 0, 1e8f, 0.5f, -0.0f, NaN};

// comb~ and allpass~: a new delay time or reverb time, on the object and its
// model alike.
template <typename Model> void set_filter(Pair<Model>& p, Dice& d)
{
    if (d.below(2)) {
        p.model.delms = d.pick(FILTER_DELMS);
        p.obj.send_float(1, p.model.delms);
    } else {
        p.model.rvt = d.pick(FILTER_RVT);
        p.obj.send_float(2, p.model.rvt);
    }
}

void set_delay(Pair<reference::Delay>& p, Dice& d)
{
    p.model.delms = d.pick(DELAY_DELMS);
    p.obj.send_float(1, p.model.delms);
}

void set_schroeder(Pair<reference::Schroeder>& p, Dice& d)
{
    p.model.rvt = d.pick(SCHROEDER_RVT);
    p.obj.send_float(1, p.model.rvt);
}

// total samples of noise in blocks of 0 to max_block samples, each in place
// or not; before a block, with probability 1/change_odds, a new parameter.
template <typename Model>
void random_run(Pair<Model>& p, void (*change)(Pair<Model>&, Dice&), std::uint32_t seed,
                std::size_t total, std::size_t max_block, std::size_t change_odds)
{
    Dice d{seed};
    const auto in = signals::noise(total, seed);
    std::size_t at = 0;
    while (at < total) {
        if (change_odds && d.below(change_odds) == 0)
            change(p, d);
        std::size_t n = d.below(max_block + 1);
        if (n > total - at)
            n = total - at;
        if (!p.block(in.data() + at, n, d.below(2) == 0))
            return;
        at += n;
    }
}

// A test host object and its model at the same starting parameters.
template <typename Model>
Pair<Model>* filter_pair(const char* class_name, t_float delms, t_float rvt)
{
    auto* p = new Pair<Model>(class_name, 0);
    p->model.delms = delms;
    p->model.rvt = rvt;
    p->obj.send_float(1, delms);
    p->obj.send_float(2, rvt);
    return p;
}

Pair<reference::Comb>* comb_pair(t_float delms, t_float rvt)
{
    return filter_pair<reference::Comb>("comb~", delms, rvt);
}

Pair<reference::Allpass>* allpass_pair(t_float delms, t_float rvt)
{
    return filter_pair<reference::Allpass>("allpass~", delms, rvt);
}

Pair<reference::Delay>* delay_pair(t_float delms)
{
    auto* p = new Pair<reference::Delay>("delay~", delms);
    p->model.delms = delms;
    return p;
}

Pair<reference::Schroeder>* schroeder_pair(t_float rvt)
{
    auto* p = new Pair<reference::Schroeder>("schroeder~", 0);
    p->model.rvt = rvt;
    p->obj.send_float(1, rvt);
    return p;
}

// Indices and the used part of the buffer agree with the model's.
void expect_same_line(const t_sample* buf, std::int32_t rpos, std::int32_t wpos,
                      const std::vector<t_sample>& model_buf, std::int32_t model_r,
                      std::int32_t model_w)
{
    EXPECT_EQ(rpos, model_r);
    EXPECT_EQ(wpos, model_w);
    const std::vector<t_sample> got(buf, buf + model_buf.size());
    EXPECT_EQ(signals::first_difference(got, model_buf), -1);
}

struct RandomCase {
    std::uint32_t seed;
    std::size_t total, max_block, change_odds;
};

// Short blocks around the loop delays of 1 to 3 ms, long ones past every
// loop delay in play, and a parameter change every few blocks.
const RandomCase FILTER_RUNS[] = {
    {1, 20000, 70, 4}, {2, 20000, 150, 3}, {3, 60000, 3000, 2}, {4, 200000, 9000, 5}};

// Every filter run of one class, ending with the line compared slot by slot.
template <typename Record, typename Model>
void filter_random_runs(Pair<Model>* (*make)(t_float, t_float))
{
    for (const RandomCase& c : FILTER_RUNS) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        std::unique_ptr<Pair<Model>> p(make(1, 0.1f));
        random_run(*p, set_filter<Model>, c.seed, c.total, c.max_block, c.change_odds);
        auto* x = p->obj.template record<Record>();
        expect_same_line(x->x_buf, x->x_rpos, x->x_wpos, p->model.buf, p->model.r, p->model.w);
    }
}

TEST(Equivalence, CombMatchesTheModelThroughRandomBlocksAndParameters)
{
    filter_random_runs<quillmoss::t_comb>(comb_pair);
}

TEST(Equivalence, AllpassMatchesTheModelThroughRandomBlocksAndParameters)
{
    filter_random_runs<quillmoss::t_allpass>(allpass_pair);
}

TEST(Equivalence, DelayMatchesTheModelThroughRandomBlocksAndDelayTimes)
{
    for (const RandomCase& c : FILTER_RUNS) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        std::unique_ptr<Pair<reference::Delay>> p(delay_pair(1));
        random_run(*p, set_delay, c.seed, c.total, c.max_block, c.change_odds);
        auto* x = p->obj.record<quillmoss::t_delay>();
        EXPECT_EQ(x->x_rcount, p->model.rcount);
        EXPECT_EQ(x->x_wcount, p->model.wcount);
    }
}

TEST(Equivalence, SchroederMatchesTheModelThroughRandomBlocksAndReverbTimes)
{
    // Blocks up to past the longest comb loop delay, 1943 samples.
    const RandomCase runs[] = {
        {1, 20000, 80, 4}, {2, 30000, 300, 3}, {3, 60000, 4000, 2}, {4, 100000, 2500, 6}};
    for (const RandomCase& c : runs) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        std::unique_ptr<Pair<reference::Schroeder>> p(schroeder_pair(0.1f));
        random_run(*p, set_schroeder, c.seed, c.total, c.max_block, c.change_odds);
        auto* x = p->obj.record<quillmoss::t_schroeder>();
        const t_sample* bufs[6] = {x->x_buf1, x->x_buf2, x->x_buf3,
                                   x->x_buf4, x->x_buf5, x->x_buf6};
        const std::int32_t rpos[6] = {x->x_rpos1, x->x_rpos2, x->x_rpos3,
                                      x->x_rpos4, x->x_rpos5, x->x_rpos6};
        const std::int32_t wpos[6] = {x->x_wpos1, x->x_wpos2, x->x_wpos3,
                                      x->x_wpos4, x->x_wpos5, x->x_wpos6};
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(testing::Message() << "line " << k + 1);
            const std::vector<t_sample> used(
                p->model.buf[k].begin(), p->model.buf[k].begin() + reference::Schroeder::LEN[k]);
            expect_same_line(bufs[k], rpos[k], wpos[k], used, p->model.r[k], p->model.w[k]);
        }
    }
}

// A first block of every length from 1 to a line length shifts the line's
// wraps through every position of the fixed-length blocks that follow.
template <typename Model>
void wraps_everywhere(Pair<Model>* (*make)(), std::size_t line, std::size_t block,
                      std::size_t total)
{
    const auto in = signals::noise(line + total, 7);
    for (std::size_t first = 1; first <= line; ++first) {
        SCOPED_TRACE(testing::Message() << "first block " << first);
        std::unique_ptr<Pair<Model>> p(make());
        if (!p->block(in.data(), first, false))
            return;
        for (std::size_t at = first; at < first + total; at += block)
            if (!p->block(in.data() + at, block, first % 2 == 0))
                return;
    }
}

TEST(Equivalence, AWrapAtEveryPositionOfABlockChangesNothing)
{
    struct Case {
        const char* what;
        void (*run)();
    };
    const Case cases[] = {
        {"comb~ 1 ms, blocks of 64",
         [] { wraps_everywhere<reference::Comb>([] { return comb_pair(1, 2); }, 44, 64, 640); }},
        {"comb~ 2 ms, blocks of 7",
         [] { wraps_everywhere<reference::Comb>([] { return comb_pair(2, 2); }, 88, 7, 350); }},
        {"allpass~ 1 ms, blocks of 64",
         [] {
             wraps_everywhere<reference::Allpass>([] { return allpass_pair(1, 2); }, 44, 64, 640);
         }},
        {"delay~ 1 ms, blocks of 64",
         [] { wraps_everywhere<reference::Delay>([] { return delay_pair(1); }, 44, 64, 640); }},
        {"delay~ 2 ms, blocks of 5",
         [] { wraps_everywhere<reference::Delay>([] { return delay_pair(2); }, 88, 5, 300); }},
        {"schroeder~, blocks of 64",
         [] {
             wraps_everywhere<reference::Schroeder>([] { return schroeder_pair(2); }, 220, 64,
                                                    4096);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

TEST(Equivalence, ALineThatShrinksOrGrowsBetweenBlocksMatchesTheModel)
{
    // Each pair of delay times is switched back and forth every few blocks,
    // so the read index lands beyond the shorter line again and again.
    const t_float pairs[][2] = {{30, 1}, {2000, 3}, {5000, 0}, {1, 1.9f}, {10, 9}};
    for (const auto& ms : pairs) {
        SCOPED_TRACE(testing::Message() << ms[0] << " and " << ms[1] << " ms");
        std::unique_ptr<Pair<reference::Comb>> comb(comb_pair(ms[0], 1));
        std::unique_ptr<Pair<reference::Allpass>> allpass(allpass_pair(ms[0], 1));
        std::unique_ptr<Pair<reference::Delay>> delay(delay_pair(ms[0]));
        const auto in = signals::noise(100 * 97, 11);
        for (std::size_t b = 0; b < 100; ++b) {
            const t_float now = ms[(b / 3) % 2];
            comb->model.delms = allpass->model.delms = delay->model.delms = now;
            comb->obj.send_float(1, now);
            allpass->obj.send_float(1, now);
            delay->obj.send_float(1, now);
            const std::size_t n = 1 + (b * 37) % 97;
            ASSERT_TRUE(comb->block(in.data() + b * 97, n, b % 2 == 0));
            ASSERT_TRUE(allpass->block(in.data() + b * 97, n, b % 2 == 0));
            ASSERT_TRUE(delay->block(in.data() + b * 97, n, b % 2 == 0));
        }
    }
}

TEST(Equivalence, AGainIsWorkedOutAgainWhenAParameterChangesItsBits)
{
    // The routines keep the last block's gains while the parameters stay
    // the same. 0 and -0 compare equal but give gains of 0 and infinity;
    // 1 and 1.9 ms give the same line but different gains; a NaN reverb
    // time is the same value from block to block.
    struct Case {
        t_float delms_before, rvt_before, delms_after, rvt_after;
    };
    const Case cases[] = {{1, 0, 1, -0.0f},  {1, -0.0f, 1, 0}, {1, 0.1f, 1.9f, 0.1f},
                          {1, 0.1f, 1, NaN}, {1, NaN, 1, NaN}, {30, 2, 30, 2}};
    const auto in = signals::noise(64 * 8, 13);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms_before << " ms, " << c.rvt_before << " then "
                                        << c.delms_after << " ms, " << c.rvt_after);
        std::unique_ptr<Pair<reference::Comb>> comb(comb_pair(c.delms_before, c.rvt_before));
        std::unique_ptr<Pair<reference::Allpass>> allpass(
            allpass_pair(c.delms_before, c.rvt_before));
        std::unique_ptr<Pair<reference::Schroeder>> schroeder(schroeder_pair(c.rvt_before));
        for (std::size_t b = 0; b < 8; ++b) {
            if (b == 4) {
                comb->model.delms = allpass->model.delms = c.delms_after;
                comb->model.rvt = allpass->model.rvt = schroeder->model.rvt = c.rvt_after;
                comb->obj.send_float(1, c.delms_after);
                comb->obj.send_float(2, c.rvt_after);
                allpass->obj.send_float(1, c.delms_after);
                allpass->obj.send_float(2, c.rvt_after);
                schroeder->obj.send_float(1, c.rvt_after);
            }
            ASSERT_TRUE(comb->block(in.data() + 64 * b, 64, false));
            ASSERT_TRUE(allpass->block(in.data() + 64 * b, 64, false));
            ASSERT_TRUE(schroeder->block(in.data() + 64 * b, 64, false));
        }
    }
}

TEST(Equivalence, LongRunsInHostSizedBlocksStayIdentical)
{
    // About 25 seconds of signal at the parameters a patch would use.
    constexpr std::size_t total = 1 << 20;
    const auto in = signals::noise(total, 5);
    std::unique_ptr<Pair<reference::Comb>> comb(comb_pair(30, 2));
    std::unique_ptr<Pair<reference::Allpass>> allpass(allpass_pair(30, 2));
    std::unique_ptr<Pair<reference::Delay>> delay(delay_pair(30));
    std::unique_ptr<Pair<reference::Schroeder>> schroeder(schroeder_pair(2));
    for (std::size_t at = 0; at < total; at += 64) {
        ASSERT_TRUE(comb->block(in.data() + at, 64, false));
        ASSERT_TRUE(allpass->block(in.data() + at, 64, true));
        ASSERT_TRUE(delay->block(in.data() + at, 64, false));
        ASSERT_TRUE(schroeder->block(in.data() + at, 64, true));
    }
}

TEST(Equivalence, GrowingSignalsMatchTheModelThroughOverflow)
{
    // Negative reverb times give gains above 1: the lines grow until a value
    // overflows, which goes into the line as 0, and every step of that must
    // agree too.
    std::unique_ptr<Pair<reference::Comb>> comb(comb_pair(1, -0.1f));
    std::unique_ptr<Pair<reference::Allpass>> allpass(allpass_pair(1, -0.01f));
    std::unique_ptr<Pair<reference::Schroeder>> schroeder(schroeder_pair(-0.1f));
    const auto in = signals::noise(64 * 600, 9);
    t_sample comb_peak = 0;
    for (std::size_t at = 0; at < in.size(); at += 64) {
        ASSERT_TRUE(comb->block(in.data() + at, 64, false));
        ASSERT_TRUE(allpass->block(in.data() + at, 64, false));
        ASSERT_TRUE(schroeder->block(in.data() + at, 64, false));
        for (const t_sample v : comb->model.buf)
            comb_peak = std::max(comb_peak, std::fabs(v));
    }
    EXPECT_GT(comb_peak, 1e38f);
    const auto finite = [](const std::vector<t_sample>& buf) {
        return std::all_of(buf.begin(), buf.end(), [](t_sample v) { return std::isfinite(v); });
    };
    EXPECT_TRUE(finite(comb->model.buf));
    EXPECT_TRUE(finite(allpass->model.buf));
    for (const auto& buf : schroeder->model.buf)
        EXPECT_TRUE(finite(buf));
}

TEST(Equivalence, DelayCountsAcrossTheirRebaseMatchTheModel)
{
    // The counts are brought back by whole line lengths where they would pass
    // their greatest value; start both just short of it and run across it
    // at an unchanged delay time.
    std::unique_ptr<Pair<reference::Delay>> p(delay_pair(3));
    auto* x = p->obj.record<quillmoss::t_delay>();
    const std::int32_t start = std::numeric_limits<std::int32_t>::max() - 1000;
    x->x_rcount = x->x_wcount = start;
    p->model.rcount = p->model.wcount = start;
    const auto in = signals::noise(64 * 100, 3);
    for (std::size_t at = 0; at < in.size(); at += 64)
        ASSERT_TRUE(p->block(in.data() + at, 64, false));
    EXPECT_LT(x->x_rcount, start);
}

} // namespace
