// The test host's Mach-O loader (see macho_loader.hpp) and its stand-ins for
// what a macOS bundle takes from libSystem. The layouts below are those of
// Apple's Mach-O file format, as far as the loader reads them.
#include "macho_loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <dlfcn.h>
#include <sys/mman.h>

#include <m_pd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#if defined(__aarch64__)
// Apple's arm64 calls pass every variadic argument in an 8-byte slot on the
// stack, where this system's calls pass them in registers as the named
// ones. So the bundle reaches Pd's variadic functions through stubs that
// hand the address of the first slot to a handler as one more named
// argument (C cannot take that address itself: reading the slots through a
// parameter's address is undefined, and optimizers act on it).
#define QUILLMOSS_VARIADIC_STUB(name, reg)                                                         \
    ".globl " #name "\n"                                                                           \
    ".type " #name ", %function\n" #name ":\n"                                                     \
    "  mov " #reg ", sp\n"                                                                         \
    "  b " #name "_slots\n"
// Each stub names the register that follows its handler's named arguments: post names one (x0), so
// the slots' address goes in x1; class_new names six (x0 to x5), so it goes in x6. A handler that
// gains or loses a named argument needs its register changed here too. The plain branch leaves sp
// and the link register alone, so the slots stay where the bundle put them and the handler returns
// straight to the bundle.
__asm__(".text\n"
        ".p2align 2\n"                                             //
        QUILLMOSS_VARIADIC_STUB(macho_darwin_post, x1)             //
        QUILLMOSS_VARIADIC_STUB(macho_darwin_pd_error, x2)         //
        QUILLMOSS_VARIADIC_STUB(macho_darwin_class_new, x6)        //
        QUILLMOSS_VARIADIC_STUB(macho_darwin_class_addcreator, x3) //
        QUILLMOSS_VARIADIC_STUB(macho_darwin_class_addmethod, x4)  //
        QUILLMOSS_VARIADIC_STUB(macho_darwin_dsp_add, x2));

using macho_slots = const std::uint64_t*;

extern "C" {
// The stubs, as the bundle calls them.
void macho_darwin_post();
void macho_darwin_pd_error();
void macho_darwin_class_new();
void macho_darwin_class_addcreator();
void macho_darwin_class_addmethod();
void macho_darwin_dsp_add();
// The handlers the stubs go on to, each with the slots after its named
// arguments.
void macho_darwin_post_slots(const char* fmt, macho_slots slots);
void macho_darwin_pd_error_slots(const void* object, const char* fmt, macho_slots slots);
t_class* macho_darwin_class_new_slots(t_symbol* name, t_newmethod newmethod, t_method freemethod,
                                      size_t size, int flags, t_atomtype arg1, macho_slots slots);
void macho_darwin_class_addcreator_slots(t_newmethod newmethod, t_symbol* s, t_atomtype arg1,
                                         macho_slots slots);
void macho_darwin_class_addmethod_slots(t_class* c, t_method fn, t_symbol* sel, t_atomtype arg1,
                                        macho_slots slots);
void macho_darwin_dsp_add_slots(t_perfroutine f, int n, macho_slots slots);
}

namespace {

// AAPCS64's va_list, with no register argument left: every argument comes
// from the stack, in 8-byte slots, which is where Apple's caller put them.
struct Aapcs64VaList {
    // The next stack argument. va_arg goes to the register save areas only while the matching
    // offset is negative, so offsets of 0 send it here and the two null tops are never used.
    void* stack;
    void* gr_top;
    void* vr_top;
    int gr_offs;
    int vr_offs;
};
// format_slots copies these bytes over a va_list, which works only where va_list is this structure
// and not, say, a plain pointer.
static_assert(sizeof(va_list) == sizeof(Aapcs64VaList));

// Formats the bundle's arguments with the host's vsnprintf by handing it a va_list that starts at
// the first slot. Text beyond 1023 characters is cut off.
std::string format_slots(const char* fmt, macho_slots slots)
{
    const Aapcs64VaList l{const_cast<std::uint64_t*>(slots), nullptr, nullptr, 0, 0};
    va_list ap;
    std::memcpy(&ap, &l, sizeof ap);
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    return line;
}

// Pd takes at most this many argument types after the first.
constexpr int MAX_TYPES = 6;

// The argument types after the first, up to and without the closing 0.
void read_types(t_atomtype first, macho_slots slots, t_atomtype (&types)[MAX_TYPES])
{
    // With A_NULL as the named type the list is already closed and the caller passed no slots, so
    // reading one would take whatever else lies on its stack.
    if (first == A_NULL)
        return;
    for (int i = 0;; ++i) {
        // An int argument fills only the low half of its 8-byte slot, so the upper half is dropped
        // before the comparison with A_NULL.
        const auto t = static_cast<t_atomtype>(static_cast<int>(slots[i]));
        if (t == A_NULL)
            return;
        // Tested after the closing 0, so six types and their 0 pass (the 0 is found at i == 6),
        // while a seventh type stops here before it is written past the array.
        if (i == MAX_TYPES) {
            std::fprintf(stderr, "Mach-O loader: more argument types than Pd takes\n");
            std::abort();
        }
        types[i] = t;
    }
}

} // namespace

void macho_darwin_post_slots(const char* fmt, macho_slots slots)
{
    // The finished text goes through "%s" so that a percent sign in it is not taken for another
    // conversion.
    post("%s", format_slots(fmt, slots).c_str());
}

void macho_darwin_pd_error_slots(const void* object, const char* fmt, macho_slots slots)
{
    pd_error(object, "%s", format_slots(fmt, slots).c_str());
}

t_class* macho_darwin_class_new_slots(t_symbol* name, t_newmethod newmethod, t_method freemethod,
                                      size_t size, int flags, t_atomtype arg1, macho_slots slots)
{
    // Starting from zeros lets one fixed call serve any number of types, since Pd stops at the
    // first A_NULL. For A_FLOAT, A_SYMBOL, 0 the call passes A_FLOAT as arg1, A_SYMBOL as t[0] and
    // A_NULL from t[1] on.
    t_atomtype t[MAX_TYPES] = {};
    read_types(arg1, slots, t);
    return class_new(name, newmethod, freemethod, size, flags, arg1, t[0], t[1], t[2], t[3], t[4],
                     t[5], A_NULL);
}

void macho_darwin_class_addcreator_slots(t_newmethod newmethod, t_symbol* s, t_atomtype arg1,
                                         macho_slots slots)
{
    t_atomtype t[MAX_TYPES] = {};
    read_types(arg1, slots, t);
    class_addcreator(newmethod, s, arg1, t[0], t[1], t[2], t[3], t[4], t[5], A_NULL);
}

