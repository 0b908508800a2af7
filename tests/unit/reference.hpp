// Plain per-sample transcriptions of the objects, kept as reference models:
// the library's perform routines must match them bit for bit whatever the
// block lengths, parameter changes or vector sharing.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <m_pd.h>

namespace reference {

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

// One comb~ as the plain transcription: call block() per host block.
struct Comb {
    std::vector<t_sample> buf = std::vector<t_sample>(BUFFER, 0);
    std::int32_t r = 0, w = 0;
    t_float delms = 1.0f, rvt = 0.1f;

    void block(const t_sample* in, t_sample* out, std::size_t n)
    {
        const std::int32_t len = line_length(delms);
        const double g = std::pow(0.001, (static_cast<double>(delms) / rvt) * (1.0 / 441.0));
        for (std::size_t i = 0; i < n; ++i) {
            step(r, w, len);
            const t_sample c = buf[r];
            const double x = in[i];
            buf[w] = static_cast<t_sample>(g * c + x);
            out[i] = c;
        }
    }
};

} // namespace reference
