// Plain per-sample transcriptions of the objects, kept as reference models:
// the library's perform routines must match them bit for bit whatever the
// block lengths, parameter changes or vector sharing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <m_pd.h>

#if QUILLMOSS_HAVE_MPFR
#include "oracle.hpp"
#else
#include "decay_gain.hpp"
#endif

namespace reference {

// 0.001^e correctly rounded: MPFR's. Builds without MPFR (the cross builds,
// which have none for their target, the fuzz targets and the benchmarks)
// take the library's gain, whose bits the gain sweeps compare with hashes
// of MPFR's gains recorded in the native build.
inline double decay_gain(double e)
{
#if QUILLMOSS_HAVE_MPFR
    return oracle::remembered_decay_gain(e);
#else
    return quillmoss::decay_gain(e);
#endif
}

constexpr std::int32_t BUFFER = 88200;

inline void step(std::int32_t& r, std::int32_t& w, std::int32_t n)
{
    r = r + 1;
    while (r < 0)
        r += n;
    while (r >= n)
        r -= n;
    w = r - 1;
    while (w < 0)
        w += n;
    while (w >= n)
        w -= n;
}

inline std::int32_t line_length(t_float ms)
{
    if (!(ms >= 1.0f))
        return 1;
    if (ms >= 2001.0f)
        return BUFFER;
    const auto k = static_cast<std::int32_t>(ms);
    return static_cast<std::int32_t>(static_cast<double>(k) * 44.1);
}

// Values below the smallest normal float never take part in the
// arithmetic, so that hosts that flush subnormals and hosts that do not give
// the same results: an input sample below it counts as 0, a result below it
// (before its rounding to single precision) is +0, and so is a decay gain at
// or below the smallest normal double.
constexpr double SMALLEST_NORMAL = 0x1p-126;

inline t_sample input_value(t_sample x) { return std::fabs(x) < SMALLEST_NORMAL ? 0.0f : x; }

// What goes out, or on to the next stage: NaN and infinities as they are.
inline t_sample audible(double v)
{
    return std::fabs(v) < SMALLEST_NORMAL ? 0.0f : static_cast<t_sample>(v);
}

// What a feedback line holds: besides those tiny values, a value whose
// rounding is not finite is stored as +0.
inline t_sample line_value(double v)
{
    const t_sample f = audible(v);
    return std::isfinite(f) ? f : 0.0f;
}

// The gain comb~ multiplies with: 0 at or below the smallest normal double.
inline double loop_gain(double g) { return g <= 0x1p-1022 ? 0.0 : g; }

// allpass~'s: the same, and the largest finite double instead of infinity.
inline double finite_loop_gain(double g)
{
    return std::min(loop_gain(g), std::numeric_limits<double>::max());
}

// The delay time the gains are worked out for: that of the line, 1 … 2000 ms.
inline t_float gain_ms(t_float ms)
{
    if (!(ms >= 1.0f))
        return 1.0f;
    if (ms >= 2001.0f)
        return 2000.0f;
    return ms;
}

// The reverb time the gains are worked out for: one below the smallest
// normal float (-0 among them) and NaN count as +0.
inline t_float gain_rvt(t_float rvt)
{
    if (std::isnan(rvt) || std::fabs(rvt) < SMALLEST_NORMAL)
        return 0.0f;
    return rvt;
}

// Each model keeps the slots of each line written since the last clear, one
// by one as it writes them.
struct Written {
    std::vector<unsigned char> at = std::vector<unsigned char>(BUFFER, 0);
    std::int64_t count = 0;   // slots written
    std::int64_t longest = 0; // the longest line length written under
    std::int64_t last = -1;   // the slot written last; -1 for none
    bool following = true;    // each write on the slot after the one before, round the line

    // A write into slot of a line of length len.
    void note(std::int64_t slot, std::int64_t len)
    {
        if (last >= 0 && slot != (last + 1) % len)
            following = false;
        last = slot;
        longest = std::max(longest, len);
        unsigned char& seen = at[static_cast<std::size_t>(slot)];
        count += !seen;
        seen = 1;
    }
};

inline void clear_line(std::vector<t_sample>& buf, Written& written)
{
    buf.assign(buf.size(), 0);
    written = Written{};
}

// What is wrong with the runs an object keeps of a line's written slots
// (quillmoss::t_written), against the model's line: empty when they cover
// every slot written, and while the writes followed one another round the
// line no other, and none at or beyond the longest line length written
// under.
template <typename Runs> std::string written_runs_fault(const Runs& runs, const Written& w)
{
    std::int64_t covered = 0, inside = 0;
    for (const auto& r : runs.x_run) {
        if (r.x_begin < 0 || r.x_end < r.x_begin || r.x_end > w.longest)
            return "a run of slots " + std::to_string(r.x_begin) + " to " +
                   std::to_string(r.x_end) + " on a line at most " + std::to_string(w.longest) +
                   " long";
        covered += r.x_end - r.x_begin;
        for (auto k = r.x_begin; k < r.x_end; ++k)
            inside += w.at[static_cast<std::size_t>(k)];
    }
    const auto& a = runs.x_run[0];
    const auto& b = runs.x_run[1];
    if (a.x_begin < b.x_end && b.x_begin < a.x_end)
        return "the two runs overlap";
    if (inside != w.count)
        return std::to_string(w.count - inside) + " written slots outside the runs " +
               std::to_string(a.x_begin) + " to " + std::to_string(a.x_end) + " and " +
               std::to_string(b.x_begin) + " to " + std::to_string(b.x_end);
    if (w.following && covered != w.count)
        return "the runs cover " + std::to_string(covered) + " slots where " +
               std::to_string(w.count) + " were written, one after another";
    return "";
}

// One comb~ as the plain transcription: call block() per host block, clear()
// for a "clear" message between blocks.
struct Comb {
    std::vector<t_sample> buf = std::vector<t_sample>(BUFFER, 0);
    std::int32_t r = 0, w = 0;
    Written written;
    t_float delms = 1.0f, rvt = 0.1f;