void macho_darwin_class_addmethod_slots(t_class* c, t_method fn, t_symbol* sel, t_atomtype arg1,
                                        macho_slots slots)
{
    t_atomtype t[MAX_TYPES] = {};
    read_types(arg1, slots, t);
    class_addmethod(c, fn, sel, arg1, t[0], t[1], t[2], t[3], t[4], t[5], A_NULL);
}

void macho_darwin_dsp_add_slots(t_perfroutine f, int n, macho_slots slots)
{
    constexpr int MAX_ARGS = 8;
    if (n < 0 || n > MAX_ARGS) {
        std::fprintf(stderr, "Mach-O loader: dsp_add with %d arguments\n", n);
        std::abort();
    }
    // Here n, not a closing 0, gives the number of arguments. With n = 3, 24 bytes are copied and
    // a[3] to a[7] stay 0; dsp_add is still told 3, so the padding is not taken as arguments.
    t_int a[MAX_ARGS] = {};
    std::memcpy(a, slots, sizeof(t_int) * static_cast<std::size_t>(n));
    dsp_add(f, n, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}
#endif

namespace macho {
namespace {

// ---- The file format ----

// A fat file: a big-endian header, then one entry for each slice.
constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
struct FatArch {
    std::uint32_t cputype, cpusubtype, offset, size, align;
};
// The format's structures are copied straight out of the file's bytes, so padding added by the
// compiler would shift the fields after it. This and the size checks below guard against that.
static_assert(sizeof(FatArch) == 20);

// A slice: its header, then its load commands.
constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t CPU_TYPE_X86_64 = 0x01000007;
constexpr std::uint32_t CPU_TYPE_ARM64 = 0x0100000c;
constexpr std::uint32_t MH_BUNDLE = 8;
struct MachHeader64 {
    std::uint32_t magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags, reserved;
};
static_assert(sizeof(MachHeader64) == 32);

// Load commands. One with LC_REQ_DYLD set must be understood by whatever
// loads the file; any other may be passed over.
constexpr std::uint32_t LC_REQ_DYLD = 0x80000000;
constexpr std::uint32_t LC_SYMTAB = 0x2;
constexpr std::uint32_t LC_DYSYMTAB = 0xb;
constexpr std::uint32_t LC_LOAD_DYLIB = 0xc;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
constexpr std::uint32_t LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD;
constexpr std::uint32_t LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD;
constexpr std::uint32_t LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD;
// The start every load command shares. parse reads this much to learn the kind, then reads the
// full structure at the same place, and steps on by cmdsize.
struct LoadCommand {
    std::uint32_t cmd, cmdsize;
};
// Its nsects Section64 records follow directly within the same command, so a segment with two
// sections needs a cmdsize of at least 72 + 2 * 80 = 232.
struct SegmentCommand64 {
    std::uint32_t cmd, cmdsize;
    // Padded with zeros, but a name of 16 characters has no terminator, so it must be read with a
    // length limit.
    char segname[16];
    std::uint64_t vmaddr, vmsize, fileoff, filesize;
    std::uint32_t maxprot, initprot, nsects, flags;
};
static_assert(sizeof(SegmentCommand64) == 72);
struct Section64 {
    char sectname[16], segname[16];
    std::uint64_t addr, size;
    std::uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2, reserved3;
};
static_assert(sizeof(Section64) == 80);
// Section types (the low byte of a section's flags).
constexpr std::uint32_t SECTION_TYPE = 0xff;
constexpr std::uint32_t S_MOD_INIT_FUNC_POINTERS = 0x9;
// parse refuses the whole range from this type to S_THREAD_LOCAL_INIT_FUNCTION_POINTERS, so the
// types between them need no names here.
constexpr std::uint32_t S_THREAD_LOCAL_REGULAR = 0x11;
constexpr std::uint32_t S_THREAD_LOCAL_INIT_FUNCTION_POINTERS = 0x15;
constexpr std::uint32_t S_INIT_FUNC_OFFSETS = 0x16;
struct DyldInfoCommand {
    std::uint32_t cmd, cmdsize, rebase_off, rebase_size, bind_off, bind_size, weak_bind_off,
        weak_bind_size, lazy_bind_off, lazy_bind_size, export_off, export_size;
};
static_assert(sizeof(DyldInfoCommand) == 48);
struct LinkeditDataCommand {
    std::uint32_t cmd, cmdsize, dataoff, datasize;
};
// name_offset counts from the start of the command, not of the file.
struct DylibCommand {
    std::uint32_t cmd, cmdsize, name_offset, timestamp, current_version, compatibility_version;
};
struct SymtabCommand {
    std::uint32_t cmd, cmdsize, symoff, nsyms, stroff, strsize;
};
// A symbol table entry; a definition in a section has N_SECT in n_type.
struct Nlist64 {
    std::uint32_t n_strx;
    std::uint8_t n_type, n_sect;
    std::uint16_t n_desc;
    std::uint64_t n_value;
};
static_assert(sizeof(Nlist64) == 16);
// N_STAB and N_TYPE are masks on n_type and N_SECT is a value under N_TYPE; that the last two are
// equal does not make them interchangeable. Any bit under N_STAB marks a debugger's entry.
constexpr std::uint8_t N_STAB = 0xe0, N_TYPE = 0x0e, N_SECT = 0x0e;
struct DysymtabCommand {
    std::uint32_t cmd, cmdsize, ilocalsym, nlocalsym, iextdefsym, nextdefsym, iundefsym, nundefsym,
        tocoff, ntoc, modtaboff, nmodtab, extrefsymoff, nextrefsyms, indirectsymoff, nindirectsyms,
        extreloff, nextrel, locreloff, nlocrel;
};
static_assert(sizeof(DysymtabCommand) == 80);

// Rebase and bind opcodes: the opcode in the high nibble, an immediate in
// the low one.
constexpr std::uint8_t OPCODE_MASK = 0xf0, IMMEDIATE_MASK = 0x0f;
constexpr std::uint8_t REBASE_DONE = 0x00, REBASE_SET_TYPE_IMM = 0x10,
                       REBASE_SET_SEGMENT_AND_OFFSET_ULEB = 0x20, REBASE_ADD_ADDR_ULEB = 0x30,
                       REBASE_ADD_ADDR_IMM_SCALED = 0x40, REBASE_DO_REBASE_IMM_TIMES = 0x50,
                       REBASE_DO_REBASE_ULEB_TIMES = 0x60, REBASE_DO_REBASE_ADD_ADDR_ULEB = 0x70,
                       REBASE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB = 0x80;
constexpr std::uint8_t BIND_DONE = 0x00, BIND_SET_DYLIB_ORDINAL_IMM = 0x10,
                       BIND_SET_DYLIB_ORDINAL_ULEB = 0x20, BIND_SET_DYLIB_SPECIAL_IMM = 0x30,
                       BIND_SET_SYMBOL_TRAILING_FLAGS_IMM = 0x40, BIND_SET_TYPE_IMM = 0x50,
                       BIND_SET_ADDEND_SLEB = 0x60, BIND_SET_SEGMENT_AND_OFFSET_ULEB = 0x70,
                       BIND_ADD_ADDR_ULEB = 0x80, BIND_DO_BIND = 0x90,
                       BIND_DO_BIND_ADD_ADDR_ULEB = 0xa0, BIND_DO_BIND_ADD_ADDR_IMM_SCALED = 0xb0,
                       BIND_DO_BIND_ULEB_TIMES_SKIPPING_ULEB = 0xc0, BIND_THREADED = 0xd0;
// The one kind of rebase and bind a 64-bit bundle's data has: a pointer.
constexpr std::uint8_t TYPE_POINTER = 1;
// A bind's library: 1 and up name the LC_LOAD_DYLIB commands in order; -2
// searches every image loaded (-undefined dynamic_lookup).
constexpr std::int64_t ORDINAL_FLAT_LOOKUP = -2;
constexpr std::uint8_t BIND_SYMBOL_FLAGS_WEAK_IMPORT = 0x1;

// The export trie: a terminal node holds flags and the symbol's offset from
// the header; only plain definitions (kind 0, no re-export, no resolver).
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_KIND_MASK = 0x3;
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_REEXPORT = 0x8;
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER = 0x10;

// The slices' segments are aligned to 16 KiB, Apple silicon's page size.
constexpr std::size_t SEGMENT_ALIGNMENT = 16384;

// Copies a structure out of the file, which need not hold it at an aligned offset. On failure out
// is left as it was, so a caller that ignores the result must have initialized it or checked the
// bounds before.
template <typename T> bool read_at(const std::vector<unsigned char>& f, std::size_t at, T& out)
{
    // The first test keeps the unsigned subtraction in the second from wrapping when at lies past
    // the end.
    if (at > f.size() || f.size() - at < sizeof out)
        return false;
    std::memcpy(&out, f.data() + at, sizeof out);
    return true;
}

// Swaps unconditionally, so it gives the host's order only on a little-endian processor.
std::uint32_t big_endian(std::uint32_t v) { return __builtin_bswap32(v); }

// Reads opcodes, LEB128 numbers and strings, and notes a read past the end.
struct Cursor {
    const unsigned char* p;
    const unsigned char* end;
    // Once set it stays set, and byte() gives 0 from then on. Callers can therefore read several
    // values in a row and test this once.
    bool overrun = false;

    bool done() const { return p >= end; }
    std::uint8_t byte()
    {
        if (p >= end) {
            overrun = true;
            return 0;
        }
        return *p++;
    }
    // Seven bits to a byte, the lowest first, with the top bit set on every byte but the last:
    // 0x90 0x01 is 0x10 + (1 << 7) = 144. Bits beyond the 64th are dropped, because shifting by 64
    // or more is undefined. A read past the end stops the loop.
    std::uint64_t uleb()
    {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t b = byte();
            if (shift < 64)
                v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80) || overrun)
                return v;
        }
    }
    // As uleb, but bit 6 of the last byte is the sign and is copied into all the bits above. The
    // single byte 0x78 has it set, so 0x78 is filled from bit 7 up and gives -8.
    std::int64_t sleb()
    {
        std::uint64_t v = 0;
        int shift = 0;
        std::uint8_t b;
        do {
            b = byte();
            if (shift < 64)
                v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            shift += 7;
        } while ((b & 0x80) && !overrun);
        if (shift < 64 && (b & 0x40))
            v |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(v);
    }
    std::string cstring()
    {
        const unsigned char* start = p;
        while (p < end && *p)
            ++p;
        // No terminator before the end: the cursor is left at the end with overrun set, and the
        // empty string returned is not a name that was read.
        if (p >= end) {
            overrun = true;
            return {};
        }
        // The increment comes after the end pointer is taken, so the string leaves out the
        // terminator while the cursor moves past it.
        return std::string(reinterpret_cast<const char*>(start),
                           reinterpret_cast<const char*>(p++));
    }
};

