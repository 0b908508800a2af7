// Multichannel signals: in a Pd that has them every class takes a bundle of
// channels and treats each channel as a separate object fed that channel
// would; in an older Pd the classes are registered as they always were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "multichannel.hpp"
#include "object_lines.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

namespace {

// One channel's model: the plain transcription of reference.hpp, which the
// inlet floats reach as they reach the object. An empty model stands for a
// channel that must put out zeros.
struct Model {
    std::function<void(const t_sample*, t_sample*, std::size_t)> block;
    std::function<void(std::size_t, t_float)> send;
    std::function<void()> clear;
};

template <typename M, typename Send> Model model_of(M m, Send send)
{
    auto p = std::make_shared<M>(std::move(m));
    return Model{[p](const t_sample* in, t_sample* out, std::size_t n) { p->block(in, out, n); },
                 [p, send](std::size_t inlet, t_float v) { send(*p, inlet, v); },
                 [p] { p->clear(); }};
}

// A class with parameters away from its defaults, a change of parameter to
// make mid-stream, a new delay time (inlet 0 for a class without one), and
// fresh models of one channel.
struct Case {
    const char* name;
    t_float arg;
    std::vector<std::pair<std::size_t, t_float>> params;
    std::pair<std::size_t, t_float> change;
    std::pair<std::size_t, t_float> new_delay;
    int lines; // delay lines per channel
    std::function<Model()> model;
};

std::vector<Case> cases()
{
    const auto filter_inlet = [](auto& m, std::size_t inlet, t_float v) {
        (inlet == 1 ? m.delms : m.rvt) = v;
    };
    return {
        Case{"comb~",
             0,
             {{1, 10}, {2, 1}},
             {2, -0.1f},
             {1, 25},
             1,
             [=] { return model_of(reference::Comb{}, filter_inlet); }},
        Case{"delay~",
             10,
             {},
             {1, 3},
             {1, 25},
             1,
             [] {
                 reference::Delay m;
                 m.delms = 10;
                 return model_of(m,
                                 [](reference::Delay& d, std::size_t, t_float v) { d.delms = v; });
             }},
        Case{"allpass~",
             0,
             {{1, 3}, {2, 0.3f}},
             {1, 2.5f},
             {1, 25},
             1,
             [=] { return model_of(reference::Allpass{}, filter_inlet); }},
        Case{"schroeder~",
             0,
             {{1, 2}},
             {1, 0.5f},
             {0, 0},
             6,
             [] {
                 return model_of(reference::Schroeder{}, [](reference::Schroeder& m, std::size_t,
                                                            t_float v) { m.rvt = v; });
             }},
    };
}

// A model of one channel of a case's object, with the case's parameters.
Model fresh(const Case& c)
{
    Model m = c.model();
    for (const auto& [inlet, value] : c.params)
        m.send(inlet, value);
    return m;
}

// The object of a case, with the case's parameters, and the models of its
// first nchans channels.
struct Subject {
    std::unique_ptr<host::Object> obj;
    std::vector<Model> models;

    Subject(const Case& c, int nchans) : obj(std::make_unique<host::Object>(c.name, c.arg))
    {
        for (const auto& [inlet, value] : c.params)
            obj->send_float(inlet, value);
        for (int k = 0; k < nchans; ++k)
            models.push_back(fresh(c));
    }

    // A float to an inlet of the object and every model.
    void send(std::size_t inlet, t_float value)
    {
        obj->send_float(inlet, value);
        for (Model& m : models)
            if (m.send)
                m.send(inlet, value);
    }
};

constexpr std::size_t BLOCK = 64;

// Runs a bundle of as many channels as there are models through the object
// and each channel through its model, block after block, and checks every
// channel bit for bit. Every block is a fresh "dsp" call, as after a DSP
// restart. Each channel of each block is noise of its own; every third block
// uses one vector as input and output.
void run(host::Object& obj, std::vector<Model>& models, std::size_t blocks)
{
    static std::uint32_t seed = 1;
    const std::size_t nchans = models.size();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::vector<t_sample> in(nchans * BLOCK);
        for (std::size_t c = 0; c < nchans; ++c) {
            const auto noise = signals::noise(BLOCK, seed++);
            std::copy(noise.begin(), noise.end(),
                      in.begin() + static_cast<std::ptrdiff_t>(c * BLOCK));
        }
        std::vector<t_sample> out(in.size(), -1.0f);
        std::vector<t_sample> shared = in;
        const bool in_place = b % 3 == 2;
        const t_sample* src = in_place ? shared.data() : in.data();
        t_sample* dst = in_place ? shared.data() : out.data();
        ASSERT_TRUE(obj.perform(src, dst, static_cast<t_int>(BLOCK), static_cast<int>(nchans)));
        for (std::size_t c = 0; c < nchans; ++c) {
            SCOPED_TRACE("block " + std::to_string(b) + ", channel " + std::to_string(c + 1));
            std::vector<t_sample> want(BLOCK, 0.0f);
            if (models[c].block)
                models[c].block(in.data() + c * BLOCK, want.data(), BLOCK);
            const std::vector<t_sample> got(dst + c * BLOCK, dst + (c + 1) * BLOCK);
            ASSERT_EQ(signals::first_difference(got, want), -1);
        }
    }
}

