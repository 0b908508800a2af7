// The library in the test programs of the macOS bundle is the bundle's own:
// the Quillmoss_setup the test host calls, and the few library functions the
// tests call themselves, come from its slice for this processor, which the
// Mach-O loader maps on first use. The file is the packaged Quillmoss.d_fat
// the build names, or the one QUILLMOSS_MACHO_BUNDLE names.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decay_gain.hpp"
#include "macho_loader.hpp"
#include "schroeder.hpp"

const char* bundle_path()
{
    const char* path = std::getenv("QUILLMOSS_MACHO_BUNDLE");
    return path ? path : QUILLMOSS_BUNDLE;
}

namespace {

const macho::Image& bundle()
{
    static macho::Image image;
    static bool loaded = false;
    if (!loaded) {
        std::string error;
        const std::vector<unsigned char> file = macho::read_file(bundle_path(), error);
        if (file.empty() || !macho::load(file, image, error)) {
            std::fprintf(stderr, "%s: %s\n", bundle_path(), error.c_str());
            std::abort();
        }
        loaded = true;
    }
    return image;
}

// A function the bundle defines, by its Mach-O name; its internal ones are
// in its symbol table unless the link strips their names.
template <typename Function> Function bundle_function(const char* name, bool exported)
{
    void* p = exported ? bundle().symbol(name) : bundle().defined(name);
    if (!p) {
        std::fprintf(stderr, "the bundle %s no %s\n", exported ? "exports" : "defines", name);
        std::abort();
    }
    return reinterpret_cast<Function>(p);
}

} // namespace

extern "C" void Quillmoss_setup(void)
{
    static const auto setup = bundle_function<void (*)(void)>("_Quillmoss_setup", true);
    setup();
}

namespace quillmoss {

double decay_gain(double e)
{
    static const auto f =
        bundle_function<double (*)(double)>("__ZN9quillmoss10decay_gainEd", false);
    return f(e);
}

void schroeder_allpass_gains(double& first, double& second_forward, double& second_feedback)
{
    static const auto f = bundle_function<void (*)(double&, double&, double&)>(
        "__ZN9quillmoss23schroeder_allpass_gainsERdS0_S0_", false);
    f(first, second_forward, second_feedback);
}

} // namespace quillmoss