struct Segment {
    std::string name;
    std::uint64_t vmaddr, vmsize, fileoff, filesize;
    std::uint32_t initprot;
};

// The slice being loaded: its bytes, segments and where they are mapped.
struct Slice {
    std::vector<unsigned char> bytes;
    // In the order of the load commands, empty segments included, because the fixup opcodes name a
    // segment by its index here.
    std::vector<Segment> segments;
    // Also in file order: a bind's ordinal n means entry n - 1.
    std::vector<std::string> dylibs;
    std::vector<Section64> sections;
    DyldInfoCommand info{};
    bool have_info = false;
    LinkeditDataCommand exports_trie{};
    bool have_exports_trie = false;
    SymtabCommand symtab{};
    unsigned char* base = nullptr; // where the lowest segment is mapped
    std::uint64_t low = 0;         // the lowest segment's address in the file

    // The address of offset bytes into segment s, when 8 bytes fit there.
    unsigned char* at(std::uint64_t s, std::uint64_t offset, std::string& error) const
    {
        // The offset is compared before it is subtracted so that the difference cannot wrap. In a
        // segment of 0x4000 bytes, 0x3ff8 is the last offset accepted.
        if (s >= segments.size() || offset > segments[s].vmsize ||
            segments[s].vmsize - offset < 8) {
            error = "a fixup outside the bundle's segments (segment " + std::to_string(s) +
                    ", offset " + std::to_string(offset) + ")";
            return nullptr;
        }
        return base + (segments[s].vmaddr - low) + offset;
    }
};

// ---- What the bundle may be bound to ----

struct Entry {
    const char* name;
    void* address;
};

// Each sysctlbyname call the bundle makes adds one line, such as "hw.optional.avx2_0=1", whether
// or not the name is known. Nothing here clears the list, so it spans all bundles loaded in the
// process.
std::vector<std::string> g_sysctl_questions;
// The bundle is bound to this variable's address, and its protected functions compare their saved
// copy with it on return. Changing it while one of them is running would make that function report
// a damaged stack.
std::uintptr_t g_stack_chk_guard = 0x51756c6c6d6f7373u;

