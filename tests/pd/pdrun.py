"""How the real-Pd runners start a Pd: a Linux one for this machine
directly, a Linux one for another processor (Debian's arm64, armhf or i386
Pd unpacked into a directory of its own) under qemu-user or through its
own loader, a Windows one under Wine. Every difference between the Pds
under test (which version it is, what it prints that the tests must not
take for a fault, which file the library is) is kept here, so that the
runners' checks are the same for each."""
import os
import platform
import re
import struct
import subprocess

import wine

# Lines some Pds print on every start that say nothing about the patch:
# Debian's 0.55 package ships without its real-time watchdog, a Pd that
# cannot get real-time scheduling (a busy machine, a container) says so, at a
# moment of its own, before or after the library's banner, and Windows Pd,
# which has no real-time priority to give up, says that it ignores -nrt.
HARMLESS = [re.compile(r"^disabling real-time priority due to missing pd-watchdog"),
            re.compile(r"^priority \d+ scheduling failed"),
            re.compile(r"^Pd compiled without realtime priority-support, ignoring '-nrt' flag")]

# The first Pd with multichannel signals.
MULTICHANNEL = (0, 54)

# Without a GUI, Pd 0.52 and later put each message's level in front of it
# ("verbose(1): ... couldn't create"); 0.51 marks an error with "error: "
# and indents a failed box's text.
LEVEL = re.compile(r"^(verbose\(\d\): |error: )")


def message(line):
    """A console line's message, whatever the Pd's way of marking levels."""
    return LEVEL.sub("", line).strip()


# The processors as Pd names them in a library's file name (Quillmoss.l_arm
# and the like): ELF and PE machine numbers, and the host's own name.
ELF_MACHINES = {62: "amd64", 3: "i386", 183: "arm64", 40: "arm"}
PE_MACHINES = {0x8664: "amd64", 0x14C: "i386", 0xAA64: "arm64"}
HOST_CPU = {"x86_64": "amd64", "aarch64": "arm64", "i686": "i386"}.get(platform.machine(),
                                                                     platform.machine())
# How a Linux Pd for another processor runs here: under qemu-user, or, for
# i386 on an x86-64 host, natively through its own loader.
QEMU = {"arm64": "qemu-aarch64", "arm": "qemu-arm"}
# A Debian Pd unpacked with dpkg -x lies under its root at this path.
DEBIAN_PD = "/usr/lib/puredata/bin/"


