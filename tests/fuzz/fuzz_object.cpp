// Coverage-guided fuzzing of one object class through the test host. The
// fuzzer's bytes are read as a schedule (creation argument, inlet floats,
// blocks of any length on shared or separate vectors, deletion and
// re-creation), and every block is checked: no access outside a buffer
// (AddressSanitizer, with exact-size vectors), no undefined behaviour, the
// perform routine hands back the position after its arguments, every output
// sample is written and nothing else is, and the output and line state agree
// bit for bit with the plain per-sample model. When the object goes, every
// slot of its lines is compared with the model's as well.
//
// The class is chosen at build time: QUILLMOSS_FUZZ_CLASS is 0 for comb~,
// 1 for delay~, 2 for allpass~, 3 for schroeder~.
//
// Input format, read front to back (past the end every byte reads as 0):
//   float    creation argument
//   then operations, each an opcode byte (taken modulo 7) and its operands:
//   0 inlet  byte (modulo the number of inlets), float
//   1 block  layout byte (bit 0: one vector for input and output, bits 1-2:
//            how the input is made, see make_input), length, input operands
//   2 delete the object and create a new one: float creation argument
//   3 a creation whose allocations fail: byte, how many succeed first
//   4 jump the sample counts of delay~ ahead, as after hours of DSP: u32
//   5 a block of no samples or fewer: length byte (0, -1 or -64)
//   6 a "clear" message
// A float is a tag byte: below SPECIAL_FLOATS' size one of those values;
// up to 127 a u16 / 16 (0 to 4096 in sixteenths), up to 191 the same
// negated, above that four raw bytes. A length is a tag byte: below
// BLOCK_LENGTHS' size one of those; otherwise a u16, modulo 600 when the tag
// is below 192.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "allpass.hpp"
#include "comb.hpp"
#include "delay.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "schroeder.hpp"