void* resolve(const std::string& name, std::int64_t ordinal, const std::vector<std::string>& dylibs,
              std::string& error);

void darwin_bzero(void* p, std::size_t n) { std::memset(p, 0, n); }

// Darwin's dlsym takes C names without their underscore, and -2 for
// RTLD_DEFAULT, the search through every image loaded: the host's names.
void* darwin_dlsym(void* handle, const char* name)
{
    if (handle != reinterpret_cast<void*>(-2)) {
        std::fprintf(stderr, "Mach-O loader: dlsym(%p, \"%s\"): only RTLD_DEFAULT is known\n",
                     handle, name);
        return nullptr;
    }
    std::string error;
    return resolve(std::string("_") + name, ORDINAL_FLAT_LOOKUP, {}, error);
}

// macOS's answers about the processor's vector instructions, as it gives
// them on this machine's processor (its CPUID, where this machine's system
// saves the registers too). QUILLMOSS_MACOS_CPU=avx2 answers as a Mac whose
// processor has AVX2 and no AVX-512, =baseline as one without AVX2, so that
// the tests run each of the bundle's variants here.
int macos_answer(const std::string& name, bool& known)
{
    known = true;
    bool avx2 = false, f = false, dq = false, bw = false, vl = false;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    // OSXSAVE must be seen first, since xgetbv is an illegal instruction where the system has not
    // enabled it.
    if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE)) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // Bits 1 and 2 are the SSE and AVX register state, and bits 5 to 7 add the AVX-512 state.
        // A value of 0x7 therefore allows AVX2 but none of the AVX-512 answers, whatever CPUID
        // says.
        const bool ymm = (lo & 0x6) == 0x6, zmm = (lo & 0xe6) == 0xe6;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            avx2 = ymm && (b & bit_AVX2);
            f = zmm && (b & bit_AVX512F);
            dq = zmm && (b & bit_AVX512DQ);
            bw = zmm && (b & bit_AVX512BW);
            vl = zmm && (b & bit_AVX512VL);
        }
    }
#endif
    const char* env = std::getenv("QUILLMOSS_MACOS_CPU");
    const std::string as = env ? env : "native";
    // Checked on every question, before the name is looked at, so a misspelt setting stops the run
    // rather than testing a variant nobody asked for.
    if (as != "native" && as != "avx2" && as != "baseline") {
        std::fprintf(stderr,
                     "Mach-O loader: QUILLMOSS_MACOS_CPU is \"%s\", not native, avx2 or "
                     "baseline\n",
                     as.c_str());
        std::abort();
    }
    // The setting can only take features away. With avx2 on a processor that lacks AVX2 the answer
    // is still 0, so the bundle is not steered to instructions that would fault.
    if (as != "native")
        f = dq = bw = vl = false;
    if (as == "baseline")
        avx2 = false;
    if (name == "hw.optional.avx2_0")
        return avx2;
    if (name == "hw.optional.avx512f")
        return f;
    if (name == "hw.optional.avx512dq")
        return dq;
    if (name == "hw.optional.avx512bw")
        return bw;
    if (name == "hw.optional.avx512vl")
        return vl;
    known = false;
    return 0;
}

// Follows sysctlbyname's conventions for a read-only int: -1 with errno on failure, and a null
// oldp to ask only for the size. oldlenp is written on success even then, so for a known name it
// must point to something.
int darwin_sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                        std::size_t /*newlen*/)
{
    bool known;
    const int value = macos_answer(name, known);
    if (!known) {
        g_sysctl_questions.push_back(std::string(name) + ": no such name");
        errno = ENOENT;
        return -1;
    }
    // Noted before the argument checks, so a question is on record even when the call goes on to
    // fail.
    g_sysctl_questions.push_back(std::string(name) + "=" + std::to_string(value));
    if (newp) {
        errno = EPERM;
        return -1;
    }
    if (oldp) {
        if (*oldlenp < sizeof value) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(oldp, &value, sizeof value);
    }
    *oldlenp = sizeof value;
    return 0;
}

void darwin_stack_chk_fail()
{
    std::fprintf(stderr,
                 "Mach-O loader: the bundle's stack protector found its stack overwritten\n");
    std::abort();
}

// The lazy binder a stub helper jumps to. Every lazy pointer is bound when
// the bundle is loaded (as RTLD_NOW would), so nothing may get here.
void darwin_dyld_stub_binder()
{
    std::fprintf(stderr, "Mach-O loader: the bundle reached dyld_stub_binder, but every lazy "
                         "pointer was bound at load\n");
    std::abort();
}

// What the bundle takes from libSystem (cmake/macos-sdk/usr/lib/libSystem.tbd).
const Entry LIBSYSTEM[] = {
    {"_memcpy", reinterpret_cast<void*>(&::memcpy)},
    {"_memmove", reinterpret_cast<void*>(&::memmove)},
    {"_memset", reinterpret_cast<void*>(&::memset)},
    {"_bzero", reinterpret_cast<void*>(&darwin_bzero)},
    {"___bzero", reinterpret_cast<void*>(&darwin_bzero)},
    {"_dlsym", reinterpret_cast<void*>(&darwin_dlsym)},
    {"_sysctlbyname", reinterpret_cast<void*>(&darwin_sysctlbyname)},
    {"___stack_chk_guard", &g_stack_chk_guard},
    {"___stack_chk_fail", reinterpret_cast<void*>(&darwin_stack_chk_fail)},
    {"dyld_stub_binder", reinterpret_cast<void*>(&darwin_dyld_stub_binder)},
};
// resolve compares this with the recorded path as a whole string, so the same library linked under
// another path is refused.
constexpr const char* LIBSYSTEM_PATH = "/usr/lib/libSystem.B.dylib";

#if defined(__aarch64__)
// Pd's variadic functions, reached through the stubs above.
const Entry VARIADIC[] = {
    {"_post", reinterpret_cast<void*>(&macho_darwin_post)},
    {"_pd_error", reinterpret_cast<void*>(&macho_darwin_pd_error)},
    {"_class_new", reinterpret_cast<void*>(&macho_darwin_class_new)},
    {"_class_addcreator", reinterpret_cast<void*>(&macho_darwin_class_addcreator)},
    {"_class_addmethod", reinterpret_cast<void*>(&macho_darwin_class_addmethod)},
    {"_dsp_add", reinterpret_cast<void*>(&macho_darwin_dsp_add)},
};
#endif

