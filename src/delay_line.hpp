// Delay-line mechanics shared by every Quillmoss object: the buffer, the
// index step, line lengths, the decay gain and the precision rules.
#pragma once

#include <cmath>
#include <cstdint>

#include <m_pd.h>

namespace quillmoss {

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

// Line length for a delay time in milliseconds: the whole milliseconds times
// 44.1, truncated. Times outside 1 … 2001 ms would give lengths the buffer
// cannot hold (0, negative, or beyond DELBUF_SAMPLES), so they are clamped to
// 1 … DELBUF_SAMPLES before any cast; the comparisons are written so that NaN
// takes the short end.
inline std::int32_t delay_line_length(t_float ms)
{
    if (!(ms >= 1.0f))
        return 1;
    if (ms >= 2001.0f)
        return DELBUF_SAMPLES;
    const auto whole_ms = static_cast<std::int32_t>(ms);
    return static_cast<std::int32_t>(static_cast<double>(whole_ms) * SAMPLES_PER_MS);
}

// 0.001 to the power e: the loop gain that brings a recirculating signal down
// by 60 dB after 1/e passes. Kept in double precision.
inline double decay_gain(double e) { return std::pow(0.001, e); }

// A zero-filled buffer of DELBUF_SAMPLES samples from the host, or null when
// the host has no memory left.
t_sample* delay_buffer_new();

// Gives a buffer back to the host; a null buffer is ignored.
void delay_buffer_free(t_sample* buf);

} // namespace quillmoss
