# Sourced by the scripts beside it: makes sure the Debian packages a task
# needs are installed. As root it installs what is missing (apt-get update
# first); as anyone else it prints the command to run and stops.

# Packages every build and test needs.
QUILLMOSS_BUILD_PACKAGES="cmake make g++ binutils python3 puredata-core puredata-dev"
# MPFR is the oracle of the decay gain's tests, never linked into the library.
# puredata-extra holds rev1~ to rev3~, which the help patches' "see also" row
# creates in the installed Pd. tclsh runs Pd's deken plugin on the packages.
QUILLMOSS_TEST_PACKAGES="libgtest-dev clang-format libmpfr-dev puredata-extra tcl"
# Cross builds: arm64 and armhf (unit tests and Debian's Pd for them under
# qemu-user), i386 (run natively through its own loader), all with
# GoogleTest built from its sources, and 64-bit and 32-bit Windows
# (mingw-w64; the unit tests and Windows Pd under Wine).
QUILLMOSS_CROSS_PACKAGES="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu qemu-user
    googletest g++-mingw-w64-x86-64 g++-mingw-w64-i686-posix wine64"
# scripts/pd-versions: Debian's older and newer Pds are fetched with apt-get
# download, checked against Debian's archive keyring.
QUILLMOSS_PD_VERSIONS_PACKAGES="debian-archive-keyring"
# The checking builds: clang and its sanitizer and fuzzer runtimes for the
# fuzz targets, valgrind for the memory check of real Pd.
QUILLMOSS_CHECK_PACKAGES="clang-14 libclang-rt-14-dev valgrind"

quillmoss_need() {
    missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
        exit 1
    fi
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
}

# Packages the demo draws its pictures with, and those that take screenshots
# of the help patches in Pd's GUI on a virtual X display.
QUILLMOSS_DEMO_PACKAGES="sox gnuplot-nox"
QUILLMOSS_GUI_PACKAGES="xvfb puredata-gui imagemagick xdotool"

# The macOS bundle, cross-built: clang, lld's ld64.lld and llvm-lipo, and
# libc++'s headers (no code of libc++ goes into the bundle); its slices
# run in the test host under qemu-user (above).
QUILLMOSS_CROSS_PACKAGES="$QUILLMOSS_CROSS_PACKAGES clang-16 lld-16 llvm-16 libc++-16-dev"

# Benchmarks (bench/): Google Benchmark, which the tests' build also compiles
# them with, and Pd's own objects the real-Pd benchmark compares with.
QUILLMOSS_TEST_PACKAGES="$QUILLMOSS_TEST_PACKAGES libbenchmark-dev"
QUILLMOSS_BENCH_PACKAGES="libbenchmark-dev puredata-extra pd-freeverb"
