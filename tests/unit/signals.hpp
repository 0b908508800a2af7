// Signals and comparisons the unit tests share.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <m_pd.h>

namespace signals {

inline std::vector<t_sample> impulse(std::size_t len, t_sample height = 1)
{
    std::vector<t_sample> v(len, 0);
    if (len)
        v[0] = height;
    return v;
}

inline std::vector<t_sample> constant(std::size_t len, t_sample value)
{
    return std::vector<t_sample>(len, value);
}

// Repeatable noise in -1 … 1 from a small linear congruential generator.
inline std::vector<t_sample> noise(std::size_t len, std::uint32_t seed = 1)
{
    std::vector<t_sample> v(len);
    for (auto& s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<t_sample>(static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
    }
    return v;
}

inline std::uint32_t bits(t_sample s)
{
    std::uint32_t b;
    std::memcpy(&b, &s, sizeof b);
    return b;
}

// Index of the first sample whose bits differ, or -1 when the two agree.
inline long first_difference(const std::vector<t_sample>& a, const std::vector<t_sample>& b)
{
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i]))
            return static_cast<long>(i);
    return -1;
}

// Positions of the non-zero samples.
inline std::vector<std::size_t> nonzero(const std::vector<t_sample>& v)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0)
            at.push_back(i);
    return at;
}

} // namespace signals
