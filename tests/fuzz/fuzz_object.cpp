// Coverage-guided fuzzing of one object class through the test host. The
// fuzzer's bytes are read as a schedule (creation argument, inlet floats,
// blocks of any length on shared or separate vectors, deletion and
// re-creation), and every block is checked: no access outside a buffer
// (AddressSanitizer, with exact-size vectors), no undefined behaviour, the
// perform routine hands back the position after its arguments, every output
// sample is written and nothing else is, and the output and the indices
// agree bit for bit with the plain per-sample model; before every "clear"
// and when the object goes, the runs of slots each line keeps as written
// since the last "clear" must cover every slot the model wrote (and no other
// while the writes followed one another round the line), and when the object
// goes every slot of its lines is compared with the model's as well. The
// host stands in for a Pd with multichannel signals: a block has 1 to 8
// channels, or none, each checked against a model of its own that started
// when the channel got its lines, and the lines of extra channels may fail
// to be allocated, after which those channels must put out zeros. A failed
// creation asks the host for nothing after the request that failed.
//
// The class is chosen at build time: QUILLMOSS_FUZZ_CLASS is 0 for comb~,
// 1 for delay~, 2 for allpass~, 3 for schroeder~.
//
// Input format, read front to back (past the end every byte reads as 0):
//   float    creation argument
//   then operations, each an opcode byte (taken modulo 7) and its operands:
//   0 inlet  byte (modulo the number of inlets), float
//   1 block  layout byte (bit 0: one vector for input and output, bits 1-2:
//            how the input is made, see make_input, bits 3-5: channels less
//            one, bit 6: allocations fail, bit 7: a signal of no channels
//            instead), length, then when bit 6 is set a
//            byte (how many getbytes calls succeed first, modulo 32), then
//            the input operands of each channel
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
#include <string>
#include <vector>

#include "allpass.hpp"
#include "channels.hpp"
#include "comb.hpp"
#include "delay.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "schroeder.hpp"

