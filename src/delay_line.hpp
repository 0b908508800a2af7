// Delay-line mechanics shared by every Quillmoss object: the buffer, the
// index step, line lengths, the decay gain (decay_gain.hpp) and the
// precision rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <m_pd.h>

#include "decay_gain.hpp"
#include "sample_lanes.hpp"

namespace quillmoss {

// Samples and parameters are single precision: buffer sizes, the rounding of
// every stored value and the bit patterns the gain memo compares assume it.
static_assert(sizeof(t_float) == 4 && sizeof(t_sample) == 4,
              "Quillmoss is built for Pd's single-precision floats");

// Capacity of every delay-line buffer, in samples: two seconds at the fixed
// 44,100 Hz the objects assume, whatever rate the host runs at.
constexpr std::int32_t DELBUF_SAMPLES = 88200;

// Size of one buffer in bytes, as handed to getbytes and back to freebytes.
constexpr std::size_t DELBUF_BYTES = DELBUF_SAMPLES * sizeof(t_sample);

// Samples per millisecond used to turn a delay time into a line length.
constexpr double SAMPLES_PER_MS = 44.1;

// Advance one line by a sample: the read index moves one slot forward modulo
// n and the write index becomes the slot just behind it. The write index is
// derived afresh every time, never stepped on its own. n must be at least 1;
// the read index may lie anywhere in 0 … DELBUF_SAMPLES - 1 after n shrank.
inline void delay_line_step(std::int32_t& r, std::int32_t& w, std::int32_t n)
{
    ++r;
    if (r >= n) {
        r -= n;
        // Only after the line shrank can r still be out of range; a remainder
        // brings it back in one step instead of a loop over the old length.
        if (r >= n)
            r %= n;
    }
    w = r - 1;
    if (w < 0)
        w += n;
}

// The chunks of Width, Width / 2, … 1 samples that make up left (fewer
// than 2 × Width), from sample j on.
template <int Width, typename Tick> QUILLMOSS_INLINE void run_tail(t_int left, t_int j, Tick tick)
{
    if (left & Width) {
        tick(std::integral_constant<int, Width>{}, j);
        j += Width;
    }
    if constexpr (Width > 1)
        run_tail<Width / 2>(left, j, tick);
}

// Hands samples 0 … run - 1 to tick(width, j), width samples from j on:
// Lanes at a time, two vectors per turn to keep the processor's units
// busier, then what is left of the run, fewer than a turn, in chunks of
// Lanes, Lanes / 2, … 1, as the bits of the count left say. width is a
// std::integral_constant, for tick to pass on as a template argument.
template <int Lanes, typename Tick> QUILLMOSS_INLINE void run_in_lanes(t_int run, Tick tick)
{
    constexpr t_int TURN = 2 * Lanes;
    const t_int whole = run & ~(TURN - 1);
    for (t_int j = 0; j < whole; j += TURN) {
        tick(std::integral_constant<int, Lanes>{}, j);
        tick(std::integral_constant<int, Lanes>{}, j + Lanes);
    }
    const t_int left = run - whole;
    // Most runs end on a whole turn.
    if (left == 0)
        return;
    run_tail<Lanes>(left, whole, tick);
}

// Runs one line through n samples exactly as n calls of delay_line_step
// would, each followed by kernel.tick<1>(read slot, write slot, i), but
// without a step per sample. While the length stays the same the write slot
// of every sample is the slot read at the sample before, so between two wraps
// sample i + 1 reads the slot after the one sample i read and writes the one
// sample i read. Such a run is handed to kernel.tick<Lanes> a few samples at
// a time: a slot is written only after it was read and is not read again
// before the line wraps, so the samples of a run do not depend on each other
// and the output is the same whatever the block length, even a block longer
// than the loop delay. Only the sample at each wrap (read slot 0, write slot
// N - 1), the tail of a run and the first sample after the line shrank go one
// at a time.
//
// r and w are the line's indices, updated as the steps would leave them;
// kernel.tick<K>(src, dst, i) reads K slots from src, writes K slots to dst
// and handles samples i … i + K - 1 of the block. n must be at least 1.
template <int Lanes, typename Kernel>
QUILLMOSS_INLINE void delay_line_process(const Kernel kernel, t_sample* buf, std::int32_t& rpos,
                                         std::int32_t& wpos, std::int32_t n_line, t_int n)
{
    // Kernel and indices by value in locals: the stores into the buffer
    // could otherwise be taken to change them, and they would be read anew
    // from memory at every sample.
    std::int32_t r = rpos;
    if (__builtin_expect(n == 1, 0)) {
        // A block of one sample (a subpatch with block~ 1): the step and
        // the sample, with none of the runs' bookkeeping.
        std::int32_t w = 0;
        delay_line_step(r, w, n_line);
        kernel.template tick<1>(buf + r, buf + w, 0);
        rpos = r;
        wpos = w;
        return;
    }
    if (BASELINE_LANES > 1 && r + n < n_line) {
        // Most blocks end before the line does: a single run, and none of
        // the bookkeeping of the wraps below. On 32-bit ARM, whose kernels
        // go one sample at a time, the loop below costs as little, and a
        // second copy of it was scheduled worse.
        const t_sample* src = buf + r + 1;
        t_sample* dst = buf + r;
        run_in_lanes<Lanes>(n, [&](auto width, t_int j) QUILLMOSS_INLINE_LAMBDA {
            kernel.template tick<decltype(width)::value>(src + j, dst + j, j);
        });
        r += static_cast<std::int32_t>(n);
        rpos = r;
        wpos = r == 0 ? n_line - 1 : r - 1;
        return;
    }
    t_int i = 0;
    if (r >= n_line) {
        // The line shrank since the last block: the step brings r back in.
        std::int32_t w = 0;
        delay_line_step(r, w, n_line);
        kernel.template tick<1>(buf + r, buf + w, i);
        ++i;
    }
    // From here on r is the slot read at the previous sample.
    while (i < n) {
        if (r == n_line - 1) {
            kernel.template tick<1>(buf, buf + r, i);
            r = 0;
            ++i;
            continue;
        }
        const t_int left = n - i;
        const t_int to_wrap = n_line - 1 - r;
        const t_int run = left < to_wrap ? left : to_wrap;
        const t_sample* src = buf + r + 1;
        t_sample* dst = buf + r;
        run_in_lanes<Lanes>(run, [&](auto width, t_int j) QUILLMOSS_INLINE_LAMBDA {
            kernel.template tick<decltype(width)::value>(src + j, dst + j, i + j);
        });
        r += static_cast<std::int32_t>(run);
        i += run;
    }
    rpos = r;
    wpos = r == 0 ? n_line - 1 : r - 1;
}

// Stores values computed for a feedback line (Lanes of them at once),
// rounded to single precision. A NaN or an infinity would come round the
// loop for ever, and a value below the smallest normal float would be worked
// on differently by hosts that flush subnormals and hosts that do not, so
// each is stored as +0 instead (narrow_storable): once the input is finite
// again the loop holds only finite values, and every host holds the same
// ones. Only what enters a line is changed here, never what the object puts
// out.
template <int Lanes>
QUILLMOSS_INLINE void delay_line_feed(t_sample* dst, typename lanes<Lanes>::doubles v)
{
    lanes<Lanes>::store(dst, narrow_storable<Lanes>(v));
}

// The shortest and the longest delay time a line of comb~ or allpass~ can
// have, in milliseconds, and the time from which on the line is held at its
// longest.
constexpr t_float SHORTEST_LINE_MS = 1.0f;
constexpr t_float LONGEST_LINE_MS = 2000.0f;
constexpr t_float BEYOND_LINE_MS = 2001.0f;

// Line length for a delay time in milliseconds: the whole milliseconds times
// 44.1, truncated. Times outside 1 … 2001 ms would give lengths the buffer
// cannot hold (0, negative, or beyond DELBUF_SAMPLES), so they are clamped to
// 1 … DELBUF_SAMPLES before any cast; the comparisons are written so that NaN
// takes the short end.
inline std::int32_t delay_line_length(t_float ms)
{
    if (!(ms >= SHORTEST_LINE_MS))
        return 1;
    if (ms >= BEYOND_LINE_MS)
        return DELBUF_SAMPLES;
    const auto whole_ms = static_cast<std::int32_t>(ms);
    return static_cast<std::int32_t>(static_cast<double>(whole_ms) * SAMPLES_PER_MS);
}

// The delay time a decay gain is worked out for: the time the line has.
// Under 1 ms, for negative times and NaN the line is one slot long and the
// gain is the one for 1 ms; from 2001 ms on, infinity included, the line is
// held at 2000 ms and so is the gain. A gain for the time asked would not
// match the loop: 0 ms gives exactly 1, an integrator, and a negative time
// a gain above 1 whatever the reverb time. A subnormal time is under 1 ms
// whether the host reads it as itself or as 0, so it gets what +0 gets on
// every host, here and in delay_line_length, with no test of its bits.
inline t_float gain_delay_ms(t_float ms)
{
    if (!(ms >= SHORTEST_LINE_MS))
        return SHORTEST_LINE_MS;
    if (ms >= BEYOND_LINE_MS)
        return LONGEST_LINE_MS;
    return ms;
}

// The reverb time a decay gain is worked out for. One whose magnitude is
// below the smallest normal float, -0 among them (which looks like 0 on
// screen but would give an infinite gain), acts as +0, a single pass through
// the loop, and so does NaN; every other time is used as it is. The test is
// on the bits, as for every input (input_or_zero): a compare of floats reads
// a subnormal as 0 under denormals-are-zero and as itself elsewhere, and a
// negative one would give a single pass on one host and an infinite gain on
// another.
inline t_float gain_reverb_time(t_float rvt)
{
    const t_float kept = input_or_zero<1>(rvt);
    return std::isnan(kept) ? 0.0f : kept;
}

// The largest decay gain comb~ and allpass~ multiply with: the largest
// finite double.
constexpr double LARGEST_GAIN = std::numeric_limits<double>::max();

// The decay gain comb~ and allpass~ multiply with. One at or below the
// smallest normal double (from very short reverb times) is 0. So small a
// gain changes no stored sample, but hosts that flush subnormals work it out
// as 0 and others do not, and it decides whether an infinite input times the
// gain is infinite or NaN.
inline double loop_gain(double g) { return g <= std::numeric_limits<double>::min() ? 0.0 : g; }

// allpass~'s gain: loop_gain, and one too large for a double (a reverb time a
// hair below 0) is LARGEST_GAIN, not infinity. allpass~ puts its input times
// the gain out at once, and times a silent input an infinite gain gives NaN
// (inf × 0); the largest finite gain gives 0 there, and times anything else
// it overflows as infinity would, into values the line stores as 0. comb~
// keeps an infinite gain: its output is read from its line alone, which
// stores inf × anything as 0, so it stays silent.
inline double finite_loop_gain(double g)
{
    const double kept = loop_gain(g);
    return kept > LARGEST_GAIN ? LARGEST_GAIN : kept;
}

// The bits of a parameter, to tell one value from another exactly: 0 and -0
// give different gains, and a NaN is the same value as itself.
inline std::uint32_t float_bits(t_float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The decay gain the last block worked out, and the bits of the two fields
// it came from. decay_gain costs as much as a few dozen samples of a line,
// so a routine calls it again only when a field changed. known is 0 until the
// first block, as the host hands records out zero-filled.
struct t_gain_memo {
    std::uint32_t x_first_bits;
    std::uint32_t x_second_bits;
    std::int32_t x_known;
    double x_gain;
};

// memo's gain for the two fields, from compute(first, second) when they are
// not the ones it holds.
template <typename Compute>
QUILLMOSS_INLINE double remembered_gain(t_gain_memo& memo, t_float first, t_float second,
                                        Compute compute)
{
    const std::uint32_t a = float_bits(first);
    const std::uint32_t b = float_bits(second);
    if (!memo.x_known || memo.x_first_bits != a || memo.x_second_bits != b) {
        memo.x_first_bits = a;
        memo.x_second_bits = b;
        memo.x_known = 1;
        memo.x_gain = compute(first, second);
    }
    return memo.x_gain;
}

// A zero-filled buffer of DELBUF_SAMPLES samples from the host, or null when
// the host has no memory left.
t_sample* delay_buffer_new();

// Gives a buffer back to the host; a null buffer is ignored.
void delay_buffer_free(t_sample* buf);

// Every line keeps the slots written since it was made or last cleared, so
// that "clear" zeroes those and no others, in time proportional to what the
// line was used for since then rather than to its buffer. They are noted
// once a block, before the block runs, as the range the block will write;
// the sample loops keep no count of their own.
//
// The slots a line writes follow one another round the line, so while its
// length stays the same all it has written since a clear is at most two runs
// of slots: one from the first slot written on, and one from slot 0 on once
// the line has wrapped, until the two meet. A change of length can move the
// write position elsewhere and start a third run; then the two runs nearest
// each other are joined, and "clear" zeroes the unwritten slots between them
// as well, never more than the line's longest length since the clear.
struct t_slot_run {
    std::int32_t x_begin; // first slot of the run
    std::int32_t x_end;   // one past its last; x_begin when the run is empty
};

// The written slots of one line; both runs empty when the host hands out the
// record zero-filled.
struct t_written {
    t_slot_run x_run[2];
};

// delay_line_mark's work for a line not yet covered by its first run.
void delay_line_mark_runs(t_written& written, std::int32_t first, std::int32_t len, t_int n);

// The slot the next step of a line writes: the one its read index stands on,
// taken modulo len after the line shrank.
inline std::int32_t delay_line_next_write(std::int32_t rpos, std::int32_t len)
{
    return rpos < len ? rpos : rpos % len;
}

// Notes the slots that n samples write on a line of length len whose next
// write is slot first (0 <= first < len): one slot a sample from there,
// wrapping at len. Once a line has been round since the last clear one run
// covers it, the first (the runs are kept in order): most blocks stop here,
// at a test as cheap as a single mark's, and only the others make the call.
inline void delay_line_mark(t_written& written, std::int32_t first, std::int32_t len, t_int n)
{
    const t_slot_run& lowest = written.x_run[0];
    if (n <= 0 || (lowest.x_begin == 0 && lowest.x_end >= len))
        return;
    delay_line_mark_runs(written, first, len, n);
}

// Silences a line: the slots of buf it wrote since it was made or last
// cleared become 0, and it has written none since. The indices are the
// caller's and stay where they are. Allocates nothing, so a "clear" message
// may call it between any two blocks.
void delay_line_clear(t_sample* buf, t_written& written);

} // namespace quillmoss
