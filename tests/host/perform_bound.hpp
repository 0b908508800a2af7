// A bound on how long one call of a perform routine may take in the test
// host. A loop in the library that never ends would otherwise hold a test
// until ctest's timeout, minutes later, with nothing said; a watchdog thread
// instead ends the test program once a single call has run for
// PERFORM_BOUND_SECONDS, saying so. No call in the tests comes near it: the
// longest take milliseconds natively and well under a second emulated or
// under the sanitizers.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace host {

constexpr int PERFORM_BOUND_SECONDS = 10;

namespace perform_bound_detail {

// Which call is under way (counted from 1), and whether one is: the calls
// store them, the watchdog reads them once a second.
inline std::atomic<unsigned> call_number{0};
inline std::atomic<bool> in_call{false};

inline void watch()
{
    unsigned seen = 0;
    int seconds = 0;
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
        const unsigned now = call_number.load(std::memory_order_relaxed);
        if (!in_call.load(std::memory_order_relaxed) || now != seen) {
            seen = now;
            seconds = 0;
            continue;
        }
        if (++seconds >= PERFORM_BOUND_SECONDS) {
            std::fprintf(stderr,
                         "test host: a perform routine has not returned after %d s: a loop in "
                         "it does not end\n",
                         PERFORM_BOUND_SECONDS);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
    }
}

#if defined(_WIN32)
inline DWORD WINAPI watch_thread(LPVOID)
{
    watch();
    return 0;
}
#else
inline void* watch_thread(void*)
{
    watch();
    return nullptr;
}
#endif

// Starts the watchdog once, at the first call.
inline void start_watchdog()
{
    static const bool started = [] {
#if defined(_WIN32)
        const HANDLE thread = CreateThread(nullptr, 0, watch_thread, nullptr, 0, nullptr);
        if (thread)
            CloseHandle(thread);
        return thread != nullptr;
#else
        pthread_t thread;
        const bool ok = pthread_create(&thread, nullptr, watch_thread, nullptr) == 0;
        if (ok)
            pthread_detach(thread);
        return ok;
#endif
    }();
    (void)started;
}

} // namespace perform_bound_detail

// Marks one call of a perform routine, from its start to its end.
class PerformBound {
  public:
    PerformBound()
    {
        perform_bound_detail::start_watchdog();
        perform_bound_detail::call_number.fetch_add(1, std::memory_order_relaxed);
        perform_bound_detail::in_call.store(true, std::memory_order_relaxed);
    }
    ~PerformBound() { perform_bound_detail::in_call.store(false, std::memory_order_relaxed); }
    PerformBound(const PerformBound&) = delete;
    PerformBound& operator=(const PerformBound&) = delete;
};

} // namespace host