template <std::size_t N> void* find(const Entry (&table)[N], const std::string& name)
{
    for (const Entry& e : table)
        if (name == e.name)
            return e.address;
    return nullptr;
}

// A bound name's address: one of libSystem's from its stand-ins, any other
// from the host (Pd's functions, which the test program exports), dropping
// the underscore C names carry in Mach-O.
void* resolve(const std::string& name, std::int64_t ordinal, const std::vector<std::string>& dylibs,
              std::string& error)
{
    if (ordinal > 0) {
        if (static_cast<std::uint64_t>(ordinal) > dylibs.size()) {
            error = name + " is bound to library " + std::to_string(ordinal) +
                    ", which the bundle does not link";
            return nullptr;
        }
        // Ordinals start at 1: ordinal 1 is dylibs[0]. The check above keeps the index within the
        // list.
        const std::string& dylib = dylibs[static_cast<std::size_t>(ordinal - 1)];
        if (dylib != LIBSYSTEM_PATH) {
            error = name + " comes from " + dylib + ", which the test host has no stand-in for";
            return nullptr;
        }
        // A name bound to libSystem is looked for in the table alone. One that is missing there
        // fails the load instead of silently taking a host function of the same name, which might
        // behave differently from macOS's.
        if (void* p = find(LIBSYSTEM, name))
            return p;
        error = "the bundle imports " + name +
                " from libSystem, which the test host has no "
                "stand-in for";
        return nullptr;
    }
    if (ordinal != ORDINAL_FLAT_LOOKUP) {
        error = name + " is bound to the bundle itself or the program (ordinal " +
                std::to_string(ordinal) + "), which the loader does not support";
        return nullptr;
    }
    // The tables come before dlsym because the host exports many of the same names. On arm64,
    // finding Pd's own post first would bypass the stub and leave the arguments where post does
    // not look for them.
    if (void* p = find(LIBSYSTEM, name))
        return p;
#if defined(__aarch64__)
    if (void* p = find(VARIADIC, name))
        return p;
#endif
    // "_class_new" is looked up as "class_new". A name without the underscore, such as
    // dyld_stub_binder, can only come from the tables.
    if (name.size() > 1 && name[0] == '_')
        if (void* p = dlsym(RTLD_DEFAULT, name.c_str() + 1))
            return p;
    error = "the bundle imports " + name + ", which the test host does not define";
    return nullptr;
}

// ---- Loading ----

bool parse(Slice& s, std::string& error)
{
    // Collects what the later steps need and refuses features the loader lacks before anything is
    // mapped. Later steps rely on the checks made here and do not repeat them.
    MachHeader64 h;
    if (!read_at(s.bytes, 0, h) || h.magic != MH_MAGIC_64) {
        error = "not a 64-bit Mach-O file";
        return false;
    }
    if (h.filetype != MH_BUNDLE) {
        error = "file type " + std::to_string(h.filetype) + ", not a bundle (MH_BUNDLE)";
        return false;
    }
    // The load commands follow the header directly, one after another.
    std::size_t at = sizeof h;
    for (std::uint32_t i = 0; i < h.ncmds; ++i) {
        LoadCommand lc;
        // The minimum size also guarantees that each turn moves on by at least 8 bytes; a cmdsize
        // of 0 would read the same command again and again.
        if (!read_at(s.bytes, at, lc) || lc.cmdsize < sizeof lc ||
            s.bytes.size() - at < lc.cmdsize) {
            error = "load command " + std::to_string(i) + " runs past the end of the file";
            return false;
        }
        if (lc.cmd == LC_SEGMENT_64) {
            SegmentCommand64 seg;
            // Establishes two things used later without a test: the section records lie within the
            // command, so the loop below can ignore read_at's result, and filesize is no larger
            // than vmsize, so map_segments copies no more than the segment's room.
            if (!read_at(s.bytes, at, seg) ||
                lc.cmdsize < sizeof seg + seg.nsects * sizeof(Section64) ||
                seg.fileoff > s.bytes.size() || s.bytes.size() - seg.fileoff < seg.filesize ||
                seg.filesize > seg.vmsize) {
                error = "a segment that does not fit the file";
                return false;
            }
            s.segments.push_back(Segment{std::string(seg.segname, strnlen(seg.segname, 16)),
                                         seg.vmaddr, seg.vmsize, seg.fileoff, seg.filesize,
                                         seg.initprot});
            for (std::uint32_t k = 0; k < seg.nsects; ++k) {
                Section64 sect;
                read_at(s.bytes, at + sizeof seg + k * sizeof sect, sect);
                s.sections.push_back(sect);
            }
        } else if (lc.cmd == LC_DYLD_INFO_ONLY) {
            s.have_info = read_at(s.bytes, at, s.info);
        } else if (lc.cmd == LC_DYLD_EXPORTS_TRIE) {
            s.have_exports_trie = read_at(s.bytes, at, s.exports_trie);
        } else if (lc.cmd == LC_DYLD_CHAINED_FIXUPS) {
            error = "the bundle's fixups are chained (LC_DYLD_CHAINED_FIXUPS), which the loader "
                    "does not support: link with rebase and bind opcodes";
            return false;
        } else if (lc.cmd == LC_LOAD_DYLIB) {
            DylibCommand d;
            read_at(s.bytes, at, d);
            // The name must begin within its command. Its length is then limited to the rest of
            // the command, as a terminator is not certain.
            if (d.name_offset >= lc.cmdsize) {
                error = "a library's name outside its load command";
                return false;
            }
            const char* name = reinterpret_cast<const char*>(s.bytes.data() + at + d.name_offset);
            s.dylibs.emplace_back(name, strnlen(name, lc.cmdsize - d.name_offset));
        } else if (lc.cmd == LC_SYMTAB) {
            read_at(s.bytes, at, s.symtab);
        } else if (lc.cmd == LC_DYSYMTAB) {
            DysymtabCommand d;
            read_at(s.bytes, at, d);
            if (d.nextrel || d.nlocrel) {
                error = "the bundle has relocations for the loader (an old linker's), which the "
                        "loader does not support";
                return false;
            }
        } else if (lc.cmd & LC_REQ_DYLD) {
            // Only commands not handled above get here. Those without the bit are passed over,
            // since the file loads correctly without them.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", lc.cmd);
            error = std::string("load command ") + hex +
                    " must be understood to load the bundle, and the loader does not know it";
            return false;
        }
        at += lc.cmdsize;
    }
    if (!s.have_info) {
        error = "no LC_DYLD_INFO_ONLY: the loader needs rebase and bind opcodes";
        return false;
    }
    if (s.segments.empty()) {
        error = "no segments";
        return false;
    }
    for (const Section64& sect : s.sections) {
        const std::uint32_t type = sect.flags & SECTION_TYPE;
        if (type >= S_THREAD_LOCAL_REGULAR && type <= S_THREAD_LOCAL_INIT_FUNCTION_POINTERS) {
            error = "thread-local variables, which the loader does not support";
            return false;
        }
        if (type == S_INIT_FUNC_OFFSETS) {
            error = "initializers as offsets (__init_offsets), which the loader does not support";
            return false;
        }
    }
    return true;
}

