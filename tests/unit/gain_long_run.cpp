// The long run of the objects' gains, by hand (scripts/gain-long-run runs
// it on every core): every float reverb time in [0.01, 100] through
// schroeder~, and every delay time from 1 to 2000 ms in steps of 0.1 ms with
// every reverb time of three significant digits from 0.01 to 100 through
// comb~ and allpass~. Each gain, read from the object after one block, is
// compared with MPFR's correctly rounded power. It prints the counts: gains
// checked, wrong, decided by the accurate path, and different from the C
// library's pow (the double gain for comb~ and allpass~, the float gain for
// schroeder~).
//
//     gain_long_run schroeder|comb|allpass <shard> <shards>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comb.hpp"
#include "decay_gain.hpp"
#include "gain_sweep.hpp"
#include "oracle.hpp"
#include "pd_host.hpp"
#include "schroeder.hpp"

namespace {

struct Counts {
    long long gains = 0, wrong = 0, accurate = 0, unlike_pow = 0;
};

bool needs_accurate_path(double e)
{
    using namespace quillmoss::decay_gain_paths;
    if (!(std::fabs(e) >= 0x1p-60 && e >= -103 && e <= 108))
        return false;
    double r;
    return !fast_round(fast_value(e), r);
}

std::uint32_t float_bits(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

void schroeder(int shard, int shards, Counts& n)
{
    host::Object obj("schroeder~");
    t_sample in = 0, out;
    const std::uint32_t first = float_bits(0.01f), last = float_bits(100.0f);
    for (std::uint32_t b = first + static_cast<std::uint32_t>(shard); b <= last;
         b += static_cast<std::uint32_t>(shards)) {
        float rvt;
        std::memcpy(&rvt, &b, sizeof rvt);
        obj.send_float(1, rvt);
        obj.perform(&in, &out, 1);
        const t_sample* g = obj.record<quillmoss::t_schroeder>()->x_gains;
        for (int k = 0; k < 4; ++k) {
            const double e =
                (static_cast<double>(gain_sweep::SCHROEDER_COMBS[k]) / static_cast<double>(rvt)) *
                gain_sweep::SCHROEDER_SCALE;
            const auto want = static_cast<t_sample>(oracle::decay_gain(e));
            ++n.gains;
            if (float_bits(g[k]) != float_bits(want)) {
                if (++n.wrong <= 10)
                    std::printf("schroeder~ %.9g comb %d: %.9g, not %.9g\n", rvt, k + 1, g[k],
                                want);
            }
            n.accurate += needs_accurate_path(e);
            n.unlike_pow +=
                float_bits(static_cast<t_sample>(std::pow(0.001, e))) != float_bits(want);
        }
    }
}

void filter(const char* cls, double scale, int shard, int shards, Counts& n)
{
    host::Object obj(cls);
    t_sample in = 0, out;
    const std::vector<float> delays = gain_sweep::tenth_millisecond_delays();
    const std::vector<float> rvts = gain_sweep::three_digit_reverb_times();
    for (std::size_t i = static_cast<std::size_t>(shard); i < delays.size();
         i += static_cast<std::size_t>(shards)) {
        obj.send_float(1, delays[i]);
        for (const float rvt : rvts) {
            obj.send_float(2, rvt);
            obj.perform(&in, &out, 1);
            // comb~ and allpass~ keep their memo in the same place.
            const double g = obj.record<quillmoss::t_comb>()->x_memo.x_gain;
            const double e = (static_cast<double>(delays[i]) / static_cast<double>(rvt)) * scale;
            const double want = oracle::decay_gain(e);
            ++n.gains;
            if (std::memcmp(&g, &want, sizeof g) != 0 && ++n.wrong <= 10)
                std::printf("%s %.9g %.9g: %a, not %a\n", cls, delays[i], rvt, g, want);
            n.accurate += needs_accurate_path(e);
            const double p = std::pow(0.001, e);
            n.unlike_pow += std::memcmp(&p, &want, sizeof p) != 0;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s schroeder|comb|allpass <shard> <shards>\n", argv[0]);
        return 2;
    }
    const int shard = std::atoi(argv[2]), shards = std::atoi(argv[3]);
    host::load_library();
    Counts n;
    if (!std::strcmp(argv[1], "schroeder"))
        schroeder(shard, shards, n);
    else if (!std::strcmp(argv[1], "comb"))
        filter("comb~", gain_sweep::COMB_SCALE, shard, shards, n);
    else
        filter("allpass~", gain_sweep::ALLPASS_SCALE, shard, shards, n);
    std::printf("%s gains %lld wrong %lld accurate %lld unlike_pow %lld\n", argv[1], n.gains,
                n.wrong, n.accurate, n.unlike_pow);
    return n.wrong ? 1 : 0;
}
