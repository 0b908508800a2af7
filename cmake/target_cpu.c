/* Compiled, never run, when the build is configured: the string below names
   the processor the compiler makes code for, as Pd's file names and deken's
   package names call it. The compiler's own macros say it, whatever the
   build machine is and however the compiler was asked (a toolchain file,
   CC=i686-linux-gnu-gcc, -m32). */
#define QUILLMOSS_STR(x) #x
#define QUILLMOSS_XSTR(x) QUILLMOSS_STR(x)

#if defined(__x86_64__) || defined(_M_X64)
#define QUILLMOSS_CPU "amd64"
#elif defined(__i386__) || defined(_M_IX86)
#define QUILLMOSS_CPU "i386"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QUILLMOSS_CPU "arm64"
#elif defined(__arm__) && defined(__ARM_ARCH)
#define QUILLMOSS_CPU "armv" QUILLMOSS_XSTR(__ARM_ARCH)
#else
#define QUILLMOSS_CPU "unknown"
#endif

const char quillmoss_target_cpu[] = "QUILLMOSS_TARGET_CPU=" QUILLMOSS_CPU ";";