// Maps one block for the whole span from the lowest segment to the highest and keeps the distances
// between segments, on which the code's position-relative references depend. The block is writable
// for now, because rebase and bind have yet to change it; protect sets the final access.
bool map_segments(Slice& s, std::string& error)
{
    std::uint64_t low = UINT64_MAX, high = 0;
    for (const Segment& seg : s.segments) {
        // An empty segment takes no room and must not stretch the span.
        if (seg.vmsize == 0)
            continue;
        low = std::min(low, seg.vmaddr);
        high = std::max(high, seg.vmaddr + seg.vmsize);
    }
    const std::size_t size = high - low;
    // mmap promises only page alignment, so one extra unit leaves room to round up. If it returns
    // 0x70001000, the base becomes 0x70004000 and the span still fits behind it.
    void* p = mmap(nullptr, size + SEGMENT_ALIGNMENT, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        error = "could not map " + std::to_string(size) + " bytes";
        return false;
    }
    const auto aligned = (reinterpret_cast<std::uintptr_t>(p) + SEGMENT_ALIGNMENT - 1) &
                         ~static_cast<std::uintptr_t>(SEGMENT_ALIGNMENT - 1);
    s.base = reinterpret_cast<unsigned char*>(aligned);
    s.low = low;
    // Only filesize bytes come from the file. The rest of each segment, up to vmsize, must read as
    // zero, and a fresh anonymous mapping already does.
    for (const Segment& seg : s.segments)
        if (seg.filesize)
            std::memcpy(s.base + (seg.vmaddr - low), s.bytes.data() + seg.fileoff, seg.filesize);
    return true;
}

// Gives a cursor over a table in the file. When the table does not fit, the cursor is empty and
// fits is false, which tells that case from a table that is really empty.
Cursor linkedit(const Slice& s, std::uint32_t off, std::uint32_t size, bool& fits)
{
    fits = off <= s.bytes.size() && s.bytes.size() - off >= size;
    const unsigned char* p = s.bytes.data() + (fits ? off : 0);
    return Cursor{p, p + (fits ? size : 0)};
}

// Applies a fixup count times, skip bytes apart beyond the pointer each
// one steps over.
template <typename Fixup>
bool repeat(std::uint64_t count, std::uint64_t skip, std::uint64_t& offset, Fixup fixup)
{
    // fixup itself moves offset past its 8 bytes, and offset must be the same variable the fixup
    // uses. From 0x10 with count 3 and skip 8, the pointers at 0x10, 0x20 and 0x30 are fixed and
    // offset ends at 0x40.
    for (std::uint64_t k = 0; k < count; ++k) {
        if (!fixup())
            return false;
        offset += skip;
    }
    return true;
}

// Whether a table of opcodes lay in the file and was read within it.
bool read_within(const Cursor& c, bool fits, const char* table, std::string& error)
{
    if (fits && !c.overrun)
        return true;
    error = std::string("the ") + table + " opcodes run past the end of the file";
    return false;
}

// The bundle's data holds addresses as if it were loaded at low. The opcodes list where those
// pointers are, and each has the distance to the real base added: with low 0 and base
// 0x7f0000000000, a stored 0x4010 becomes 0x7f0000004010. Running this twice would add the
// distance twice.
bool rebase(const Slice& s, std::string& error)
{
    bool fits;
    Cursor c = linkedit(s, s.info.rebase_off, s.info.rebase_size, fits);
    const std::uint64_t slide = reinterpret_cast<std::uintptr_t>(s.base) - s.low;
    std::uint64_t segment = 0, offset = 0;
    auto one = [&]() {
        unsigned char* p = s.at(segment, offset, error);
        if (!p)
            return false;
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        v += slide;
        std::memcpy(p, &v, sizeof v);
        offset += 8;
        return true;
    };
    while (fits && !c.done() && !c.overrun) {
        const std::uint8_t b = c.byte();
        const std::uint8_t imm = b & IMMEDIATE_MASK;
        switch (b & OPCODE_MASK) {
        case REBASE_DONE:
            return true;
        case REBASE_SET_TYPE_IMM:
            if (imm != TYPE_POINTER) {
                error = "a rebase of type " + std::to_string(imm) + ", not of a pointer";
                return false;
            }
            break;
        case REBASE_SET_SEGMENT_AND_OFFSET_ULEB:
            segment = imm;
            offset = c.uleb();
            break;
        case REBASE_ADD_ADDR_ULEB:
            offset += c.uleb();
            break;
        case REBASE_ADD_ADDR_IMM_SCALED:
            // The immediate counts pointers, not bytes: 3 moves on by 24.
            offset += imm * 8u;
            break;
        case REBASE_DO_REBASE_IMM_TIMES:
            if (!repeat(imm, 0, offset, one))
                return false;
            break;
        case REBASE_DO_REBASE_ULEB_TIMES:
            if (!repeat(c.uleb(), 0, offset, one))
                return false;
            break;
        case REBASE_DO_REBASE_ADD_ADDR_ULEB:
            if (!one())
                return false;
            offset += c.uleb();
            break;
        case REBASE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
            // Read in a statement of its own because the table holds the count before the skip,
            // and C++ does not fix the order in which a call's arguments are evaluated.
            const std::uint64_t count = c.uleb();
            if (!repeat(count, c.uleb(), offset, one))
                return false;
            break;
        }
        default:
            error = "an unknown rebase opcode";
            return false;
        }
    }
    return read_within(c, fits, "rebase", error);
}

