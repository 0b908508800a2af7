// The library's entry point: announce the library and register its classes.
#include "allpass.hpp"
#include "comb.hpp"
#include "delay.hpp"
#include "schroeder.hpp"

#include <m_pd.h>

#if defined(_WIN32)
#if defined(PD_INTERNAL)
// With it, m_pd.h would declare Pd's functions as exported by this DLL instead
// of imported from pd.dll.
#error "PD_INTERNAL is for building Pd itself, not an external"
#endif
#define QUILLMOSS_EXPORT __declspec(dllexport)
#else
#define QUILLMOSS_EXPORT __attribute__((visibility("default")))
#endif

extern "C" QUILLMOSS_EXPORT void Quillmoss_setup(void)
{
    post("\nQuillmoss Library                           ");
    post("comb~ delay~ allpass~ schroeder~ - by the Quillmoss developers");
    quillmoss::comb_setup();
    quillmoss::delay_setup();
    quillmoss::allpass_setup();
    quillmoss::schroeder_setup();
}