def program_cpu(path):
    """The processor a Pd program is for, from its ELF or PE header; None
    for a program found on PATH or a file of neither kind."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if head[:4] == b"\x7fELF" and len(head) >= 20:
        order = "<" if head[5] == 1 else ">"
        return ELF_MACHINES.get(struct.unpack(order + "H", head[18:20])[0])
    if head[:2] == b"MZ" and len(head) >= 64:
        pe = struct.unpack("<I", head[60:64])[0]
        if head[pe:pe + 4] == b"PE\0\0":
            return PE_MACHINES.get(struct.unpack("<H", head[pe + 4:pe + 6])[0])
    return None


def add_arguments(ap):
    ap.add_argument("--pd", default="pd", help="the Pd program (pd, or pd.com with --wine)")
    ap.add_argument("--pd-version", help="its version, e.g. 0.55.2 (default: asks the Pd)")
    ap.add_argument("--wine", help="run the Pd, a Windows one, under this Wine (wine64)")
    ap.add_argument("--wine-prefix", help="the Wine prefix, under the build tree")
    ap.add_argument("--wine-base", help="the folder of the base prefixes the Wine prefix is a copy "
                                        "of (default: wine-base beside it; see wine.py)")


class Pd:
    def __init__(self, path, version=None, wine_program=None, wine_prefix=None, wine_base=None):
        # The runners start Pd in scratch directories: a path to it must not
        # depend on where they were started.
        self.path = os.path.abspath(path) if os.sep in path else path
        self.wine, self.prefix, self.wine_base = wine_program, wine_prefix, wine_base
        if self.wine and not self.prefix:
            raise SystemExit("--wine needs --wine-prefix")
        self.windows = bool(self.wine)
        self.cpu = program_cpu(self.path) or HOST_CPU
        # A Linux Pd for another processor: the root it was unpacked into
        # holds its loader and libraries.
        self.sysroot = None
        if not self.windows and self.cpu != HOST_CPU:
            if DEBIAN_PD not in self.path or (self.cpu not in QEMU and self.cpu != "i386"):
                raise SystemExit(f"{self.path}: a Pd for {self.cpu} runs here only as Debian's, "
                                 f"unpacked into a root of its own (<root>{DEBIAN_PD}pd)")
            self.sysroot = self.path.split(DEBIAN_PD)[0]
        self.native = not self.windows and self.sysroot is None
        self.version = parse_version(version) if version else self.ask_version()
        system = "Windows" if self.windows else "Linux"
        self.label = ".".join(map(str, self.version)) + \
            ("" if self.native else f" for {system} {self.cpu}")
        # The library file the build makes for this Pd's platform, and the
        # name Pd looks for first in a folder that holds every platform's.
        self.library_suffix = ".dll" if self.windows else ".pd_linux"
        self.platform_extension = (".m_" if self.windows else ".l_") + self.cpu
        # Whether [tabwrite~] stores 0 for magnitudes beyond about 2**+-64,
        # NaN and the infinities: m_pd.h's PD_BIGORSMALL, which 0.53's
        # defines for x86 and 32-bit ARM only (0 elsewhere), 0.55's for
        # arm64 too.
        self.tabwrite_zeroes_extremes = not (self.cpu == "arm64" and self.version < (0, 55))

    @classmethod
    def from_args(cls, args):
        return cls(args.pd, args.pd_version, args.wine, args.wine_prefix, args.wine_base)

    def at_least(self, *version):
        return self.version >= version

    def has_multichannel(self, what):
        """Whether this Pd has multichannel signals; if not, says that what
        needs them is skipped, and why."""
        if self.at_least(*MULTICHANNEL):
            return True
        print(f"skip  {what}: Pd {self.label} has no multichannel signals "
              f"(they came with Pd {'.'.join(map(str, MULTICHANNEL))})")
        return False

    def ask_version(self):
        rc, console = self.run(["-version"], cwd=None)
        m = re.search(r"Pd-(\d+)\.(\d+)[.-](\d+)", console)
        if not m:
            raise SystemExit(f"{self.path} -version does not say its version (give --pd-version): "
                             f"{console[:200]!r}")
        return tuple(int(g) for g in m.groups())

    def command(self, args):
        """The command line of a Linux Pd; a tool such as valgrind goes in
        front of a native one. A Pd for another processor is started with
        -nrt: its real-time watchdog is a program for that processor too,
        which Pd would start directly and the host cannot run."""
        assert not self.windows, "a Windows Pd runs through run()"
        if self.native:
            return [self.path] + list(args)
        root = self.sysroot
        if self.cpu in QEMU:
            start = [QEMU[self.cpu], "-L", root]
        else:
            libs = ":".join(os.path.join(root, d) for d in ("lib/i386-linux-gnu",
                                                           "usr/lib/i386-linux-gnu"))
            start = [os.path.join(root, "lib", "ld-linux.so.2"), "--library-path", libs]
        return start + [self.path, "-nrt"] + list(args)

    def run(self, args, cwd, env=None, timeout=120, wine_debug="-all"):
        """Runs the Pd with args; returns its exit status and its console
        output (stdout and stderr) with the harmless lines taken out."""
        if self.windows:
            # After a crash while loading libraries Windows Pd records it in
            # the registry and from then on skips every -lib, even with
            # -noprefs: the key goes before each start.
            wine.run(self.wine, self.prefix, ["reg", "delete", r"HKCU\Software\Pure-Data", "/f"],
                     base=self.wine_base, timeout=60)
            proc = wine.run(self.wine, self.prefix, [self.path, "-noprefs"] + list(args),
                            debug=wine_debug, base=self.wine_base, cwd=cwd, env=env,
                            timeout=timeout)
        else:
            proc = subprocess.run(self.command(args), cwd=cwd, env=env, capture_output=True,
                                  text=True, timeout=timeout)
        return proc.returncode, self.clean(proc.stdout + proc.stderr)

    @staticmethod
    def clean(console):
        """The console output without the lines that say nothing about the
        patch."""
        lines = [l for l in console.split("\n") if not any(h.search(message(l)) for h in HARMLESS)]
        return "\n".join(lines)


def parse_version(text):
    m = re.fullmatch(r"(\d+)\.(\d+)(?:[.-](\d+))?", text)
    if not m:
        raise SystemExit(f"not a Pd version: {text}")
    return tuple(int(g or 0) for g in m.groups())
