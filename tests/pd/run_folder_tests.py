#!/usr/bin/env python3
"""The one Quillmoss/ folder that holds a library for every platform, as the
build's platforms target gathers it.

With --pack: the target gathers the builds into <build>/platforms/Quillmoss,
which then holds each build's library under its platform's name beside the
files every platform shares, and packs it as one deken package named after
every platform it holds, with its objects file and checksum beside it,
which Pd's deken plugin accepts and offers to a Pd of each of them.

Otherwise, in one Pd (a Windows one under Wine, a Linux one for another
processor emulated): a patch with nothing but [declare -lib Quillmoss] and
-path to the folder's parent loads the file named for this Pd's own
platform and creates every object, and the output tests of
run_pd_tests.py pass with the library loaded from the folder."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdrun  # noqa: E402
import project  # noqa: E402
import run_pd_tests  # noqa: E402
import run_user_tests  # noqa: E402
from tally import Tally  # noqa: E402

OBJECTS = run_user_tests.OBJECTS
# What the folder holds besides the libraries: what an install puts there.
SHARED_FILES = sorted(run_user_tests.SHARED_FILES)


def platform_of(build):
    """The library file and deken platforms a build's platform/platform.cmake
    names."""
    with open(os.path.join(build, "platform", "platform.cmake")) as f:
        text = f.read()
    name = re.search(r'set\(PLATFORM_FILE "([^"]+)"\)', text).group(1)
    deken = re.findall(r"\(([A-Za-z]+-[a-z0-9]+-32)\)",
                       re.search(r'set\(PLATFORM_DEKEN "([^"]*)"\)', text).group(1))
    return name, deken


def check_pack(t, cmake, build, others, deken_plugin):
    builds = [build] + others
    expected = [platform_of(b) for b in builds]
    proc = subprocess.run([cmake, "--build", build, "--target", "platforms"], capture_output=True,
                          text=True)
    t.check(proc.returncode == 0, f"the platforms target builds {proc.stderr[-500:]}")
    if proc.returncode != 0:
        return
    work = os.path.join(build, "platforms")
    folder = os.path.join(work, "Quillmoss")
    libraries = sorted(name for name, _ in expected)
    got = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    t.check(got == sorted(SHARED_FILES + libraries),
            f"platforms/Quillmoss holds {', '.join(libraries)} and the shared files (got {got})")
    platforms = sorted(p for _, deken in expected for p in deken)
    stem = f"Quillmoss[v{project.version()}]"
    dek = os.path.join(work, stem + "".join(f"({p})" for p in platforms) + ".dek")
    deks = sorted(n for n in os.listdir(work) if n.endswith(".dek"))
    t.check(deks == [os.path.basename(dek)],
            f"one package, named after every platform: {os.path.basename(dek)} (got {deks})")
    if not zipfile.is_zipfile(dek):
        t.check(False, f"{os.path.basename(dek)} is a zip archive")
        return
    with zipfile.ZipFile(dek) as z:
        packed = sorted(n[len("Quillmoss/"):] for n in z.namelist()
                        if n.startswith("Quillmoss/") and not n.endswith("/"))
        same = all(z.read("Quillmoss/" + n) == open(os.path.join(folder, n), "rb").read()
                   for n in packed if n in got)
    t.check(packed == got and same, f"the package holds the folder, file for file (got {packed})")
    try:
        with open(dek + ".txt") as f:
            objects = [line.split("\t")[0] for line in f.read().splitlines()]
    except OSError:
        objects = None
    t.check(objects == OBJECTS, f"the objects file beside it lists every object ({objects})")
    run_user_tests.check_checksum(t, dek, deken_plugin, platforms)


class FolderRunner(run_pd_tests.Runner):
    """The output tests with the library taken from the folder, where Pd
    picks the file for its platform, and the check that it does."""

    def __init__(self, pd, folder, work):
        self.folder = os.path.abspath(folder)
        self.own = os.path.join(self.folder, "Quillmoss" + pd.platform_extension)
        run_pd_tests.Runner.__init__(self, pd, self.own, work)

    def test_picks_own_file(self):
        self.check(os.path.exists(self.own), f"the folder holds {os.path.basename(self.own)}")
        patch = os.path.join(self.work, "declare.pd")
        boxes = ["#N canvas 0 50 600 200 12;", "#X declare -lib Quillmoss;",
                 "#X obj 20 20 declare -lib Quillmoss;"]
        boxes += [f"#X obj {20 + 120 * i} 60 {name};" for i, name in enumerate(OBJECTS)]
        boxes += ["#X obj 20 100 loadbang;", "#X msg 20 130 \\; pd quit;", "#X connect 5 0 6 0;"]
        with open(patch, "w") as f:
            f.write("\n".join(boxes) + "\n")
        parent = os.path.dirname(self.folder)
        rc, console = self.pd.run(["-nogui", "-noaudio", "-batch", "-verbose", "-path", parent,
                                   "-open", "declare.pd"], cwd=self.work)
        with open(patch + ".log", "w") as f:
            f.write(console)
        loaded = [m.group(1) for m in re.finditer(r"tried (\S*Quillmoss\.\w+) and succeeded",
                                                  console)]
        picked = [os.path.basename(p) for p in loaded]
        want = os.path.basename(self.own)
        self.check(picked == [want], f"[declare -lib Quillmoss] loads {want} from the folder "
                                     f"(loaded {picked})")
        self.check(rc == 0 and project.BANNER in console and "couldn't create" not in console,
                   "the library prints its banner and every object creates")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    pdrun.add_arguments(ap)
    ap.add_argument("--pack", action="store_true", help="build and check the folder and package")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--build", help="with --pack: the build whose platforms target gathers")
    ap.add_argument("--others", nargs="*", default=[], help="with --pack: the builds it gathers")
    ap.add_argument("--deken-plugin", help="with --pack: Pd's tcl/pd_deken.tcl, to check it with")
    ap.add_argument("--folder", help="the gathered Quillmoss/ folder")
    ap.add_argument("--work", help="scratch directory")
    args = ap.parse_args()
    if args.pack:
        t = Tally()
        check_pack(t, args.cmake, os.path.abspath(args.build),
                   [os.path.abspath(b) for b in args.others], args.deken_plugin)
        return t.summary()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    pd = pdrun.Pd.from_args(args)
    print(f"Pd {pd.label}: {args.pd}, the library from {args.folder}")
    r = FolderRunner(pd, args.folder, args.work)
    for name in sorted(n for n in dir(r) if n.startswith("test_")):
        getattr(r, name)()
    return r.summary()


if __name__ == "__main__":
    sys.exit(main())
