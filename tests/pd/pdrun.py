"""How the real-Pd runners start a Pd: a Linux one directly, a Windows one
under Wine. Every difference between the Pds under test (which version it
is, what it prints that the tests must not take for a fault, which file
the library is) is kept here, so that the runners' checks are the same for
each."""
import os
import re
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


def add_arguments(ap):
    ap.add_argument("--pd", default="pd", help="the Pd program (pd, or pd.com with --wine)")
    ap.add_argument("--pd-version", help="its version, e.g. 0.55.2 (default: asks the Pd)")
    ap.add_argument("--wine", help="run the Pd, a Windows one, under this Wine (wine64)")
    ap.add_argument("--wine-prefix", help="the Wine prefix, under the build tree")


class Pd:
    def __init__(self, path, version=None, wine_program=None, wine_prefix=None):
        # The runners start Pd in scratch directories: a path to it must not
        # depend on where they were started.
        self.path = os.path.abspath(path) if os.sep in path else path
        self.wine, self.prefix = wine_program, wine_prefix
        if self.wine and not self.prefix:
            raise SystemExit("--wine needs --wine-prefix")
        self.windows = bool(self.wine)
        self.version = parse_version(version) if version else self.ask_version()
        self.label = ".".join(map(str, self.version)) + (" for Windows" if self.windows else "")
        # The library file the build makes for this Pd's platform.
        self.library_suffix = ".dll" if self.windows else ".pd_linux"

    @classmethod
    def from_args(cls, args):
        return cls(args.pd, args.pd_version, args.wine, args.wine_prefix)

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
        front of it."""
        assert not self.windows, "a Windows Pd runs through run()"
        return [self.path] + list(args)

    def run(self, args, cwd, env=None, timeout=120, wine_debug="-all"):
        """Runs the Pd with args; returns its exit status and its console
        output (stdout and stderr) with the harmless lines taken out."""
        if self.windows:
            # After a crash while loading libraries Windows Pd records it in
            # the registry and from then on skips every -lib, even with
            # -noprefs: the key goes before each start.
            wine.run(self.wine, self.prefix, ["reg", "delete", r"HKCU\Software\Pure-Data", "/f"],
                     timeout=60)
            proc = wine.run(self.wine, self.prefix, [self.path, "-noprefs"] + list(args),
                            debug=wine_debug, cwd=cwd, env=env, timeout=timeout)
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
