#!/usr/bin/env python3
"""Runs a Linux Pd under valgrind's memcheck with the built library on
memcheck.pd, which with DSP running creates every class, feeds it noise and
edge-case parameters for a while and deletes it again, a thousand times over
(dynamic patching: "obj", "connect" and "clear" messages to a subpatch),
while a second set lives through all of it and is sent "clear" every 50 ms.
In a Pd with multichannel signals (0.54 and later) memcheck_mc.pd does the
same with bundles of 2, 5 and 8 channels, while the objects that live
through it move between bundles of 2 and 7 channels and are sent "clear",
and nochannels.pd feeds every object 3 channels, then a signal of no
channels (from the probe [nochannels~] of tests/pd/channels.c, sent "clear"
meanwhile), then 3 again: with none each object must put out none, as the
probe [channels~] reports; in an older Pd those runs are skipped with a line
saying so.
Fails on any invalid access, use of uninitialised memory or bad free
anywhere in the process, and on any leak whose allocation passed through
the library. Pd exits 0 even when an object could not be created, so its
console is checked as well."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdrun  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Each patch with the number of cycles in its [moses].
PATCH, CYCLES = "memcheck.pd", 1000
MULTICHANNEL_PATCH, MULTICHANNEL_CYCLES = "memcheck_mc.pd", 300
NO_CHANNELS_PATCH = "nochannels.pd"
LIBRARY_FILE = "Quillmoss.pd_linux"


def frames(error):
    """Every stack frame of an error, including those of its notes (where a
    freed or overrun block was allocated)."""
    return error.iter("frame")


def describe(error):
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    stack = []
    for f in frames(error):
        fn = f.findtext("fn") or "?"
        where = f.findtext("file")
        stack.append(f"    {fn}" + (f" ({where}:{f.findtext('line')})" if where else ""))
    return f"{error.findtext('kind')}: {what}\n" + "\n".join(stack[:12])


def from_library(error):
    return any((f.findtext("obj") or "").endswith(LIBRARY_FILE) for f in frames(error))


def under_valgrind(args, pd, patch, libs=()):
    """Runs one patch under valgrind with the library and libs loaded;
    returns the console's lines and the problems found in the run and in
    valgrind's report."""
    shutil.copy(os.path.join(HERE, patch), args.work)
    stem = os.path.splitext(patch)[0]
    report = os.path.join(args.work, f"{stem}.xml")
    loads = []
    for lib in list(libs) + [args.lib]:
        loads += ["-lib", os.path.splitext(os.path.abspath(lib))[0]]
    cmd = [args.valgrind, "--tool=memcheck", "--leak-check=full",
           "--show-leak-kinds=definite,indirect,possible", "--num-callers=40",
           "--xml=yes", f"--xml-file={report}"]
    cmd += pd.command(["-nogui", "-noaudio", "-batch"] + loads + ["-open", patch])
    proc = subprocess.run(cmd, cwd=args.work, capture_output=True, text=True, timeout=900)
    console = pd.clean(proc.stdout + proc.stderr)
    with open(os.path.join(args.work, f"{stem}.log"), "w") as f:
        f.write(console)

    problems = []
    lines = console.splitlines()
    if proc.returncode != 0:
        problems.append(f"pd under valgrind exited with {proc.returncode}")
    if "Quillmoss Library" not in console:
        problems.append("the library did not load (no banner)")
    if "couldn't create" in console:
        problems.append("an object could not be created")
    bad = [l for l in lines if "error" in l.lower() or "bad arguments" in l]
    if bad:
        problems.append(f"errors on the Pd console: {bad[:3]}")

    # When the library wrecks the heap valgrind itself may crash: it closes
    # its report and then writes on, so only the part up to the close is read
    # (the exit status above already counts as a failure).
    with open(report) as f:
        text = f.read()
    end = text.find("</valgrindoutput>")
    if end < 0:
        problems.append("valgrind's report is incomplete")
        text += "</valgrindoutput>"
        end = len(text) - len("</valgrindoutput>")
    root = ET.fromstring(text[: end + len("</valgrindoutput>")])
    errors = root.findall("error")
    leaks = [e for e in errors if (e.findtext("kind") or "").startswith("Leak_")]
    accesses = [e for e in errors if e not in leaks]
    ours = [e for e in leaks if from_library(e)]
    for e in accesses + ours:
        problems.append(describe(e))
    print(f"{patch}: {len(accesses)} invalid accesses, {len(ours)} leaks from the library, "
          f"{len(leaks) - len(ours)} leaks elsewhere in Pd")
    return lines, problems