namespace {

// Samples one input may run through the object before the schedule stops,
// which bounds the time of one run well under the fuzzer's timeout.
constexpr std::size_t MAX_SAMPLES_PER_INPUT = std::size_t{1} << 19;

// Bits an output slot holds before the perform routine runs: a signalling
// NaN. Arithmetic never produces it and the input never carries it, so any
// such slot left afterwards was not written.
constexpr std::uint32_t UNWRITTEN_BITS = 0x7fa5a5a5;

constexpr t_float inf = std::numeric_limits<t_float>::infinity();
constexpr t_float nan = std::numeric_limits<t_float>::quiet_NaN();

// Values at the edges: not-a-number, infinities, signed zeros, denormals,
// extremes, and the delay times at which a line's length is clamped.
const t_float SPECIAL_FLOATS[] = {0.0f,
                                  -0.0f,
                                  nan,
                                  -nan,
                                  inf,
                                  -inf,
                                  std::numeric_limits<t_float>::denorm_min(),
                                  -std::numeric_limits<t_float>::denorm_min(),
                                  1.1754942e-38f, // the largest denormal
                                  std::numeric_limits<t_float>::min(),
                                  std::numeric_limits<t_float>::max(),
                                  -std::numeric_limits<t_float>::max(),
                                  1e30f,
                                  -1e30f,
                                  1e-30f,
                                  1e8f,
                                  2147483648.0f,
                                  -2147483648.0f,
                                  4294967296.0f,
                                  0.1f,
                                  -0.1f,
                                  0.5f,
                                  0.999f,
                                  1.0f,
                                  -1.0f,
                                  1.9f,
                                  2000.0f,
                                  2000.9f,
                                  2001.0f,
                                  2004.0f,
                                  2004.9f,
                                  2005.0f,
                                  -2005.0f,
                                  88200.0f};

// Block lengths around the loop delays and line lengths of every class.
const t_int BLOCK_LENGTHS[] = {1,    2,    3,    7,     43,    44,    63,    64,   65,
                               73,   74,   75,   219,   220,   221,   1024,  1308, 1309,
                               1944, 4096, 8192, 88175, 88176, 88199, 88200, 88201};

// The fuzzer's bytes, read front to back.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool done() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

std::uint32_t bits_of(t_sample s)
{
    std::uint32_t b;
    std::memcpy(&b, &s, sizeof b);
    return b;
}

t_sample from_bits(std::uint32_t b)
{
    t_sample s;
    std::memcpy(&s, &b, sizeof s);
    return s;
}

// Bit for bit, except that any NaN matches any NaN: the objects may carry a
// NaN's payload from either operand.
bool same_sample(t_sample a, t_sample b)
{
    return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

t_float read_float(Bytes& b)
{
    const std::uint8_t tag = b.byte();
    if (tag < std::size(SPECIAL_FLOATS))
        return SPECIAL_FLOATS[tag];
    if (tag < 128)
        return static_cast<t_float>(b.u16()) / 16.0f;
    if (tag < 192)
        return -static_cast<t_float>(b.u16()) / 16.0f;
    const std::uint32_t raw = b.u32();
    // Keep the marker of unwritten output out of every input.
    return from_bits(raw == UNWRITTEN_BITS ? raw ^ 1 : raw);
}

t_int read_length(Bytes& b)
{
    const std::uint8_t tag = b.byte();
    if (tag < std::size(BLOCK_LENGTHS))
        return BLOCK_LENGTHS[tag];
    const std::uint16_t raw = b.u16();
    return tag < 192 ? raw % 600 : raw;
}

// The input of one block: bits 1-2 of the layout byte choose per-sample
// floats from the bytes, one constant float, an impulse of a float's height
// at a position, or noise in -1 … 1 scaled by a float.
void make_input(Bytes& b, std::uint8_t layout, t_sample* in, std::size_t n)
{
    switch ((layout >> 1) & 3) {
    case 0:
        for (std::size_t i = 0; i < n; ++i)
            in[i] = read_float(b);
        break;
    case 1: {
        const t_float v = read_float(b);
        for (std::size_t i = 0; i < n; ++i)
            in[i] = v;
        break;
    }
    case 2: {
        const t_float height = read_float(b);
        const std::size_t at = b.u16();
        for (std::size_t i = 0; i < n; ++i)
            in[i] = i == at % n ? height : 0.0f;
        break;
    }
    default: {
        const t_float scale = read_float(b);
        std::uint32_t seed = b.u32();
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double unit = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
            in[i] = static_cast<t_sample>(unit * static_cast<double>(scale));
        }
        break;
    }
    }
}

// The first n slots of a line against the model's.
bool same_slots(const t_sample* buf, const std::vector<t_sample>& model, std::int32_t n)
{
    for (std::int32_t i = 0; i < n; ++i)
        if (!same_sample(buf[i], model[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

// What the fuzzer needs to know of each class: its name, record and model,
// how an inlet float reaches the model, and how the line state compares.
// comb~ and allpass~ have the same inlets and one line each.
template <typename R, typename M> struct FilterClass {
    static constexpr int buffers = 1;
    using Record = R;
    using Model = M;
    static void created(Model&, t_float) {}
    static void inlet(Model& m, std::size_t i, t_float v) { (i == 1 ? m.delms : m.rvt) = v; }
    static bool same_state(const Record& x, Model& m) { return x.x_rpos == m.r && x.x_wpos == m.w; }
    static bool same_lines(const Record& x, const Model& m)
    {
        return same_slots(x.x_buf, m.buf, reference::BUFFER);
    }
    static void advance_counts(Record&, Model&, std::uint32_t) {}
};

struct CombClass : FilterClass<quillmoss::t_comb, reference::Comb> {
    static constexpr const char* name = "comb~";
};

struct AllpassClass : FilterClass<quillmoss::t_allpass, reference::Allpass> {
    static constexpr const char* name = "allpass~";
};

struct DelayClass {
    static constexpr const char* name = "delay~";
    static constexpr int buffers = 1;
    using Record = quillmoss::t_delay;
    using Model = reference::Delay;
    static void created(Model& m, t_float arg) { m.delms = arg; }
    static void inlet(Model& m, std::size_t, t_float v) { m.delms = v; }
    // Up to their greatest value the counts are the model's. Where a count
    // would pass it, both may come back by a whole number of line lengths,
    // and the model follows.
    static bool same_state(const Record& x, Model& m)
    {
        if (m.rcount > std::numeric_limits<std::int32_t>::max()) {
            const std::int64_t back = m.rcount - x.x_rcount;
            if (back % Model::length(m.delms) != 0)
                return false;
            m.rcount -= back;
            m.wcount -= back;
        }
        return x.x_rcount == m.rcount && x.x_wcount == m.wcount;
    }
    static bool same_lines(const Record& x, const Model& m)
    {
        return same_slots(x.x_buf, m.buf, reference::BUFFER);
    }
    // As after hours of running: both counts jump ahead by the same amount,
    // to any value a 32-bit count can hold.
    static void advance_counts(Record& x, Model& m, std::uint32_t raw)
    {
        const auto target = static_cast<std::int32_t>(raw & 0x7fffffff);
        if (target < x.x_rcount)
            return;
        m.rcount += target - x.x_rcount;
        m.wcount += target - x.x_wcount;
        x.x_rcount = x.x_wcount = target;
    }
};

struct SchroederClass {
    static constexpr const char* name = "schroeder~";
    static constexpr int buffers = 6;
    using Record = quillmoss::t_schroeder;
    using Model = reference::Schroeder;
    static void created(Model&, t_float) {}
    static void inlet(Model& m, std::size_t, t_float v) { m.rvt = v; }
    static bool same_state(const Record& x, Model& m)
    {
        const std::int32_t got[12] = {x.x_rpos1, x.x_wpos1, x.x_rpos2, x.x_wpos2,
                                      x.x_rpos3, x.x_wpos3, x.x_rpos4, x.x_wpos4,
                                      x.x_rpos5, x.x_wpos5, x.x_rpos6, x.x_wpos6};
        for (int k = 0; k < 6; ++k)
            if (got[2 * k] != m.r[k] || got[2 * k + 1] != m.w[k])
                return false;
        return true;
    }
    static bool same_lines(const Record& x, const Model& m)
    {
        const t_sample* bufs[6] = {x.x_buf1, x.x_buf2, x.x_buf3, x.x_buf4, x.x_buf5, x.x_buf6};
        for (int k = 0; k < 6; ++k)
            if (!same_slots(bufs[k], m.buf[k], Model::LEN[k]))
                return false;
        return true;
    }
    static void advance_counts(Record&, Model&, std::uint32_t) {}
};

#if QUILLMOSS_FUZZ_CLASS == 0
using Fuzzed = CombClass;
#elif QUILLMOSS_FUZZ_CLASS == 1
using Fuzzed = DelayClass;
#elif QUILLMOSS_FUZZ_CLASS == 2
using Fuzzed = AllpassClass;
#elif QUILLMOSS_FUZZ_CLASS == 3
using Fuzzed = SchroederClass;
#else
#error "QUILLMOSS_FUZZ_CLASS must be 0 to 3"
#endif

// One live object and its model, created and checked together.
struct Subject {
    std::unique_ptr<host::Object> obj;
    std::unique_ptr<Fuzzed::Model> model;

    explicit Subject(t_float arg) { create(arg); }

    void create(t_float arg)
    {
        obj = std::make_unique<host::Object>(Fuzzed::name, arg);
        if (!obj->created())
            fail("the object could not be created");
        model = std::make_unique<Fuzzed::Model>();
        Fuzzed::created(*model, arg);
    }

    void destroy()
    {
        if (!Fuzzed::same_lines(record(), *model))
            fail("the lines hold other values than the per-sample model's");
        obj.reset();
        if (host::live_bytes() != 0)
            fail("deleting the object left memory behind");
    }

    Fuzzed::Record& record() const { return *obj->record<Fuzzed::Record>(); }
};

// A block of n ≥ 0 samples on vectors of exactly n, so that AddressSanitizer
// sees one sample too far on either side. Returns n.
std::size_t run_block(Subject& s, Bytes& b)
{
    const std::uint8_t layout = b.byte();
    const bool shared = layout & 1;
    const auto n = static_cast<std::size_t>(read_length(b));
    std::unique_ptr<t_sample[]> in(new t_sample[n]);
    make_input(b, layout, in.get(), n);
    std::vector<t_sample> in_copy(in.get(), in.get() + n);

    std::unique_ptr<t_sample[]> separate_out;
    t_sample* out = in.get();
    if (!shared) {
        separate_out.reset(new t_sample[n]);
        out = separate_out.get();
        for (std::size_t i = 0; i < n; ++i)
            out[i] = from_bits(UNWRITTEN_BITS);
    }
    if (!s.obj->perform(in.get(), out, static_cast<t_int>(n)))
        fail("the perform routine did not return the position after its arguments");

    std::vector<t_sample> want(n);
    s.model->block(in_copy.data(), want.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        if (bits_of(out[i]) == UNWRITTEN_BITS)
            fail("an output sample was not written");
        if (!shared && bits_of(in[i]) != bits_of(in_copy[i]))
            fail("the input vector was written");
        if (!same_sample(out[i], want[i]))
            fail("the output differs from the per-sample model");
    }
    if (!Fuzzed::same_state(s.record(), *s.model))
        fail("the line state differs from the per-sample model");
    return n;
}

// A block the host never runs in practice, of 0 or a negative number of
// samples: nothing is read or written, the record does not change.
void run_empty_block(Subject& s, Bytes& b)
{
    const t_int lengths[] = {0, -1, -64};
    const t_int n = lengths[b.byte() % 3];
    t_sample in[4] = {1, 2, 3, 4};
    t_sample out[4] = {5, 6, 7, 8};
    const std::size_t size = host::find_class(Fuzzed::name)->size;
    std::vector<unsigned char> before(size);
    std::memcpy(before.data(), &s.record(), size);
    if (!s.obj->perform(in, out, n))
        fail("the perform routine did not return the position after its arguments");
    if (std::memcmp(before.data(), &s.record(), size) != 0)
        fail("a block of no samples changed the object");
    const t_sample in_want[4] = {1, 2, 3, 4};
    const t_sample out_want[4] = {5, 6, 7, 8};
    if (std::memcmp(in, in_want, sizeof in) != 0 || std::memcmp(out, out_want, sizeof out) != 0)
        fail("a block of no samples touched a vector");
}

void failed_creation(Bytes& b)
{
    const int successes = b.byte() % (Fuzzed::buffers + 1);
    const std::size_t before = host::live_bytes();
    host::fail_getbytes_after(successes);
    {
        host::Object doomed(Fuzzed::name);
        if (doomed.created() && successes < Fuzzed::buffers)
            fail("an object was created without all its buffers");
    }
    host::fail_getbytes_after(-1);
    if (host::live_bytes() != before)
        fail("a failed creation left memory behind");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes b(data, size);
    Subject s(read_float(b));
    std::size_t samples = 0;
    while (!b.done() && samples < MAX_SAMPLES_PER_INPUT) {
        switch (b.byte() % 7) {
        case 0: {
            const std::size_t inlets = s.obj->float_inlets() + 1;
            const std::size_t inlet = b.byte() % inlets;
            const t_float v = read_float(b);
            s.obj->send_float(inlet, v);
            if (inlet > 0)
                Fuzzed::inlet(*s.model, inlet, v);
            break;
        }
        case 1:
            samples += run_block(s, b);
            break;
        case 2: {
            const t_float arg = read_float(b);
            s.destroy();
            s.create(arg);
            break;
        }
        case 3:
            failed_creation(b);
            break;
        case 4:
            Fuzzed::advance_counts(s.record(), *s.model, b.u32());
            break;
        case 5:
            run_empty_block(s, b);
            break;
        default:
            if (!s.obj->send("clear"))
                fail("the class has no \"clear\" method");
            s.model->clear();
            break;
        }
    }
    s.destroy();
    return 0;
}