namespace {

// Samples (counting every channel) one input may run through the object
// before the schedule stops, which bounds the time of one run well under
// the fuzzer's timeout.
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
// how an inlet float reaches the model, how a new channel's model takes the
// parameters of the others, and how the line state of a channel (the
// record's own lines for the first) compares. comb~ and allpass~ have the
// same inlets and one line each.
template <typename R, typename M> struct FilterClass {
    static constexpr int buffers = 1;
    using Record = R;
    using Model = M;
    using Lines = quillmoss::t_channel<1>;
    static void created(Model&, t_float) {}
    static void inlet(Model& m, std::size_t i, t_float v) { (i == 1 ? m.delms : m.rvt) = v; }
    static void same_params(Model& m, const Model& from)
    {
        m.delms = from.delms;
        m.rvt = from.rvt;
    }
    static Lines first(const Record& x)
    {
        return Lines{{{x.x_buf, x.x_rpos, x.x_wpos, x.x_written}}};
    }
    static bool same_state(const Lines& c, Model& m)
    {
        return c.x_line[0].x_rpos == m.r && c.x_line[0].x_wpos == m.w;
    }
    static std::string written_fault(const Lines& c, const Model& m)
    {
        return reference::written_runs_fault(c.x_line[0].x_written, m.written);
    }
    static void advance_counts(Record&, quillmoss::t_line*, Model&, std::uint32_t) {}
    static bool same_lines(const Lines& c, const Model& m)
    {
        return same_slots(c.x_line[0].x_buf, m.buf, reference::BUFFER);
    }
};

struct CombClass : FilterClass<quillmoss::t_comb, reference::Comb> {
    static constexpr const char* name = "comb~";
};

struct AllpassClass : FilterClass<quillmoss::t_allpass, reference::Allpass> {
    static constexpr const char* name = "allpass~";
};

// delay~ keeps its read and write counts where a line keeps its indices.
struct DelayClass {
    static constexpr const char* name = "delay~";
    static constexpr int buffers = 1;
    using Record = quillmoss::t_delay;
    using Model = reference::Delay;
    using Lines = quillmoss::t_channel<1>;
    static void created(Model& m, t_float arg) { m.delms = arg; }
    static void inlet(Model& m, std::size_t, t_float v) { m.delms = v; }
    static void same_params(Model& m, const Model& from) { m.delms = from.delms; }
    static Lines first(const Record& x)
    {
        return Lines{{{x.x_buf, x.x_rcount, x.x_wcount, x.x_written}}};
    }
    // Up to their greatest value the counts are the model's. Where a count
    // would pass it, both may come back by a whole number of line lengths,
    // and the model follows.
    static bool same_state(const Lines& c, Model& m)
    {
        const std::int32_t rcount = c.x_line[0].x_rpos;
        const std::int32_t wcount = c.x_line[0].x_wpos;
        if (m.rcount > std::numeric_limits<std::int32_t>::max()) {
            const std::int64_t back = m.rcount - rcount;
            if (back % Model::length(m.delms) != 0)
                return false;
            m.rcount -= back;
            m.wcount -= back;
        }
        return rcount == m.rcount && wcount == m.wcount;
    }
    static std::string written_fault(const Lines& c, const Model& m)
    {
        return reference::written_runs_fault(c.x_line[0].x_written, m.written);
    }
    static bool same_lines(const Lines& c, const Model& m)
    {
        return same_slots(c.x_line[0].x_buf, m.buf, reference::BUFFER);
    }
    // As after hours of running: both counts of a channel (the record's
    // own, or those of the extra channel's line) jump ahead by the same
    // amount, to any value a 32-bit count can hold.
    static void advance_counts(Record& x, quillmoss::t_line* extra, Model& m, std::uint32_t raw)
    {
        std::int32_t& rcount = extra ? extra->x_rpos : x.x_rcount;
        std::int32_t& wcount = extra ? extra->x_wpos : x.x_wcount;
        const auto target = static_cast<std::int32_t>(raw & 0x7fffffff);
        if (target < rcount)
            return;
        m.rcount += target - rcount;
        m.wcount += target - wcount;
        rcount = wcount = target;
    }
};

struct SchroederClass {
    static constexpr const char* name = "schroeder~";
    static constexpr int buffers = 6;
    using Record = quillmoss::t_schroeder;
    using Model = reference::Schroeder;
    using Lines = quillmoss::t_channel<6>;
    static void created(Model&, t_float) {}
    static void inlet(Model& m, std::size_t, t_float v) { m.rvt = v; }
    static void same_params(Model& m, const Model& from) { m.rvt = from.rvt; }
    static Lines first(const Record& x)
    {
        return Lines{{{x.x_buf1, x.x_rpos1, x.x_wpos1, x.x_written[0]},
                      {x.x_buf2, x.x_rpos2, x.x_wpos2, x.x_written[1]},
                      {x.x_buf3, x.x_rpos3, x.x_wpos3, x.x_written[2]},
                      {x.x_buf4, x.x_rpos4, x.x_wpos4, x.x_written[3]},
                      {x.x_buf5, x.x_rpos5, x.x_wpos5, x.x_written[4]},
                      {x.x_buf6, x.x_rpos6, x.x_wpos6, x.x_written[5]}}};
    }
    static bool same_state(const Lines& c, Model& m)
    {
        for (int k = 0; k < 6; ++k)
            if (c.x_line[k].x_rpos != m.r[k] || c.x_line[k].x_wpos != m.w[k])
                return false;
        return true;
    }
    static std::string written_fault(const Lines& c, const Model& m)
    {
        for (int k = 0; k < 6; ++k) {
            std::string f = reference::written_runs_fault(c.x_line[k].x_written, m.written[k]);
            if (!f.empty())
                return f;
        }
        return "";
    }
    static bool same_lines(const Lines& c, const Model& m)
    {
        for (int k = 0; k < 6; ++k)
            if (!same_slots(c.x_line[k].x_buf, m.buf[k], Model::LEN[k]))
                return false;
        return true;
    }
    static void advance_counts(Record&, quillmoss::t_line*, Model&, std::uint32_t) {}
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

// One live object and the models of its channels, created and checked
// together. The first channel's model lives as long as the object; that of
// another channel from the DSP build that gave the channel its lines to the
// one that took them away (a null model: the channel has none).
struct Subject {
    std::unique_ptr<host::Object> obj;
    std::vector<std::unique_ptr<Fuzzed::Model>> models;

