// What "clear" costs on a comb~ of many channels, called through the test
// host as Pd calls it: the first time, on an object that has run long
// enough to fill its lines (at 30 ms, 1323 slots of each two-second
// buffer), later times, each after the lines were filled again, and a
// "clear" a few milliseconds of running after another one, when the lines
// have written only those few milliseconds' slots since. Only the "clear" is
// timed. One block at 44.1 kHz is 1.45 ms; the targets are under 0.1 ms for
// 256 channels at 30 ms and for a "clear" 10 ms after another on 256
// channels of two-second lines. At 2000 ms the lines fill their whole
// buffers, which a "clear" after that has to zero.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "pd_host.hpp"
#include "signals.hpp"

namespace {

constexpr t_int BLOCK = 64;

// A comb~ at ms milliseconds and a reverb time of 2, with its DSP chain
// built for nchans channels of noise.
struct RunningComb {
    host::Object obj{"comb~"};
    std::vector<t_sample> in, out;
    host::Object::Perform perform;
    t_int fill_blocks; // enough to write every slot of the line

    RunningComb(int nchans, t_float ms)
        : in(signals::noise(static_cast<std::size_t>(nchans) * BLOCK, 5)), out(in.size()),
          fill_blocks(static_cast<t_int>(ms * 44.1f) / BLOCK + 1)
    {
        obj.send_float(1, ms);
        obj.send_float(2, 2);
        perform = obj.dsp(in.data(), out.data(), BLOCK, nchans);
    }

    void fill() { run_blocks(fill_blocks); }

    void run_blocks(t_int blocks)
    {
        for (t_int b = 0; b < blocks; ++b)
            perform();
    }

    double clear_seconds()
    {
        const auto start = std::chrono::steady_clock::now();
        obj.send("clear");
        const auto end = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(end - start).count();
    }
};

void start_as_a_fresh_pd()
{
    host::load_library(host::PD_0_55);
#if defined(__GLIBC__)
    // A fixed threshold keeps glibc from serving the buffers of later
    // objects from memory an earlier one touched: like those of a fresh Pd,
    // every object's buffers are pages not yet touched.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void clear_first(benchmark::State& state)
{
    start_as_a_fresh_pd();
    const int nchans = static_cast<int>(state.range(0));
    const auto ms = static_cast<t_float>(state.range(1));
    for (auto _ : state) {
        RunningComb comb(nchans, ms);
        comb.fill();
        state.SetIterationTime(comb.clear_seconds());
    }
}

void clear_later(benchmark::State& state)
{
    start_as_a_fresh_pd();
    const int nchans = static_cast<int>(state.range(0));
    const auto ms = static_cast<t_float>(state.range(1));
    RunningComb comb(nchans, ms);
    comb.fill();
    comb.clear_seconds();
    for (auto _ : state) {
        comb.fill();
        state.SetIterationTime(comb.clear_seconds());
    }
}

// A "clear" after some milliseconds of running since the one before, on
// lines that had been filled before that. Between iterations the lines run
// on, untimed, so that over the iterations the two clears fall at write
// positions spread evenly over the whole line.
void clear_after(benchmark::State& state)
{
    start_as_a_fresh_pd();
    const int nchans = static_cast<int>(state.range(0));
    const auto ms = static_cast<t_float>(state.range(1));
    const auto since_blocks =
        static_cast<t_int>(static_cast<t_float>(state.range(2)) * 44.1f) / BLOCK + 1;
    RunningComb comb(nchans, ms);
    comb.fill();
    const t_int step_blocks = comb.fill_blocks / static_cast<t_int>(state.max_iterations);
    for (auto _ : state) {
        comb.run_blocks(step_blocks);
        comb.clear_seconds();
        comb.run_blocks(since_blocks);
        state.SetIterationTime(comb.clear_seconds());
    }
}

// Channels and delay time in milliseconds.
BENCHMARK(clear_first)
    ->Args({256, 30})
    ->Args({1024, 30})
    ->Args({256, 2000})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(clear_later)
    ->Args({256, 30})
    ->Args({1024, 30})
    ->Args({256, 2000})
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);
// Channels, delay time and the milliseconds run since the last "clear".
BENCHMARK(clear_after)
    ->Args({256, 2000, 10})
    ->Args({1024, 2000, 10})
    ->Args({256, 30, 10})
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
