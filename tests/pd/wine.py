#!/usr/bin/env python3
"""Runs Windows programs under Debian's Wine in a prefix of the build tree,
the way the tests need them: the prefix is made once (with no sound driver,
so that a Pd started with -noaudio prints no ALSA errors on a machine
without a sound card), Wine's own messages are off unless asked for, and
the programs' CRLF line ends come back as LF.

A prefix holds 0.7 GB (1.3 GB with the 32-bit DLLs) of Windows programs
and libraries that wineboot puts there and nothing run here writes. So one
base prefix is made per Wine, and each prefix a test runs in is a copy of
it in which those files are hard links to the base's: the registry, the
user folders and every other file are its own, so that tests still never
share a registry, at a few megabytes each.

As a command it is the test build's emulator: wine.py --wine W --prefix P
[--base B] program.exe [args] runs the program and exits with its status."""
import argparse
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"
# In a prefix that is ready, this file names the base it was copied from.
READY = "quillmoss-ready"
# What wineboot installs and Wine only reads: the files a copy of a base
# shares with it. Wine rewrites them only when it updates a prefix for a
# newer Wine, and a newer Wine gets a base of its own (see base_key).
SHARED_SUFFIXES = {".acm", ".ax", ".com", ".cpl", ".dll", ".drv", ".ds", ".exe", ".icm",
                   ".msstyles", ".nls", ".ocx", ".sys", ".tlb", ".vxd"}