    explicit Subject(t_float arg) { create(arg); }

    void create(t_float arg)
    {
        obj = std::make_unique<host::Object>(Fuzzed::name, arg);
        if (!obj->created())
            fail("the object could not be created");
        models.clear();
        models.push_back(std::make_unique<Fuzzed::Model>());
        Fuzzed::created(*models[0], arg);
    }

    void destroy()
    {
        check_written();
        bool same = Fuzzed::same_lines(Fuzzed::first(record()), *models[0]);
        for (std::size_t c = 1; c < models.size(); ++c)
            if (models[c])
                same = same && Fuzzed::same_lines(*extra(c), *models[c]);
        if (!same)
            fail("the lines hold other values than the per-sample model's");
        obj.reset();
        if (!(host::live() == host::Live{}))
            fail("deleting the object left memory, a record, an inlet or an outlet behind");
    }

    Fuzzed::Record& record() const { return *obj->record<Fuzzed::Record>(); }

    // The lines of channel c as the object keeps them; null when it has none.
    Fuzzed::Lines* extra(std::size_t c) const
    {
        auto& ch = record().x_channels;
        if (c == 0 || c > static_cast<std::size_t>(ch.x_size))
            return nullptr;
        Fuzzed::Lines& lines = ch.x_vec[c - 1];
        return quillmoss::channel_live(lines) ? &lines : nullptr;
    }

    // After a DSP build for nchans channels: models for the channels that
    // got lines, none for those beyond the count or without lines. The first
    // channel's model stays with a signal of no channels: the object keeps
    // its own lines through such a build.
    std::size_t follow_build(std::size_t nchans)
    {
        models.resize(nchans > 0 ? nchans : 1);
        std::size_t silent = 0;
        for (std::size_t c = 1; c < nchans; ++c) {
            if (!extra(c)) {
                models[c].reset();
                ++silent;
            } else if (!models[c]) {
                models[c] = std::make_unique<Fuzzed::Model>();
                Fuzzed::same_params(*models[c], *models[0]);
            }
        }
        return silent;
    }

    // Every line of every channel with lines keeps the runs its model's
    // writes call for.
    void check_written() const
    {
        std::string f = Fuzzed::written_fault(Fuzzed::first(record()), *models[0]);
        for (std::size_t c = 1; f.empty() && c < models.size(); ++c)
            if (models[c])
                f = Fuzzed::written_fault(*extra(c), *models[c]);
        if (!f.empty()) {
            std::fprintf(stderr, "fuzz: %s\n", f.c_str());
            fail("a line's runs of written slots do not cover what the model wrote");
        }
    }

