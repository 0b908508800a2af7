// The Mach-O loader and what the bundle asks of macOS: the loader maps the
// slice for this processor and finds only what the bundle exports; it
// stops with the reason at what it does not support, shown on copies of
// the bundle with one thing changed; and the x86_64 slice asks macOS once
// which vector instructions it may use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "macho_loader.hpp"
#include "pd_host.hpp"

// The bundle the program loads (macho_setup.cpp).
const char* bundle_path();

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bundle()
{
    std::string error;
    Bytes f = macho::read_file(bundle_path(), error);
    EXPECT_FALSE(f.empty()) << error;
    return f;
}

std::uint32_t get32(const Bytes& f, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, f.data() + at, sizeof v);
    return v;
}

void put32(Bytes& f, std::size_t at, std::uint32_t v) { std::memcpy(f.data() + at, &v, sizeof v); }

#if defined(__x86_64__)
constexpr std::uint32_t OWN_CPU = 0x01000007;
#else
constexpr std::uint32_t OWN_CPU = 0x0100000c;
#endif

// The fat header's entry for this processor's slice (its fields are
// big-endian): where it is in the file.
std::size_t own_entry(const Bytes& f)
{
    const std::uint32_t count = __builtin_bswap32(get32(f, 4));
    for (std::uint32_t i = 0; i < count; ++i)
        if (__builtin_bswap32(get32(f, 8 + 20 * i)) == OWN_CPU)
            return 8 + 20 * i;
    ADD_FAILURE() << "no slice for this processor";
    return 0;
}

std::size_t own_slice(const Bytes& f) { return __builtin_bswap32(get32(f, own_entry(f) + 8)); }

// Where the slice's first load command of this kind starts.
std::size_t load_command(const Bytes& f, std::uint32_t cmd)
{
    const std::size_t slice = own_slice(f);
    const std::uint32_t ncmds = get32(f, slice + 16);
    std::size_t at = slice + 32;
    for (std::uint32_t i = 0; i < ncmds; ++i, at += get32(f, at + 4))
        if (get32(f, at) == cmd)
            return at;
    ADD_FAILURE() << "no load command " << cmd;
    return 0;
}

constexpr std::uint32_t LC_UUID = 0x1b;
constexpr std::uint32_t LC_DYLD_INFO_ONLY = 0x80000022;
constexpr std::uint32_t LC_DYLD_CHAINED_FIXUPS = 0x80000034;

// Renames an imported name where the bind opcodes give it (after the
// opcode that sets the name, 0x40), and nowhere else.
void rename_import(Bytes& f, const std::string& from, const std::string& to)
{
    ASSERT_EQ(from.size(), to.size());
    std::string pattern = "\x40" + from;
    pattern.push_back('\0');
    const std::size_t slice = own_slice(f);
    int renamed = 0;
    for (std::size_t at = slice; at + pattern.size() <= f.size(); ++at)
        if (std::memcmp(f.data() + at, pattern.data(), pattern.size()) == 0) {
            std::memcpy(f.data() + at + 1, to.data(), to.size());
            ++renamed;
        }
    ASSERT_GT(renamed, 0) << from << " is not bound by name";
}

TEST(MachOLoader, LoadsThisProcessorsSliceAndFindsOnlyItsEntryPoint)
{
    macho::Image image;
    std::string error;
    ASSERT_TRUE(macho::load(bundle(), image, error)) << error;
    EXPECT_NE(image.symbol("_Quillmoss_setup"), nullptr);
    EXPECT_EQ(image.symbol("_Quillmoss_setu"), nullptr);
    EXPECT_EQ(image.symbol("_Quillmoss_setup_"), nullptr);
    EXPECT_EQ(image.symbol("Quillmoss_setup"), nullptr);
    EXPECT_EQ(image.symbol(""), nullptr);
    EXPECT_EQ(image.dylibs, "/usr/lib/libSystem.B.dylib\n");
    std::uint32_t cputype;
    std::memcpy(&cputype, image.header + 4, sizeof cputype);
    EXPECT_EQ(cputype, OWN_CPU);
}

