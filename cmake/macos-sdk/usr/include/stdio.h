/* Stands in for the macOS SDK's <stdio.h>, which this machine has no copy
   of, in the cross build of the macOS bundle. Pd's m_pd.h names FILE in two
   declarations the library never calls; the library does no input or
   output of its own. */
#ifndef QUILLMOSS_MACOS_STDIO_H
#define QUILLMOSS_MACOS_STDIO_H

typedef struct __sFILE FILE;

#endif
