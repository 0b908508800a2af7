/* Stands in for the macOS SDK's <dlfcn.h> in the cross build of the macOS
   bundle: dlsym, with which the library looks up a function of newer Pds in
   the running Pd. Darwin's RTLD_DEFAULT is the handle -2 (glibc's is 0),
   the search of every image loaded, in load order. */
#ifndef QUILLMOSS_MACOS_DLFCN_H
#define QUILLMOSS_MACOS_DLFCN_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTLD_DEFAULT ((void *)-2)

void *dlsym(void *handle, const char *symbol);

#ifdef __cplusplus
}
#endif

#endif