    void block(const t_sample* in, t_sample* out, std::size_t n)
    {
        const std::int32_t len = line_length(delms);
        const double g = loop_gain(
            decay_gain((static_cast<double>(gain_ms(delms)) / gain_rvt(rvt)) * (1.0 / 441.0)));
        for (std::size_t i = 0; i < n; ++i) {
            step(r, w, len);
            const t_sample c = buf[r];
            const double x = input_value(in[i]);
            buf[w] = line_value(g * c + x);
            written.note(w, len);
            out[i] = c;
        }
    }

    void clear() { clear_line(buf, written); }
};

// One allpass~ as the plain transcription.
struct Allpass {
    std::vector<t_sample> buf = std::vector<t_sample>(BUFFER, 0);
    std::int32_t r = 0, w = 0;
    Written written;
    t_float delms = 1.0f, rvt = 0.1f;

    void block(const t_sample* in, t_sample* out, std::size_t n)
    {
        const std::int32_t len = line_length(delms);
        const double g =
            finite_loop_gain(decay_gain((static_cast<double>(gain_ms(delms)) / gain_rvt(rvt)) *
                                        static_cast<double>(1.0f / 2205.0f)));
        for (std::size_t i = 0; i < n; ++i) {
            step(r, w, len);
            const double d = buf[r];
            const double x = input_value(in[i]);
            const double y = d - g * x;
            buf[w] = line_value(g * y + x);
            written.note(w, len);
            out[i] = audible(y);
        }
    }

    void clear() { clear_line(buf, written); }
};

// One delay~ as the plain transcription, with its length clamped to 1 …
// 88176 samples (a delay time under 1 ms, or not a number, passes the input
// straight through).
struct Delay {
    std::vector<t_sample> buf = std::vector<t_sample>(BUFFER, 0);
    std::int64_t rcount = 0, wcount = 0;
    Written written;
    t_float delms = 0;

    static std::int64_t length(t_float ms)
    {
        const t_float m = std::fabs(ms);
        if (!(m >= 1.0f))
            return 1;
        if (m >= 2005.0f)
            return 2004 * 44;
        return 44 * static_cast<std::int64_t>(m);
    }

    void block(const t_sample* in, t_sample* out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t len = length(delms);
            const std::int64_t slot = ((wcount - 1) % len + len) % len;
            buf[static_cast<std::size_t>(slot)] = in[i];
            written.note(slot, len);
            out[i] = buf[static_cast<std::size_t>((rcount % len + len) % len)];
            ++rcount;
            ++wcount;
        }
    }

    void clear() { clear_line(buf, written); }
};

// One schroeder~ as the plain transcription.
struct Schroeder {
    static constexpr std::int32_t LEN[6] = {1309, 1636, 1944, 1909, 220, 74};
    std::vector<t_sample> buf[6];
    std::int32_t r[6] = {}, w[6] = {};
    Written written[6];
    t_float rvt = 0.1f;

    Schroeder()
    {
        for (auto& b : buf)
            b.assign(BUFFER, 0);
    }

    void block(const t_sample* in, t_sample* out, std::size_t n)
    {
        const float scale = 1.0f / 44100.0f;
        t_sample g[4];
        for (int k = 0; k < 4; ++k)
            g[k] = audible(decay_gain((static_cast<double>(LEN[k]) / gain_rvt(rvt)) *
                                      static_cast<double>(scale)));
        const double a = decay_gain(0.002272023133326448);
        const double b = decay_gain(0.0022471910112359553);
        const double bf = decay_gain(0.002247873633049818);
        for (std::size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 6; ++k) {
                step(r[k], w[k], LEN[k]);
                written[k].note(w[k], LEN[k]);
            }
            const double x = input_value(in[i]);
            double c[4];
            for (int k = 0; k < 4; ++k) {
                c[k] = buf[k][r[k]];
                buf[k][w[k]] = line_value(g[k] * c[k] + x);
            }
            const double s = audible(((c[3] + c[2]) + c[1]) + c[0]);
            const double d5 = buf[4][r[4]];
            const double y = d5 - a * s;
            buf[4][w[4]] = line_value(a * y + s);
            const double p = audible(y);
            const double d6 = buf[5][r[5]];
            const double z = d6 - b * p;
            buf[5][w[5]] = line_value(bf * z + p);
            out[i] = audible(z);
        }
    }

    void clear()
    {
        for (int k = 0; k < 6; ++k)
            clear_line(buf[k], written[k]);
    }
};

} // namespace reference