def environment(prefix, debug="-all", start=None):
    env = dict(os.environ if start is None else start)
    env.update(WINEPREFIX=os.path.abspath(prefix), WINEDEBUG=debug, WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def default_base(prefix):
    """The folder of base prefixes that a prefix shares with the prefixes
    beside it, unless it is given one."""
    return os.path.join(os.path.dirname(os.path.abspath(prefix)), "wine-base")


def base_key(wine):
    """The name of this Wine's base prefix: the Wine program's path, size and
    time, so that a Wine installed anew gets a new base instead of updating
    files that other prefixes share."""
    real = os.path.realpath(wine)
    st = os.stat(real)
    return hashlib.sha256(f"{real}\0{st.st_size}\0{st.st_mtime_ns}".encode()).hexdigest()[:12]


def server(wine):
    """The wineserver beside the Wine program, if there is one."""
    folder = os.path.dirname(os.path.abspath(wine))
    for name in ("wineserver64", "wineserver32", "wineserver"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


def locked(path):
    """An exclusive lock on the file path, for a with statement."""
    lock = open(path, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def is_ready(prefix, key):
    try:
        with open(os.path.join(prefix, READY)) as f:
            return f.read().strip() == key
    except OSError:
        return False


def clear(folder, keep):
    for name in os.listdir(folder):
        if name not in keep:
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)


def make_base(wine, base):
    """Makes this Wine's base prefix once, under base; processes that come at
    the same time wait for the first one to finish it. Returns its path and
    key."""
    key = base_key(wine)
    path = os.path.join(base, key)
    os.makedirs(base, exist_ok=True)
    with locked(os.path.join(base, key + ".lock")):
        if is_ready(path, key):
            return path, key
        if os.path.exists(path):
            shutil.rmtree(path)
        env = environment(path)
        steps = [[wine, "wineboot", "-i"],
                 [wine, "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/t", "REG_SZ",
                  "/d", "", "/f"]]
        for step in steps:
            proc = subprocess.run(step, env=env, capture_output=True, text=True, timeout=300)
            if proc.returncode != 0:
                raise RuntimeError(f"making the Wine prefix {path}: {' '.join(step[1:3])} "
                                   f"exited {proc.returncode}: {proc.stderr[-500:]}")
        # The server writes the registry out when it ends: it must have
        # ended before the base is copied.
        wineserver = server(wine)
        if wineserver:
            subprocess.run([wineserver, "-w"], env=env, timeout=120)
        with open(os.path.join(path, "wine-program"), "w") as f:
            f.write(os.path.realpath(wine) + "\n")
        with open(os.path.join(path, READY), "w") as f:
            f.write(key + "\n")
    return path, key


def copy_base(source, prefix):
    """Copies the base prefix source into prefix, the files of
    SHARED_SUFFIXES as hard links."""
    for root, dirs, files in os.walk(source):
        into = os.path.normpath(os.path.join(prefix, os.path.relpath(root, source)))
        os.makedirs(into, exist_ok=True)
        for name in dirs + files:
            src, dst = os.path.join(root, name), os.path.join(into, name)
            # Links (the drive letters, the user folders' links to the home
            # folder) as links; os.walk enters no linked folder.
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            elif name in dirs or name == READY:
                continue
            elif os.path.splitext(name)[1].lower() in SHARED_SUFFIXES:
                try:
                    os.link(src, dst)
                except OSError:
                    shutil.copy2(src, dst)  # another file system: a copy of its own
            else:
                shutil.copy2(src, dst)


def prepare(wine, prefix, base=None):
    """Makes the prefix once, as a copy of this Wine's base prefix;
    processes that come at the same time wait for the first one to finish
    it. A prefix made from another base (another Wine, or before prefixes
    shared one) is made anew."""
    base_path, key = make_base(wine, base or default_base(prefix))
    os.makedirs(prefix, exist_ok=True)
    with locked(os.path.join(prefix, ".lock")):
        if is_ready(prefix, key):
            return
        clear(prefix, keep={".lock"})
        copy_base(base_path, prefix)
        with open(os.path.join(prefix, READY), "w") as f:
            f.write(key + "\n")


def keep_server(wine, env):
    """Starts the prefix's wineserver, to stay 30 s after its last program
    instead of Wine's 3, so that a test run has one server throughout
    rather than one started and ended again between its programs (on a busy
    machine a test program once died at its start without a word, in the
    gaps of such a run). With a server already running this does nothing."""
    wineserver = server(wine)
    if wineserver:
        # Not into pipes: the server, which stays, would hold them open.
        subprocess.run([wineserver, "-p30"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def text(data):
    return data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")


# What Wine's start.exe prints when it could not start a program it was
# handed: the whole output of a program Wine did not get started.
NOT_STARTED = ("Application could not be started, or no application associated with the "
               "specified file.", "ShellExecuteEx failed:")


def did_not_start(proc):
    """Whether Wine did not get the program started. A program that ran
    prints before it ends, whatever its result, and one that crashed ends
    with the exception's code: status 1 with nothing printed, or nothing
    but start.exe's complaint, is Wine not getting it started, which many
    programs starting at once on a busy machine now and then meet."""
    lines = [l for l in (proc.stdout + proc.stderr).splitlines() if l.strip()]
    return proc.returncode == 1 and all(l.startswith(NOT_STARTED) for l in lines)


def run(wine, prefix, argv, debug="-all", base=None, **kwargs):
    """Runs argv (a Windows program and its arguments) under Wine in prefix
    (a copy of the base prefix in base), and once more if Wine did not get
    it started, which it says on stderr; returns the CompletedProcess with
    stdout and stderr as text with LF line ends."""
    prepare(wine, prefix, base)
    env = environment(prefix, debug, kwargs.pop("env", None))
    for attempt in (1, 2):
        keep_server(wine, env)
        # Into files, not pipes: Wine's helper processes keep a pipe open
        # for seconds after the program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.run([wine] + list(argv), env=env, stdout=out, stderr=err, **kwargs)
            out.seek(0)
            err.seek(0)
            proc.stdout, proc.stderr = text(out.read()), text(err.read())
        if attempt == 2 or not did_not_start(proc):
            return proc
        said = " ".join((proc.stdout + proc.stderr).split()) or "nothing printed"
        sys.stderr.write(f"retry {os.path.basename(argv[0])}: Wine did not start it (status 1, "
                         f"{said}); starting it once more\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--wine", default=WINE)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--base", help="the folder of base prefixes (default: wine-base beside the "
                                   "prefix)")
    ap.add_argument("argv", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    proc = run(args.wine, args.prefix, args.argv, base=args.base)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    if proc.returncode != 0 and not (proc.stdout + proc.stderr).strip():
        # A crash loses what the program had buffered; say at least how it ended.
        sys.stderr.write(f"wine.py: {' '.join(args.argv[:1])} exited with status "
                         f"{proc.returncode:#x} and printed nothing\n")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
