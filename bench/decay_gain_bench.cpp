// ns per call of decay_gain against the C library's pow(0.001, e), over the
// exponents comb~ and allpass~ form from realistic parameters (delay times
// in tenths of a millisecond, reverb times of three significant digits),
// over the whole range of exponents, and over the exponents whose rounding
// only the accurate path decides. The gain memo calls decay_gain only when
// a parameter changes; the target is within about 3 times pow's cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "decay_gain.hpp"
#include "gain_sweep.hpp"

namespace {

std::vector<double> realistic_exponents()
{
    const std::vector<float> delays = gain_sweep::tenth_millisecond_delays();
    const std::vector<float> rvts = gain_sweep::three_digit_reverb_times();
    gain_sweep::Random random{7};
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i) {
        const float ms = delays[random.next() % delays.size()];
        const float rvt = rvts[random.next() % rvts.size()];
        const double ratio = static_cast<double>(ms) / static_cast<double>(rvt);
        v.push_back(ratio * (i % 2 ? gain_sweep::COMB_SCALE : gain_sweep::ALLPASS_SCALE));
    }
    return v;
}

std::vector<double> whole_range_exponents()
{
    gain_sweep::Random random{8};
    std::vector<double> v;
    for (int i = 0; i < 4096; ++i)
        v.push_back(-103 + 211 * random.unit());
    return v;
}

template <typename F> void run(benchmark::State& state, const std::vector<double>& e, F f)
{
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(e[i]));
        i = (i + 1) % e.size();
    }
    state.SetItemsProcessed(state.iterations());
}

double library(double e) { return quillmoss::decay_gain(e); }
double libc(double e) { return std::pow(0.001, e); }

void decay_gain_realistic(benchmark::State& s) { run(s, realistic_exponents(), library); }
void pow_realistic(benchmark::State& s) { run(s, realistic_exponents(), libc); }
void decay_gain_whole_range(benchmark::State& s) { run(s, whole_range_exponents(), library); }
void pow_whole_range(benchmark::State& s) { run(s, whole_range_exponents(), libc); }
// Exponents the fast path cannot round (tests/unit/test_decay_gain.cpp).
void decay_gain_accurate_path(benchmark::State& s)
{
    run(s,
        {-0x1.ace5c5d38bb59p-4, 0x1.8fd77c111a318p+3, 0x1.09715d415f942p-3, 0x1.3b36ab33a08e6p+6},
        library);
}

BENCHMARK(decay_gain_realistic);
BENCHMARK(pow_realistic);
BENCHMARK(decay_gain_whole_range);
BENCHMARK(pow_whole_range);
BENCHMARK(decay_gain_accurate_path);

} // namespace

BENCHMARK_MAIN();
