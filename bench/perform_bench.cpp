// ns per sample of each perform routine, called through the test host as Pd
// would call it, and of the plain per-sample model it must match, at block
// lengths 1, 64 and 1024. Quote the ratio of the two from one run
// (bench/ratios.py runs this and prints them).
#include <benchmark/benchmark.h>

#include <vector>

#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

namespace {

// One block of noise, fed again and again: the routines' cost does not
// depend on the values (no denormals arise from noise at these gains).
std::vector<t_sample> block_of_noise(std::size_t n) { return signals::noise(n, 3); }

// Samples per second; bench/ratios.py turns them into ns per sample.
void per_sample(benchmark::State& state, std::size_t n)
{
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// The library's routine: the object is created and its "dsp" method run once,
// then the routine is called block after block.
void library(benchmark::State& state, const char* cls, t_float arg,
             std::initializer_list<std::pair<std::size_t, t_float>> inlets)
{
    host::load_library();
    const auto n = static_cast<std::size_t>(state.range(0));
    host::Object obj(cls, arg);
    for (const auto& [inlet, value] : inlets)
        obj.send_float(inlet, value);
    auto in = block_of_noise(n);
    std::vector<t_sample> out(n);
    auto perform = obj.dsp(in.data(), out.data(), static_cast<t_int>(n));
    // The routine itself, in the processor's own floating-point mode.
    for (auto _ : state) {
        perform.routine(perform.w.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

template <typename Model> void model(benchmark::State& state, Model m)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    auto in = block_of_noise(n);
    std::vector<t_sample> out(n);
    for (auto _ : state) {
        m.block(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
}

reference::Comb comb_model(t_float ms)
{
    reference::Comb m;
    m.delms = ms;
    return m;
}

reference::Allpass allpass_model(t_float ms)
{
    reference::Allpass m;
    m.delms = ms;
    return m;
}

reference::Delay delay_model(t_float ms)
{
    reference::Delay m;
    m.delms = ms;
    return m;
}

reference::Schroeder schroeder_model(t_float rvt)
{
    reference::Schroeder m;
    m.rvt = rvt;
    return m;
}

void comb_1ms(benchmark::State& s) { library(s, "comb~", 0, {{1, 1.0f}}); }
void comb_1ms_model(benchmark::State& s) { model(s, comb_model(1)); }
void comb_30ms(benchmark::State& s) { library(s, "comb~", 0, {{1, 30.0f}}); }
void comb_30ms_model(benchmark::State& s) { model(s, comb_model(30)); }
void allpass_1ms(benchmark::State& s) { library(s, "allpass~", 0, {{1, 1.0f}}); }
void allpass_1ms_model(benchmark::State& s) { model(s, allpass_model(1)); }
void allpass_30ms(benchmark::State& s) { library(s, "allpass~", 0, {{1, 30.0f}}); }
void allpass_30ms_model(benchmark::State& s) { model(s, allpass_model(30)); }
void delay_30ms(benchmark::State& s) { library(s, "delay~", 30, {}); }
void delay_30ms_model(benchmark::State& s) { model(s, delay_model(30)); }
void schroeder_rvt2(benchmark::State& s) { library(s, "schroeder~", 0, {{1, 2.0f}}); }
void schroeder_rvt2_model(benchmark::State& s) { model(s, schroeder_model(2)); }

// Each routine directly before its model, so the pair runs under the same
// conditions.
#define QUILLMOSS_PAIR(name)                                                                       \
    BENCHMARK(name)->Arg(1)->Arg(64)->Arg(1024);                                                   \
    BENCHMARK(name##_model)->Arg(1)->Arg(64)->Arg(1024)

QUILLMOSS_PAIR(comb_1ms);
QUILLMOSS_PAIR(comb_30ms);
QUILLMOSS_PAIR(allpass_1ms);
QUILLMOSS_PAIR(allpass_30ms);
QUILLMOSS_PAIR(delay_30ms);
QUILLMOSS_PAIR(schroeder_rvt2);

} // namespace

BENCHMARK_MAIN();
