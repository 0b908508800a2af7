// Loading the library: the banner, the classes and how each is registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "pd_host.hpp"
#include "signals.hpp"

namespace {

TEST(Setup, PostsTheBannerThenACreditLine)
{
    host::load_library();
    const auto& lines = host::posts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\nQuillmoss Library                           ");
    EXPECT_EQ(lines[0].size(), 45u);
    EXPECT_EQ(lines[1],
              "Quillmoss " QUILLMOSS_PROJECT_VERSION ": comb~ delay~ allpass~ schroeder~");
    EXPECT_EQ(lines[1].find('%'), std::string::npos);
}

TEST(Setup, RegistersTheClassesInOrder)
{
    host::load_library();
    const auto& cls = host::classes();
    ASSERT_EQ(cls.size(), 4u);
    EXPECT_EQ(cls[0].name, "comb~");
    EXPECT_EQ(cls[1].name, "delay~");
    EXPECT_EQ(cls[2].name, "allpass~");
    EXPECT_EQ(cls[3].name, "schroeder~");
}

TEST(Setup, EveryClassTakesOneOptionalFloatRefusesDspMessagesAndHasClear)
{
    host::load_library();
    for (const auto& c : host::classes()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.flags, 0);
        EXPECT_EQ(c.arg_types, std::vector<int>{A_DEFFLOAT});
        ASSERT_NE(c.dsp, nullptr);
        // A_CANT: a "dsp" typed into a patch never reaches the method.
        EXPECT_EQ(c.dsp_arg_types, std::vector<int>{A_CANT});
        EXPECT_GT(c.signalin_onset, 0);
        EXPECT_LT(static_cast<std::size_t>(c.signalin_onset), c.size);
        EXPECT_NE(c.free_routine, nullptr);
        // "clear", without arguments, is the one other message.
        ASSERT_EQ(c.methods.size(), 1u);
        EXPECT_EQ(c.methods[0].selector, "clear");
        EXPECT_NE(c.methods[0].fn, nullptr);
        EXPECT_EQ(c.methods[0].arg_types, std::vector<int>{});
    }
}

TEST(Setup, CombAndAllpassShareOneFreeRoutine)
{
    host::load_library();
    EXPECT_EQ(host::find_class("comb~")->free_routine, host::find_class("allpass~")->free_routine);
}

struct Shape {
    const char* name;
    std::size_t float_inlets;
};

TEST(Setup, EachObjectHasItsInletsAndOneSignalOutlet)
{
    for (const Shape& s :
         {Shape{"comb~", 2}, Shape{"delay~", 1}, Shape{"allpass~", 2}, Shape{"schroeder~", 1}}) {
        SCOPED_TRACE(s.name);
        host::Object obj(s.name);
        ASSERT_TRUE(obj.created());
        EXPECT_EQ(obj.float_inlets(), s.float_inlets);
        EXPECT_EQ(obj.signal_outlets(), 1u);
    }
}

TEST(Setup, FailedBufferAllocationGivesNoObjectAndLeaksNothing)
{
    // schroeder~ takes six buffers: fail each one in turn. The constructor
    // asks for nothing after the request that failed, so Pd prints "out of
    // memory" once for the object, as for the others.
    struct Case {
        const char* name;
        int buffers;
    };
    for (const Case& c :
         {Case{"comb~", 1}, Case{"delay~", 1}, Case{"allpass~", 1}, Case{"schroeder~", 6}}) {
        for (int ok = 0; ok < c.buffers; ++ok) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(ok));
            // Not only the buffers: the record and its inlets and outlet go
            // back to the host too.
            const host::Live before = host::live();
            host::fail_getbytes_after(ok);
            {
                host::Object obj(c.name);
                EXPECT_FALSE(obj.created());
            }
            EXPECT_EQ(host::getbytes_failures(), 1u);
            host::fail_getbytes_after(-1);
            EXPECT_EQ(host::live(), before);
        }
    }
}

TEST(Setup, DeletingAnObjectGivesBackEveryBuffer)
{
    for (const char* name : {"comb~", "delay~", "allpass~", "schroeder~"}) {
        SCOPED_TRACE(name);
        const host::Live before = host::live();
        {
            host::Object obj(name);
            ASSERT_TRUE(obj.created());
            EXPECT_GT(host::live_bytes(), before.bytes);
            EXPECT_EQ(host::live().records, before.records + 1);
        }
        EXPECT_EQ(host::live(), before);
    }
}

TEST(Setup, PerformWithNoSamplesReturnsPastItsArguments)
{
    for (const char* name : {"comb~", "delay~", "allpass~", "schroeder~"}) {
        SCOPED_TRACE(name);
        host::Object obj(name);
        t_sample v = 5;
        for (t_int n : {t_int{0}, t_int{-1}, t_int{-64}}) {
            EXPECT_TRUE(obj.perform(&v, &v, n));
            EXPECT_EQ(v, 5);
        }
    }
}

struct Alias {
    const char* alias;
    const char* class_name;
    t_float arg;
    std::size_t impulse_at; // where a unit impulse first comes out
};

TEST(Setup, NamespacedNamesCreateTheSameClassesWithTheirArgument)
{
    // delay~ 10 is the one whose argument matters: its impulse returns at
    // 439 only when the alias passes the creation argument on.
    for (const Alias& a :
         {Alias{"Quillmoss/comb~", "comb~", 0, 43}, Alias{"Quillmoss/delay~", "delay~", 10, 439},
          Alias{"Quillmoss/allpass~", "allpass~", 0, 0},
          Alias{"Quillmoss/schroeder~", "schroeder~", 3, 1308}}) {
        SCOPED_TRACE(a.alias);
        host::load_library();
        const std::vector<int>* types = host::creator_arg_types(a.alias);
        ASSERT_NE(types, nullptr);
        EXPECT_EQ(*types, std::vector<int>{A_DEFFLOAT});

        host::Object by_alias(a.alias, a.arg);
        host::Object by_name(a.class_name, a.arg);
        ASSERT_TRUE(by_alias.created());
        ASSERT_EQ(by_alias.object_class(), host::find_class(a.class_name));

        const auto in = signals::impulse(4096);
        const auto got = by_alias.run(in, 64);
        const auto want = by_name.run(in, 64);
        EXPECT_EQ(got, want);
        const auto first = std::find_if(got.begin(), got.end(), [](t_sample s) { return s != 0; });
        EXPECT_EQ(static_cast<std::size_t>(first - got.begin()), a.impulse_at);
    }
}

TEST(Setup, NamespacedNamesAddNoClasses)
{
    // The aliases are creators only: Pd still sees four classes, under
    // their plain names, and no plain name is taken over by a creator.
    host::load_library();
    EXPECT_EQ(host::classes().size(), 4u);
    for (const char* name : {"comb~", "delay~", "allpass~", "schroeder~"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(host::creator_arg_types(name), nullptr);
        EXPECT_EQ(host::find_class(std::string("Quillmoss/") + name), nullptr);
    }
}

} // namespace