    bool same_state()
    {
        if (!Fuzzed::same_state(Fuzzed::first(record()), *models[0]))
            return false;
        for (std::size_t c = 1; c < models.size(); ++c)
            if (models[c] && !Fuzzed::same_state(*extra(c), *models[c]))
                return false;
        return true;
    }
};

// A block of n ≥ 0 samples per channel on vectors of exactly n × channels,
// so that AddressSanitizer sees one sample too far on either side. Returns
// the samples of all channels.
std::size_t run_block(Subject& s, Bytes& b)
{
    const std::uint8_t layout = b.byte();
    const bool shared = layout & 1;
    const std::size_t nchans = layout & 0x80 ? 0 : 1 + ((layout >> 3) & 7);
    const auto n = static_cast<std::size_t>(read_length(b));
    const int successes = layout & 0x40 ? b.byte() % 32 : -1;
    const std::size_t total = n * nchans;
    std::unique_ptr<t_sample[]> in(new t_sample[total]);
    for (std::size_t c = 0; c < nchans; ++c)
        make_input(b, layout, in.get() + c * n, n);
    std::vector<t_sample> in_copy(in.get(), in.get() + total);

    std::unique_ptr<t_sample[]> separate_out;
    t_sample* out = in.get();
    if (!shared) {
        separate_out.reset(new t_sample[total]);
        out = separate_out.get();
        for (std::size_t i = 0; i < total; ++i)
            out[i] = from_bits(UNWRITTEN_BITS);
    }
    host::clear_errors();
    host::fail_getbytes_after(successes);
    const bool returned =
        s.obj->perform(in.get(), out, static_cast<t_int>(n), static_cast<int>(nchans));
    host::fail_getbytes_after(-1);
    if (!returned)
        fail("the perform routine did not return the position after its arguments");
    const std::size_t silent = s.follow_build(nchans);
    if ((silent != 0) != !host::errors().empty())
        fail("channels without lines and errors on the console do not agree");
    if (host::errors().size() > 1 || host::getbytes_failures() > 1)
        fail("a DSP build asked for memory again after a request had failed, or said so twice");

    std::vector<t_sample> want(total, 0.0f);
    for (std::size_t c = 0; c < nchans; ++c)
        if (s.models[c])
            s.models[c]->block(in_copy.data() + c * n, want.data() + c * n, n);
    for (std::size_t i = 0; i < total; ++i) {
        if (bits_of(out[i]) == UNWRITTEN_BITS)
            fail("an output sample was not written");
        if (!shared && bits_of(in[i]) != bits_of(in_copy[i]))
            fail("the input vector was written");
        if (!same_sample(out[i], want[i]))
            fail("the output differs from the per-sample model");
    }
    if (!s.same_state())
        fail("the line state differs from the per-sample model");
    return total;
}

// A block the host never runs in practice, of 0 or a negative number of
// samples: nothing is read or written, the record does not change. The DSP
// build before it, for the channel count of the last block, may still find
// lines for channels that had none.
void run_empty_block(Subject& s, Bytes& b)
{
    const t_int lengths[] = {0, -1, -64};
    const t_int n = lengths[b.byte() % 3];
    t_sample in[4] = {1, 2, 3, 4};
    t_sample out[4] = {5, 6, 7, 8};
    host::Object::Perform perform = s.obj->dsp(in, out, n, static_cast<int>(s.models.size()));
    if (!perform.routine)
        fail("the \"dsp\" method did not add its perform routine");
    s.follow_build(s.models.size());
    const std::size_t size = host::find_class(Fuzzed::name)->size;
    std::vector<unsigned char> before(size);
    std::memcpy(before.data(), &s.record(), size);
    if (perform() != perform.w.data() + 5)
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
    const host::Live before = host::live();
    host::fail_getbytes_after(successes);
    {
        host::Object doomed(Fuzzed::name);
        if (doomed.created() && successes < Fuzzed::buffers)
            fail("an object was created without all its buffers");
    }
    if (host::getbytes_failures() != (successes < Fuzzed::buffers ? 1u : 0u))
        fail("a creation asked for memory again after a request had failed");
    host::fail_getbytes_after(-1);
    if (!(host::live() == before))
        fail("a failed creation left memory, a record, an inlet or an outlet behind");
}

// Jumps the counts of every channel of a delay~ ahead.
void advance_counts(Subject& s, std::uint32_t raw)
{
    Fuzzed::advance_counts(s.record(), nullptr, *s.models[0], raw);
    for (std::size_t c = 1; c < s.models.size(); ++c)
        if (s.models[c])
            Fuzzed::advance_counts(s.record(), &s.extra(c)->x_line[0], *s.models[c], raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    host::load_library(host::PD_0_55);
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
                for (auto& m : s.models)
                    if (m)
                        Fuzzed::inlet(*m, inlet, v);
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
            advance_counts(s, b.u32());
            break;
        case 5:
            run_empty_block(s, b);
            break;
        default:
            s.check_written();
            if (!s.obj->send("clear"))
                fail("the class has no \"clear\" method");
            for (auto& m : s.models)
                if (m)
                    m->clear();
            break;
        }
    }
    s.destroy();
    return 0;
}
