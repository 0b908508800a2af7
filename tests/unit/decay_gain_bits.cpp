// Hashes decay_gain over the shared sweep of exponents and compares the hash
// with the one the native build records, where every one of these gains is
// also compared with MPFR: the same bits on this platform mean the same
// correctly rounded gains. Plain C++ without GoogleTest, so that it runs
// wherever the library is built for, under Wine and qemu too.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "decay_gain.hpp"
#include "gain_sweep.hpp"

// The hash of the sweep's gains, as the native unit tests check them.
constexpr std::uint64_t RECORDED_HASH = 0x94d99348ae2c1892ull;

int main()
{
    const std::vector<double> exponents = gain_sweep::exponents();
    std::vector<double> gains;
    gains.reserve(exponents.size());
    for (const double e : exponents)
        gains.push_back(quillmoss::decay_gain(e));
    const std::uint64_t h = gain_sweep::hash(gains);
    std::printf("%zu gains, hash 0x%016llx\n", gains.size(), static_cast<unsigned long long>(h));
    if (h != RECORDED_HASH) {
        std::printf("differs from the recorded hash 0x%016llx\n",
                    static_cast<unsigned long long>(RECORDED_HASH));
        return 1;
    }
    return 0;
}