struct Refusal {
    const char* what;
    std::function<void(Bytes&)> change;
    const char* says;
};

TEST(MachOLoader, StopsWithTheReasonAtWhatItDoesNotSupport)
{
    const Refusal refusals[] = {
        {"chained fixups",
         [](Bytes& f) { put32(f, load_command(f, LC_DYLD_INFO_ONLY), LC_DYLD_CHAINED_FIXUPS); },
         "the bundle's fixups are chained (LC_DYLD_CHAINED_FIXUPS)"},
        {"weak binds",
         [](Bytes& f) {
             // The weak bind table made to hold what the bind table holds.
             const std::size_t info = load_command(f, LC_DYLD_INFO_ONLY);
             put32(f, info + 24, get32(f, info + 16));
             put32(f, info + 28, get32(f, info + 20));
         },
         "the bundle has weak binds"},
        {"a Pd function the host does not define",
         [](Bytes& f) { rename_import(f, "_post", "_pozt"); },
         "the bundle imports _pozt, which the test host does not define"},
        {"a libSystem function without a stand-in",
         [](Bytes& f) { rename_import(f, "_memcpy", "_memcpz"); },
         "the bundle imports _memcpz from libSystem, which the test host has no stand-in for"},
        {"no slice for this processor", [](Bytes& f) { put32(f, own_entry(f), 0x12000000); },
         "the fat file has no slice for this processor"},
        {"a dynamic library, not a bundle", [](Bytes& f) { put32(f, own_slice(f) + 12, 6); },
         "file type 6, not a bundle (MH_BUNDLE)"},
        {"a load command that must be understood",
         [](Bytes& f) { put32(f, load_command(f, LC_UUID), LC_UUID | 0x80000000u); },
         "load command 0x8000001b must be understood to load the bundle"},
    };
    const Bytes original = bundle();
    for (const Refusal& r : refusals) {
        Bytes f = original;
        r.change(f);
        macho::Image image;
        std::string error;
        EXPECT_FALSE(macho::load(f, image, error)) << r.what;
        EXPECT_NE(error.find(r.says), std::string::npos) << r.what << ": " << error;
    }
}

// Asked of the bundle's first perform routine, and only then: the library
// runs no code of its own when it is loaded.
TEST(MachOSlice, AsksMacOsOnceWhichVectorInstructionsItMayUse)
{
    const std::size_t asked_before = macho::sysctl_questions().size();
    host::load_library();
    EXPECT_EQ(macho::sysctl_questions().size(), asked_before);
    host::Object obj("comb~");
    std::vector<t_sample> in(64, 0.5f), out(64);
    ASSERT_TRUE(obj.perform(in.data(), out.data(), 64));
    ASSERT_TRUE(obj.perform(in.data(), out.data(), 64));
    const std::vector<std::string>& asked = macho::sysctl_questions();
    for (const std::string& q : asked)
        std::printf("the bundle asked: %s\n", q.c_str());
#if defined(__x86_64__)
    // What macOS answers on this processor, as the compiler's runtime reads
    // its CPUID, unless the test stands in for a Mac with less.
    const char* as = std::getenv("QUILLMOSS_MACOS_CPU");
    const std::string mac = as ? as : "native";
    const bool avx2 = __builtin_cpu_supports("avx2") && mac != "baseline";
    const auto avx512 = [&](bool has) { return has && mac == "native"; };
    const std::vector<std::string> expected = {
        "hw.optional.avx2_0=" + std::to_string(avx2),
        "hw.optional.avx512f=" + std::to_string(avx512(__builtin_cpu_supports("avx512f"))),
        "hw.optional.avx512dq=" + std::to_string(avx512(__builtin_cpu_supports("avx512dq"))),
        "hw.optional.avx512bw=" + std::to_string(avx512(__builtin_cpu_supports("avx512bw"))),
        "hw.optional.avx512vl=" + std::to_string(avx512(__builtin_cpu_supports("avx512vl")))};
    EXPECT_EQ(asked, expected);
#else
    // The arm64 slice has one variant and asks nothing.
    EXPECT_TRUE(asked.empty());
#endif
}

} // namespace
