#!/usr/bin/env python3
"""Runs Windows programs under Debian's Wine in a prefix of the build tree,
the way the tests need them: the prefix is made once (with no sound driver,
so that a Pd started with -noaudio prints no ALSA errors on a machine
without a sound card), Wine's own messages are off unless asked for, and
the programs' CRLF line ends come back as LF.

As a command it is the test build's emulator: wine.py --wine W --prefix P
program.exe [args] runs the program and exits with its status."""
import argparse
import fcntl
import os
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"
READY = "quillmoss-ready"


def environment(prefix, debug="-all", base=None):
    env = dict(os.environ if base is None else base)
    env.update(WINEPREFIX=os.path.abspath(prefix), WINEDEBUG=debug, WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def prepare(wine, prefix):
    """Makes the prefix once; processes that come at the same time wait for
    the first one to finish it."""
    os.makedirs(prefix, exist_ok=True)
    with open(os.path.join(prefix, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(prefix, READY)):
            return
        env = environment(prefix)
        steps = [[wine, "wineboot", "-i"],
                 [wine, "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/t", "REG_SZ",
                  "/d", "", "/f"]]
        for step in steps:
            proc = subprocess.run(step, env=env, capture_output=True, text=True, timeout=300)
            if proc.returncode != 0:
                raise RuntimeError(f"making the Wine prefix {prefix}: {' '.join(step[1:3])} "
                                   f"exited {proc.returncode}: {proc.stderr[-500:]}")
        open(os.path.join(prefix, READY), "w").close()


def keep_server(wine, env):
    """Starts the prefix's wineserver, to stay 30 s after its last program
    instead of Wine's 3, so that a test run has one server throughout
    rather than one started and ended again between its programs (on a busy
    machine a test program once died at its start without a word, in the
    gaps of such a run). With a server already running this does nothing."""
    folder = os.path.dirname(os.path.abspath(wine))
    for name in ("wineserver64", "wineserver32"):
        server = os.path.join(folder, name)
        if os.access(server, os.X_OK):
            # Not into pipes: the server, which stays, would hold them open.
            subprocess.run([server, "-p30"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            return


def text(data):
    return data.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")


def run(wine, prefix, argv, debug="-all", **kwargs):
    """Runs argv (a Windows program and its arguments) under Wine; returns
    the CompletedProcess with stdout and stderr as text with LF line ends."""
    prepare(wine, prefix)
    env = environment(prefix, debug, kwargs.pop("env", None))
    keep_server(wine, env)
    # Into files, not pipes: Wine's helper processes keep a pipe open for
    # seconds after the program has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run([wine] + list(argv), env=env, stdout=out, stderr=err, **kwargs)
        out.seek(0)
        err.seek(0)
        proc.stdout, proc.stderr = text(out.read()), text(err.read())
    return proc


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--wine", default=WINE)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("argv", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    proc = run(args.wine, args.prefix, args.argv)
    if proc.returncode == 1 and not (proc.stdout + proc.stderr).strip():
        # A test program that ran prints before it ends, whatever its
        # result, and one that crashed ends with the exception's code:
        # status 1 with nothing printed is Wine not getting the program
        # started, which many programs starting at once on a busy machine
        # now and then meet. It is started once more, and that is said.
        sys.stderr.write(f"wine.py: {' '.join(args.argv[:1])} did not start (status 1, nothing "
                         "printed); starting it once more\n")
        proc = run(args.wine, args.prefix, args.argv)
    sys.stdout.write(proc.stdout)
    sys.stderr.write(proc.stderr)
    if proc.returncode != 0 and not (proc.stdout + proc.stderr).strip():
        # A crash loses what the program had buffered; say at least how it ended.
        sys.stderr.write(f"wine.py: {' '.join(args.argv[:1])} exited with status "
                         f"{proc.returncode:#x} and printed nothing\n")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
