// Whether the running Pd has multichannel signals, and the two things the
// objects do with them: read an input's channel count and set an output's.
#include "multichannel.hpp"

#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
// glibc 2.34 moved dlsym into libc under a new symbol version, and a
// reference to it would keep the library from loading with an older glibc.
// The version every glibc of the architecture has serves as well.
#if defined(__GLIBC__)
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
#elif defined(__i386__)
__asm__(".symver dlsym,dlsym@GLIBC_2.0");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif
#endif
#endif

namespace quillmoss {

namespace {

// The first Pd with multichannel signals.
constexpr int MULTICHANNEL_MAJOR = 0;
constexpr int MULTICHANNEL_MINOR = 54;

// Pd's signal_setmultiout, or null while the running Pd has no
// multichannel signals; every other routine here tells the two cases apart
// by it.
t_setmultiout setmultiout;

// The function of that name in the running Pd, or null. On Windows the
// functions are in the module that pd_new comes from (pd.dll in Pd's own
// builds); elsewhere in the host's global scope, where the library's own
// references to Pd were resolved.
t_setmultiout find_setmultiout()
{
    const char* const name = "signal_setmultiout";
#if defined(_WIN32)
    HMODULE pd = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&pd_new), &pd))
        return nullptr;
    return reinterpret_cast<t_setmultiout>(GetProcAddress(pd, name));
#else
    return reinterpret_cast<t_setmultiout>(dlsym(RTLD_DEFAULT, name));
#endif
}

} // namespace

void multichannel_setup()
{
    int major = 0, minor = 0, bugfix = 0;
    sys_getversion(&major, &minor, &bugfix);
    const bool has_multichannel =
        major > MULTICHANNEL_MAJOR || (major == MULTICHANNEL_MAJOR && minor >= MULTICHANNEL_MINOR);
    // An older Pd has no such function; the lookup is not even tried there.
    setmultiout = has_multichannel ? find_setmultiout() : nullptr;
}

int multichannel_class_flags() { return setmultiout ? MULTICHANNEL_CLASS_FLAG : 0; }

int signal_nchans(const t_signal* s)
{
    if (!setmultiout)
        return 1;
    // Read at its place in the newer layout, through bytes: t_signal as
    // declared by older headers has no such field.
    int nchans;
    std::memcpy(&nchans, reinterpret_cast<const char*>(s) + offsetof(t_signal_head, s_nchans),
                sizeof nchans);
    return nchans;
}

void signal_set_nchans(t_signal** sp, int nchans)
{
    if (setmultiout)
        setmultiout(sp, nchans);
}

} // namespace quillmoss
