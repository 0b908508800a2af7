#!/usr/bin/env python3
"""The rules by which cmake/platforms.cmake gathers the libraries of several
builds into one folder and package, checked on build trees of its own
making: small CMake projects that each describe a platform as a Quillmoss
build does (platform/platform.cmake) and make its library from a text file
with a platform_library target. So the checks hold whichever platforms the
real builds are for:

- the package is named after every platform in sorted order, whatever the
  order of the builds (one build may stand for several platforms, as a
  universal macOS file does);
- every other build is brought up to date before it is gathered: a change
  to its source reaches the gathered file;
- a package left from an earlier set of builds goes;
- two builds of one platform, and a sanitizer build, are refused with the
  reason."""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "pd"))
from tally import Tally  # noqa: E402

STEM = "Quillmoss[v9.9.9]"
# What deken.cmake needs of the shared files: a help patch with a
# description in its [pd META].
HELP = "#N canvas 0 50 400 300 12;\n#X text 10 10 DESCRIPTION a probe;\n"

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(gather_probe LANGUAGES NONE)
file(CONFIGURE OUTPUT platform/platform.cmake CONTENT [[
set(PLATFORM_FILE "@FILE@")
set(PLATFORM_DEKEN "@DEKEN@")
set(PLATFORM_FOR_PD @FOR_PD@)
]] @ONLY)
add_custom_command(OUTPUT platform/@FILE@
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/library.txt platform/@FILE@
  DEPENDS ${CMAKE_SOURCE_DIR}/library.txt)
add_custom_target(platform_library ALL DEPENDS platform/@FILE@)
"""


class Gather:
    def __init__(self, cmake, script, work):
        self.cmake, self.script, self.work = cmake, script, work
        shutil.rmtree(work, ignore_errors=True)
        self.source = os.path.join(work, "source")
        os.makedirs(os.path.join(self.source, "help"))
        with open(os.path.join(self.source, "help", "probe~-help.pd"), "w") as f:
            f.write(HELP)

    def build(self, name, file, deken, for_pd="ON", library=None):
        """A configured and built build tree describing one platform; its
        library holds library (default: the build's name)."""
        src = os.path.join(self.work, name + "-src")
        tree = os.path.join(self.work, name)
        os.makedirs(src, exist_ok=True)
        text = PROJECT.replace("@FILE@", file).replace("@DEKEN@", deken)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(text.replace("@FOR_PD@", for_pd))
        self.write_library(name, library or name)
        for cmd in ([self.cmake, "-S", src, "-B", tree], [self.cmake, "--build", tree]):
            subprocess.run(cmd, check=True, capture_output=True)
        return tree

    def write_library(self, name, text):
        with open(os.path.join(self.work, name + "-src", "library.txt"), "w") as f:
            f.write(text)

    def run(self, builds, out):
        """platforms.cmake on builds (the first one's as its own), into out;
        returns its exit status and output, on one line."""
        cmd = [self.cmake, f"-DBUILDS={';'.join(builds)}", "-DFILES=help/probe~-help.pd",
               f"-DSOURCE_DIR={self.source}", f"-DSTEM={STEM}", f"-DWORK_DIR={out}",
               "-P", self.script]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        # CMake breaks its messages over lines wherever they are long.
        return proc.returncode, " ".join((proc.stdout + proc.stderr).split())


def failed(fault, log):
    """What platforms.cmake said, for a check that failed."""
    return f": {log[-400:]!r}" if fault else ""


def packages(out):
    return sorted(n for n in os.listdir(out) if ".dek" in n) if os.path.isdir(out) else []


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--script", required=True, help="cmake/platforms.cmake")
    ap.add_argument("--work", required=True, help="scratch directory")
    args = ap.parse_args()
    t = Tally()
    g = Gather(args.cmake, os.path.abspath(args.script), os.path.abspath(args.work))

    own = g.build("own", "Quillmoss.l_own", "(Linux-own-32)")
    zulu = g.build("zulu", "Quillmoss.l_zulu", "(Linux-zulu-32)")
    fat = g.build("fat", "Quillmoss.d_fat", "(Darwin-yankee-32)(Darwin-alpha-32)")
    out = os.path.join(g.work, "out")
    os.makedirs(out)
    stale = os.path.join(out, f"{STEM}(Linux-old-32).dek")
    for suffix in ("", ".txt", ".sha256"):
        with open(stale + suffix, "w") as f:
            f.write("from an earlier set of builds")

    rc, log = g.run([own, zulu, fat], out)
    t.check(rc == 0, "the builds in the order own, zulu, fat are gathered" + failed(rc != 0, log))
    name = f"{STEM}(Darwin-alpha-32)(Darwin-yankee-32)(Linux-own-32)(Linux-zulu-32).dek"
    got = packages(out)
    want = sorted([name, name + ".txt", name + ".sha256"])
    t.check(got == want, f"one package, its platforms in sorted order, and the one left from an "
                         f"earlier set of builds gone: {name}" + failed(got != want, str(got)))

    folder = os.path.join(out, "Quillmoss")
    g.write_library("zulu", "zulu, changed")
    rc, log = g.run([own, zulu, fat], out)
    with open(os.path.join(folder, "Quillmoss.l_zulu")) as f:
        gathered = f.read()
    t.check(rc == 0 and gathered == "zulu, changed",
            f"a change to another build's source reaches the gathered file (got {gathered!r})")

    twin = g.build("twin", "Quillmoss.l_zulu", "(Linux-zulu-32)")
    rc, log = g.run([own, zulu, twin], os.path.join(g.work, "out-twin"))
    refused = rc != 0 and "two of the builds make Quillmoss.l_zulu" in log
    t.check(refused, "two builds of one platform are refused, saying so" + failed(not refused, log))

    sanitized = g.build("sanitized", "Quillmoss.l_sanitized", "(Linux-sanitized-32)", for_pd="OFF")
    rc, log = g.run([own, sanitized], os.path.join(g.work, "out-sanitized"))
    refused = rc != 0 and "is a sanitizer build" in log
    t.check(refused, "a sanitizer build is refused, saying so" + failed(not refused, log))
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