// getbytes blocks an object holds for its channels beyond the first: one
// table and the lines of each of them.
std::size_t extra_blocks(int nchans, int lines)
{
    return nchans > 1 ? 1 + static_cast<std::size_t>(nchans - 1) * static_cast<std::size_t>(lines)
                      : 0;
}

TEST(Multichannel, ClassesTakeMultichannelSignalsFromPd054On)
{
    struct Version {
        host::PdVersion v;
        bool multichannel;
    };
    for (const Version& v :
         {Version{{0, 51, 4}, false}, Version{{0, 53, 1}, false}, Version{{0, 54, 0}, true},
          Version{{0, 55, 2}, true}, Version{{0, 56, 5}, true}, Version{{1, 0, 0}, true}}) {
        SCOPED_TRACE(std::to_string(v.v.major) + "." + std::to_string(v.v.minor));
        host::load_library(v.v);
        ASSERT_EQ(host::classes().size(), 4u);
        for (const auto& c : host::classes()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.flags, v.multichannel ? quillmoss::MULTICHANNEL_CLASS_FLAG : 0);
        }
    }
}

TEST(Multichannel, InAnOlderPdOneChannelRunsOnTheOutputPdAllocated)
{
    // The host refuses a "dsp" call that asks an older Pd for
    // signal_setmultiout, and offers such a Pd's classes no bundle. Its
    // signals are laid out as an older Pd's, whose reference count lies
    // where a later Pd keeps the channel count: the object must not read a
    // count there. It holds only its own lines and writes nothing beyond
    // the one channel (the vectors have room, so that an object that did
    // is seen doing it).
    host::load_library(host::PD_0_53);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const host::Live before = host::live();
        {
            Subject s(c, 1);
            const auto in = signals::noise(4 * BLOCK);
            std::vector<t_sample> out(4 * BLOCK, -1.0f);
            ASSERT_TRUE(s.obj->perform(in.data(), out.data(), BLOCK));
            ASSERT_TRUE(
                std::all_of(out.begin() + BLOCK, out.end(), [](t_sample v) { return v == -1; }));
            ASSERT_EQ(host::live().blocks, before.blocks + static_cast<std::size_t>(c.lines));
            std::vector<t_sample> want(BLOCK);
            s.models[0].block(in.data(), want.data(), BLOCK);
            EXPECT_EQ(signals::first_difference({out.begin(), out.begin() + BLOCK}, want), -1);
            run(*s.obj, s.models, 6);
            std::vector<t_sample> v(3 * BLOCK);
            EXPECT_FALSE(s.obj->perform(v.data(), v.data(), BLOCK, 3));
        }
        EXPECT_EQ(host::live(), before);
        EXPECT_TRUE(host::errors().empty());
    }
}

TEST(Multichannel, EachChannelIsAnObjectOfItsOwnFedThatChannel)
{
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        for (int nchans = 1; nchans <= 8; ++nchans) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(nchans) + " channels");
            const host::Live before = host::live();
            {
                Subject s(c, nchans);
                run(*s.obj, s.models, 30);
                EXPECT_EQ(host::live().blocks, before.blocks + static_cast<std::size_t>(c.lines) +
                                                   extra_blocks(nchans, c.lines));
                // The float inlets are shared by every channel.
                s.send(c.change.first, c.change.second);
                run(*s.obj, s.models, 30);
            }
            EXPECT_EQ(host::live(), before);
            EXPECT_TRUE(host::errors().empty());
        }
    }
}

TEST(Multichannel, ChannelsThatRemainKeepTheirLinesWhenTheCountChanges)
{
    // 3, then 5, then 2, then 3 channels at successive DSP builds: the
    // channels that remain go on where they were; new ones start silent,
    // and so does channel 3 when it comes back, its lines having been
    // released when the count fell to 2.
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const host::Live before = host::live();
        {
            Subject s(c, 0);
            for (int nchans : {3, 5, 2, 3, 1, 4}) {
                SCOPED_TRACE(std::to_string(nchans) + " channels");
                s.models.resize(static_cast<std::size_t>(nchans));
                for (Model& m : s.models)
                    if (!m.block)
                        m = fresh(c);
                run(*s.obj, s.models, 25);
                EXPECT_EQ(host::live().blocks, before.blocks + static_cast<std::size_t>(c.lines) +
                                                   extra_blocks(nchans, c.lines));
            }
        }
        EXPECT_EQ(host::live(), before);
    }
}