// Runs a table of bind opcodes. The lazy table is a run of entries, each
// ended by DONE; the others end at the first DONE.
bool bind(const Slice& s, std::uint32_t off, std::uint32_t size, bool lazy, std::string& error)
{
    bool fits;
    Cursor c = linkedit(s, off, size, fits);
    // The opcodes change this state piece by piece and a bind leaves all but the offset as it was.
    // A following bind therefore repeats only what differs, and resetting anything between binds
    // would break tables that rely on it.
    std::int64_t ordinal = 0, addend = 0;
    std::string name;
    std::uint8_t flags = 0;
    std::uint64_t segment = 0, offset = 0;
    auto one = [&]() {
        if (flags & BIND_SYMBOL_FLAGS_WEAK_IMPORT) {
            error = "a weak import of " + name + ", which the loader does not support";
            return false;
        }
        unsigned char* p = s.at(segment, offset, error);
        if (!p)
            return false;
        void* target = resolve(name, ordinal, s.dylibs, error);
        if (!target)
            return false;
        // The sum is unsigned and wraps, so a negative addend still gives the right address.
        // Unlike a rebase, the result replaces what was in the slot.
        const std::uint64_t v = reinterpret_cast<std::uintptr_t>(target) + addend;
        std::memcpy(p, &v, sizeof v);
        offset += 8;
        return true;
    };
    while (fits && !c.done() && !c.overrun) {
        const std::uint8_t b = c.byte();
        const std::uint8_t imm = b & IMMEDIATE_MASK;
        switch (b & OPCODE_MASK) {
        case BIND_DONE:
            // In the lazy table the next entry follows, with the state kept; the loop then ends
            // where the table does.
            if (!lazy)
                return true;
            break;
        case BIND_SET_DYLIB_ORDINAL_IMM:
            ordinal = imm;
            break;
        case BIND_SET_DYLIB_ORDINAL_ULEB:
            ordinal = static_cast<std::int64_t>(c.uleb());
            break;
        case BIND_SET_DYLIB_SPECIAL_IMM:
            // The immediate is the low nibble of a negative number. 0xe becomes 0xfe, which as a
            // signed byte is -2, ORDINAL_FLAT_LOOKUP; 0 stays 0 and resolve refuses it.
            ordinal = imm ? static_cast<std::int8_t>(0xf0 | imm) : 0;
            break;
        case BIND_SET_SYMBOL_TRAILING_FLAGS_IMM:
            flags = imm;
            name = c.cstring();
            break;
        case BIND_SET_TYPE_IMM:
            if (imm != TYPE_POINTER) {
                error = "a bind of type " + std::to_string(imm) + ", not of a pointer";
                return false;
            }
            break;
        case BIND_SET_ADDEND_SLEB:
            addend = c.sleb();
            break;
        case BIND_SET_SEGMENT_AND_OFFSET_ULEB:
            segment = imm;
            offset = c.uleb();
            break;
        case BIND_ADD_ADDR_ULEB:
            offset += c.uleb();
            break;
        case BIND_DO_BIND:
            if (!one())
                return false;
            break;
        case BIND_DO_BIND_ADD_ADDR_ULEB:
            if (!one())
                return false;
            offset += c.uleb();
            break;
        case BIND_DO_BIND_ADD_ADDR_IMM_SCALED:
            if (!one())
                return false;
            // Comes on top of the 8 bytes the bind itself stepped over, so an immediate of 2 puts
            // the next bind 24 bytes after this one.
            offset += imm * 8u;
            break;
        case BIND_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
            // As in rebase, count and skip are read in separate statements to keep their order in
            // the table.
            const std::uint64_t count = c.uleb();
            if (!repeat(count, c.uleb(), offset, one))
                return false;
            break;
        }
        case BIND_THREADED:
            error = "threaded binds (chained fixups), which the loader does not support";
            return false;
        default:
            error = "an unknown bind opcode";
            return false;
        }
    }
    return read_within(c, fits, "bind", error);
}

// Gives each segment the access the file asks for. It must follow every fixup, since a segment
// that ends up read-only may hold pointers that rebase and bind had to write.
bool protect(const Slice& s, std::string& error)
{
    const std::size_t page = 4096;
    for (const Segment& seg : s.segments) {
        if (seg.vmsize == 0)
            continue;
        unsigned char* start = s.base + (seg.vmaddr - s.low);
        // Rounds up to whole pages: 0x1234 becomes 0x2000.
        const std::size_t length = (seg.vmsize + page - 1) & ~(page - 1);
        // Mach-O's protection bits are read 1, write 2, execute 4, as here.
        if (mprotect(start, length, static_cast<int>(seg.initprot & 7)) != 0) {
            error = "could not protect segment " + seg.name;
            return false;
        }
        // The code was written as data, and on processors such as arm64 the instruction cache does
        // not notice that by itself. Without this, stale instructions could run.
        if (seg.initprot & 4)
            __builtin___clear_cache(reinterpret_cast<char*>(start),
                                    reinterpret_cast<char*>(start + seg.vmsize));
    }
    return true;
}

// The bundle's initializers (C++ constructors of statics), in order.
void run_initializers(const Slice& s)
{
    for (const Section64& sect : s.sections) {
        if ((sect.flags & SECTION_TYPE) != S_MOD_INIT_FUNC_POINTERS)
            continue;
        // The section is an array of function pointers. They were rebased with the other data, so
        // they can be called as they are, but only after rebase, bind and protect.
        for (std::uint64_t k = 0; k + 8 <= sect.size; k += 8) {
            void (*init)();
            std::memcpy(&init, s.base + (sect.addr - s.low) + k, sizeof init);
            init();
        }
    }
}

} // namespace

