/* Stands in for the macOS SDK's <sys/sysctl.h> in the cross build of the
   macOS bundle: sysctlbyname, through which the library asks the system
   which vector instructions it may use (hw.optional.avx2_0 and the like). */
#ifndef QUILLMOSS_MACOS_SYS_SYSCTL_H
#define QUILLMOSS_MACOS_SYS_SYSCTL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen);

#ifdef __cplusplus
}
#endif

#endif