TEST(Multichannel, ClearSilencesEveryChannel)
{
    // After "clear" every line of every channel is silent over its whole
    // buffer (after long enough for schroeder~'s longest line to have been
    // written all over), and each channel goes on as its model does after
    // "clear": the same indices and parameters, which shows once the delay
    // time changes.
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Subject s(c, 5);
        run(*s.obj, s.models, 40);
        ASSERT_TRUE(s.obj->send("clear"));
        for (Model& m : s.models)
            m.clear();
        EXPECT_EQ(object_lines::lines_of(*s.obj).size(), static_cast<std::size_t>(5 * c.lines));
        EXPECT_TRUE(object_lines::every_slot(*s.obj, [](t_sample v) { return v == 0; }));
        run(*s.obj, s.models, 10);
        if (c.new_delay.first)
            s.send(c.new_delay.first, c.new_delay.second);
        run(*s.obj, s.models, 30);
    }
}

TEST(Multichannel, AChannelWithoutMemoryPutsOutZerosAndTheOthersGoOn)
{
    // Growing from one channel to four asks getbytes for a table, then for
    // the lines of channels 2, 3 and 4 in turn. Let each of those requests
    // be the first to fail: the channels that got their lines run, the rest
    // put out zeros, the object says so on the console, and at the first
    // DSP build with memory again the silent channels start afresh.
    host::load_library(host::PD_0_55);
    const int nchans = 4;
    for (const Case& c : cases()) {
        const int requests = 1 + (nchans - 1) * c.lines;
        for (int ok = 0; ok < requests; ++ok) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ok) + " requests met");
            const host::Live before = host::live();
            {
                Subject s(c, 1);
                run(*s.obj, s.models, 3);
                host::clear_errors();
                // Channel k (from 2) has its lines when the table and the
                // lines of channels 2 to k were obtained.
                for (int k = 2; k <= nchans; ++k)
                    s.models.push_back(ok >= 1 + (k - 1) * c.lines ? fresh(c) : Model{});
                // Each DSP build tries again, once: after the first request
                // that fails it asks for nothing more, so Pd reports one
                // failed getbytes a build, and the object one line, with the
                // number of channels that stay silent.
                host::fail_getbytes_after(ok);
                run(*s.obj, s.models, 3);
                EXPECT_EQ(host::getbytes_failures(), 3u);
                host::fail_getbytes_after(-1);
                std::size_t silent = 0;
                for (const Model& m : s.models)
                    silent += !m.block;
                const std::string count =
                    std::to_string(silent) + " of its " + std::to_string(nchans) + " channels";
                ASSERT_EQ(host::errors().size(), 3u);
                for (const host::ErrorPost& e : host::errors()) {
                    EXPECT_EQ(e.object, s.obj->record<void>());
                    EXPECT_NE(e.text.find(c.name), std::string::npos) << e.text;
                    EXPECT_NE(e.text.find(count), std::string::npos) << e.text;
                    EXPECT_NE(e.text.find("a later DSP restart tries again"), std::string::npos)
                        << e.text;
                }
                host::clear_errors();
                for (Model& m : s.models)
                    if (!m.block)
                        m = fresh(c);
                run(*s.obj, s.models, 10);
                EXPECT_TRUE(host::errors().empty());
            }
            EXPECT_EQ(host::live(), before);
        }
    }
}

TEST(Multichannel, AfterATableThatCouldNotGrowClearAndDeletionStayInsideIt)
{
    // Two channels, then a DSP build for four without memory: the table
    // keeps its one entry while the chain has three channels beyond the
    // first. "clear" and the free routine must go only as far as the
    // table, and leave nothing held.
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const host::Live before = host::live();
        {
            Subject s(c, 2);
            run(*s.obj, s.models, 3);
            s.models.push_back(Model{});
            s.models.push_back(Model{});
            host::fail_getbytes_after(0);
            run(*s.obj, s.models, 1);
            host::fail_getbytes_after(-1);
            ASSERT_EQ(host::errors().size(), 1u);
            EXPECT_NE(host::errors()[0].text.find("2 of its 4 channels"), std::string::npos)
                << host::errors()[0].text;
            host::clear_errors();
            ASSERT_TRUE(s.obj->send("clear"));
            EXPECT_TRUE(object_lines::every_slot(*s.obj, [](t_sample v) { return v == 0; }));
            EXPECT_EQ(host::live().blocks,
                      before.blocks + static_cast<std::size_t>(c.lines) + extra_blocks(2, c.lines));
        }
        EXPECT_EQ(host::live(), before);
    }
}