def memcheck(args, pd, patch, cycles):
    """Runs one create/run/delete patch under valgrind; returns the problems
    found."""
    lines, problems = under_valgrind(args, pd, patch)
    if f"memcheck: {cycles}" not in lines:
        problems.append(f"the patch did not finish its {cycles} cycles")
    # Each cycle's schroeder~ output is measured by [env~] and printed, so
    # these lines show that DSP ran through the objects.
    levels = [l for l in lines if l.startswith("level:")]
    if len(levels) < cycles:
        problems.append(f"only {len(levels)} level reports: DSP did not run every cycle")
    print(f"{patch}: {len(levels)} level reports over {cycles} create/run/delete cycles")
    return [f"{patch}: {p}" for p in problems]


# The phases of nochannels.pd and the channels each object puts out in them.
NO_CHANNELS_PHASES = [("three", 3), ("none", 0), ("three again", 3)]
NO_CHANNELS_OBJECTS = ["comb~", "delay~", "allpass~", "schroeder~"]


def no_channels(args, pd):
    """Runs nochannels.pd under valgrind; returns the problems found. Each
    DSP build makes [channels~] say how many channels each object puts out;
    the phase's line follows the builds of its switch, so the last count of
    each object before it is the one the phase runs with."""
    lines, problems = under_valgrind(args, pd, NO_CHANNELS_PATCH, libs=[args.probe])
    count = {}
    seen = []
    for line in map(pdrun.message, lines):
        m = re.match(r"^channels~ (\S+): (-?\d+)$", line)
        if m:
            count[m.group(1)] = int(m.group(2))
        m = re.match(r"^phase: (.+)$", line)
        if m:
            seen.append((m.group(1), dict(count)))
    if [name for name, _ in seen] != [name for name, _ in NO_CHANNELS_PHASES] + ["end"]:
        problems.append(f"the phases ran as {[name for name, _ in seen]}")
    for (name, want), (_, got) in zip(NO_CHANNELS_PHASES, seen):
        wrong = {o: got.get(o) for o in NO_CHANNELS_OBJECTS if got.get(o) != want}
        if wrong:
            problems.append(f"with {name}, objects put out other than {want} channels: {wrong}")
    print(f"{NO_CHANNELS_PATCH}: channels out in each phase: "
          + ", ".join(f"{name}: {sorted(set(got.values()))}" for name, got in seen[:3]))
    return [f"{NO_CHANNELS_PATCH}: {p}" for p in problems]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    pdrun.add_arguments(ap)
    ap.add_argument("--valgrind", default="valgrind")
    ap.add_argument("--lib", required=True, help="the built Quillmoss.pd_linux")
    ap.add_argument("--probe", required=True, help="the built channels.pd_linux")
    ap.add_argument("--work", required=True, help="scratch directory")
    args = ap.parse_args()
    pd = pdrun.Pd.from_args(args)
    if pd.windows:
        raise SystemExit("valgrind runs Linux programs only")
    print(f"Pd {pd.label}: {args.pd}")

    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    problems = memcheck(args, pd, PATCH, CYCLES)
    if pd.has_multichannel(f"{MULTICHANNEL_PATCH} and {NO_CHANNELS_PATCH} (multichannel objects)"):
        problems += memcheck(args, pd, MULTICHANNEL_PATCH, MULTICHANNEL_CYCLES)
        problems += no_channels(args, pd)
    for p in problems:
        print(f"FAIL  {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