// An empty result may be an empty file or a failure; only the failure to open sets error.
std::vector<unsigned char> read_file(const std::string& path, std::string& error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot open " + path;
        return {};
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Picks this processor's slice, maps it, applies its fixups, fills image and finally runs the
// bundle's initializers. On failure error says why, and image may already be partly filled, so it
// should not be used.
bool load(const std::vector<unsigned char>& file, Image& image, std::string& error)
{
#if defined(__x86_64__)
    const std::uint32_t own = CPU_TYPE_X86_64;
#elif defined(__aarch64__)
    const std::uint32_t own = CPU_TYPE_ARM64;
#else
    // Neither of the two processor types above matches this, so on other processors their files
    // are refused with a message.
    const std::uint32_t own = 0;
#endif
    Slice s;
    std::uint32_t magic = 0;
    read_at(file, 0, magic);
    // The fat header is big-endian whatever the slices are, so the magic is swapped before the
    // comparison, while a thin file's magic is compared as it stands. A file too short to hold one
    // leaves magic at 0 and is refused by parse.
    if (big_endian(magic) == FAT_MAGIC) {
        std::uint32_t count = 0;
        read_at(file, 4, count);
        count = big_endian(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            FatArch a;
            // The entries follow the two 4-byte words of the header, so they begin at 8, 28, 48
            // and so on.
            if (!read_at(file, 8 + i * sizeof a, a)) {
                error = "the fat header runs past the end of the file";
                return false;
            }
            const std::uint32_t offset = big_endian(a.offset), size = big_endian(a.size);
            if (big_endian(a.cputype) != own)
                continue;
            if (offset > file.size() || file.size() - offset < size) {
                error = "the slice for this processor runs past the end of the file";
                return false;
            }
            s.bytes.assign(file.begin() + offset, file.begin() + offset + size);
        }
        if (s.bytes.empty()) {
            error = "the fat file has no slice for this processor";
            return false;
        }
    } else {
        s.bytes = file;
    }
    MachHeader64 h{};
    read_at(s.bytes, 0, h);
    // Data that does not begin with the magic is left for parse, which has the fitting message for
    // it.
    if (h.magic == MH_MAGIC_64 && h.cputype != own) {
        error = "the file is for another processor";
        return false;
    }
    // The order matters, since each step uses what the one before left in s. Rebase must precede
    // bind: a lazy pointer is usually in both tables, and binding it first would have the load
    // distance added to the finished address. The chain stops at the first failure, whose message
    // is the one in error.
    if (!parse(s, error) || !map_segments(s, error) || !rebase(s, error) ||
        !bind(s, s.info.bind_off, s.info.bind_size, false, error) ||
        !bind(s, s.info.lazy_bind_off, s.info.lazy_bind_size, true, error))
        return false;
    if (s.info.weak_bind_size) {
        error = "the bundle has weak binds, which the loader does not support";
        return false;
    }
    if (!protect(s, error))
        return false;
    // The first segment in the file begins with the Mach-O header, and the export trie's offsets
    // count from there.
    image.header = s.base + (s.segments[0].vmaddr - s.low);
    image.dylibs.clear();
    for (const std::string& d : s.dylibs)
        image.dylibs += d + "\n";
    // The trie is either in a command of its own or within the dyld info, depending on the linker.
    // The separate command wins when there is one.
    const std::uint32_t trie_off = s.have_exports_trie ? s.exports_trie.dataoff : s.info.export_off;
    const std::uint32_t trie_size =
        s.have_exports_trie ? s.exports_trie.datasize : s.info.export_size;
    if (trie_off > s.bytes.size() || s.bytes.size() - trie_off < trie_size) {
        error = "the export trie runs past the end of the file";
        return false;
    }
    image.exports.assign(s.bytes.begin() + trie_off, s.bytes.begin() + trie_off + trie_size);
    const SymtabCommand& t = s.symtab;
    // Both tables are checked as a whole here, then copied, so image does not depend on the
    // slice's bytes once load returns.
    if (t.symoff > s.bytes.size() || (s.bytes.size() - t.symoff) / sizeof(Nlist64) < t.nsyms ||
        t.stroff > s.bytes.size() || s.bytes.size() - t.stroff < t.strsize) {
        error = "the symbol table runs past the end of the file";
        return false;
    }
    image.symbols.assign(s.bytes.begin() + t.symoff,
                         s.bytes.begin() + t.symoff + t.nsyms * sizeof(Nlist64));
    image.strings.assign(s.bytes.begin() + t.stroff, s.bytes.begin() + t.stroff + t.strsize);
    image.base = s.base;
    image.low = s.low;
    // Last, because this runs the bundle's own code: its pointers, page access and image must all
    // be complete by now.
    run_initializers(s);
    return true;
}

// Walks the export trie from its root. A node holds the size of its terminal data, that data, a
// count of edges, and for each edge a label and the child's offset from the start of the trie. For
// "_foo_setup", an edge "_foo" may lead to a node with an edge "_setup", taking matched from 0 to
// 4 to 10. The name needs its leading underscore. Null means it is not exported as a plain
// definition.
void* Image::symbol(const std::string& name) const
{
    const unsigned char* data = exports.data();
    Cursor c{data, data + exports.size()};
    std::size_t matched = 0;
    // Each step goes down one edge; a trie deeper than the name is broken.
    for (std::size_t depth = 0; depth <= name.size(); ++depth) {
        const std::uint64_t terminal = c.uleb();
        const unsigned char* children = c.p + terminal;
        if (c.overrun || children > c.end)
            return nullptr;
        // The whole name is used up. A terminal size of 0 means this node is only the beginning of
        // longer names and not a symbol itself.
        if (matched == name.size()) {
            if (terminal == 0)
                return nullptr;
            const std::uint64_t flags = c.uleb();
            if ((flags & EXPORT_SYMBOL_FLAGS_KIND_MASK) != 0 ||
                (flags & (EXPORT_SYMBOL_FLAGS_REEXPORT | EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER)))
                return nullptr;
            const std::uint64_t offset = c.uleb();
            return c.overrun ? nullptr : const_cast<unsigned char*>(header) + offset;
        }
        c.p = children;
        const std::uint8_t edges = c.byte();
        bool found = false;
        for (std::uint8_t k = 0; k < edges && !c.overrun; ++k) {
            const std::string label = c.cstring();
            const std::uint64_t child = c.uleb();
            // compare looks at no more of the name than is left, so a label longer than the rest
            // does not match. An empty label would match without any progress and is passed over.
            if (!label.empty() && name.compare(matched, label.size(), label) == 0) {
                if (child >= exports.size())
                    return nullptr;
                matched += label.size();
                c.p = data + child;
                found = true;
                break;
            }
        }
        if (!found)
            return nullptr;
    }
    return nullptr;
}

// Searches the symbol table rather than the trie, so it also finds functions and data the bundle
// defines without exporting, as long as they were not stripped. The first match in table order is
// returned, and the name is compared with its underscore.
void* Image::defined(const std::string& name) const
{
    for (std::size_t at = 0; at + sizeof(Nlist64) <= symbols.size(); at += sizeof(Nlist64)) {
        Nlist64 n;
        std::memcpy(&n, symbols.data() + at, sizeof n);
        // Passes over debugger's entries, imports and other symbols without a place in a section,
        // whose n_value is not an address in the bundle, and names that would start outside the
        // string table.
        if ((n.n_type & N_STAB) || (n.n_type & N_TYPE) != N_SECT || n.n_strx >= strings.size())
            continue;
        const char* s = reinterpret_cast<const char*>(strings.data()) + n.n_strx;
        if (strnlen(s, strings.size() - n.n_strx) == name.size() && name == s)
            return base + (n.n_value - low);
    }
    return nullptr;
}

// A reference to the live list, so questions the bundle asks later show up in it too.
const std::vector<std::string>& sysctl_questions() { return g_sysctl_questions; }

} // namespace macho