TEST(Multichannel, AChannelDroppedWhileMemoryFailsIsReleasedAndComesBackSilent)
{
    // From three channels to two at a DSP build whose every request fails:
    // the table cannot shrink, yet channel 3's lines are given back. When
    // channel 3 returns, at a build with memory, it starts silent.
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const host::Live before = host::live();
        {
            Subject s(c, 3);
            run(*s.obj, s.models, 20);
            s.models.pop_back();
            host::fail_getbytes_after(0);
            run(*s.obj, s.models, 2);
            host::fail_getbytes_after(-1);
            EXPECT_TRUE(host::errors().empty());
            EXPECT_EQ(host::live().blocks, before.blocks + static_cast<std::size_t>(c.lines) + 1 +
                                               static_cast<std::size_t>(c.lines));
            s.models.push_back(fresh(c));
            run(*s.obj, s.models, 20);
        }
        EXPECT_EQ(host::live(), before);
    }
}

TEST(Multichannel, ASignalOfNoChannelsGivesNoneAndHoldsNoLinesForIt)
{
    // An external may hand on a signal of no channels, whose vectors hold no
    // sample: a one-sample block here, as Pd allocates for one, so that an
    // object that read or wrote a sample there is caught. From 3 channels to
    // none, back to 3 and to none again: with none the object adds no
    // perform routine, gives its output no channels and holds no lines but
    // its own, and the vectors stay untouched. Its own lines keep what they
    // hold, as over any DSP restart: channel 1 goes on as its model, and
    // channels 2 and 3 start silent when they come back.
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const host::Live before = host::live();
        {
            Subject s(c, 3);
            run(*s.obj, s.models, 25);
            for (int round = 0; round < 2; ++round) {
                t_sample in = 0.5f, out = -1.0f;
                EXPECT_TRUE(s.obj->perform(&in, &out, BLOCK, 0));
                EXPECT_EQ(in, 0.5f);
                EXPECT_EQ(out, -1.0f);
                EXPECT_EQ(host::live().blocks, before.blocks + static_cast<std::size_t>(c.lines));
                s.models.resize(1);
                s.models.push_back(fresh(c));
                s.models.push_back(fresh(c));
                run(*s.obj, s.models, 25);
            }
            // The same in place, on one vector.
            t_sample shared = 0.25f;
            EXPECT_TRUE(s.obj->perform(&shared, &shared, BLOCK, 0));
            EXPECT_EQ(shared, 0.25f);
        }
        EXPECT_EQ(host::live(), before);
        EXPECT_TRUE(host::errors().empty());
    }
}

TEST(Multichannel, AfterATableThatCouldNotGrowABuildWithoutMemoryAsksOnce)
{
    // 1 channel, then 3 with memory for the table and one channel's lines
    // only, then 5 with none at all: the last build finds it cannot grow the
    // table and asks for nothing more, not even for the lines of channel 3
    // that the table has room for. Pd says "out of memory" once.
    host::load_library(host::PD_0_55);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Subject s(c, 1);
        run(*s.obj, s.models, 2);
        s.models.push_back(fresh(c));
        s.models.push_back(Model{});
        host::fail_getbytes_after(1 + c.lines);
        run(*s.obj, s.models, 1);
        EXPECT_EQ(host::getbytes_failures(), 1u);
        s.models.push_back(Model{});
        s.models.push_back(Model{});
        host::fail_getbytes_after(0);
        run(*s.obj, s.models, 1);
        EXPECT_EQ(host::getbytes_failures(), 1u);
        host::fail_getbytes_after(-1);
        host::clear_errors();
    }
}

TEST(Multichannel, AChannelCountBeyondWhatMemoryCanAddressIsOutOfMemory)
{
    // The largest count a signal can claim. Where a size_t cannot hold the
    // table's size (a 32-bit system) the build asks for nothing; elsewhere
    // it asks and the host has no memory. Either way no channel beyond the
    // first gets lines, the object says so, and nothing is held for them.
    host::load_library(host::PD_0_55);
    constexpr int most = std::numeric_limits<int>::max();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        host::Object obj(c.name, c.arg);
        const host::Live before = host::live();
        t_sample in = 0, out = 0;
        host::fail_getbytes_after(0);
        const host::Object::Perform p = obj.dsp(&in, &out, 1, most);
        const std::size_t failures = host::getbytes_failures();
        host::fail_getbytes_after(-1);
        EXPECT_NE(p.routine, nullptr);
        EXPECT_EQ(failures, sizeof(std::size_t) < 8 ? 0u : 1u);
        EXPECT_EQ(host::live(), before);
        ASSERT_EQ(host::errors().size(), 1u);
        EXPECT_NE(host::errors()[0].text.find(std::to_string(most - 1) + " of its " +
                                              std::to_string(most) + " channels"),
                  std::string::npos)
            << host::errors()[0].text;
        host::clear_errors();
    }
}

} // namespace
