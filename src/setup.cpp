// The library's entry point: announce the library and register its classes,
// each under its own name and under the library's, Quillmoss/<name>.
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

// The build passes the project's version; a build without it says so.
#ifndef QUILLMOSS_VERSION
#define QUILLMOSS_VERSION "(unknown version)"
#endif

extern "C" QUILLMOSS_EXPORT void Quillmoss_setup(void)
{
    post("\nQuillmoss Library                           ");
    post("Quillmoss " QUILLMOSS_VERSION ": comb~ delay~ allpass~ schroeder~");
    // Register each class, then make it reachable as "Quillmoss/<name>" as
    // well: another loaded library may have a class of the same plain name,
    // and then a patch can only be sure to get ours through the library's.
    const t_newmethod comb_new = quillmoss::comb_setup();
    class_addcreator(comb_new, gensym("Quillmoss/comb~"), A_DEFFLOAT, A_NULL);
    const t_newmethod delay_new = quillmoss::delay_setup();
    class_addcreator(delay_new, gensym("Quillmoss/delay~"), A_DEFFLOAT, A_NULL);
    const t_newmethod allpass_new = quillmoss::allpass_setup();
    class_addcreator(allpass_new, gensym("Quillmoss/allpass~"), A_DEFFLOAT, A_NULL);
    const t_newmethod schroeder_new = quillmoss::schroeder_setup();
    class_addcreator(schroeder_new, gensym("Quillmoss/schroeder~"), A_DEFFLOAT, A_NULL);
}
