#!/usr/bin/env python3
"""Checks of the tools the test run itself relies on, each run on its own:

    check_test_tools.py wine_prefixes <work dir>
    check_test_tools.py run_summary <work dir>
    check_test_tools.py pd_source <work dir>

wine_prefixes: tests/pd/wine.py with a stand-in for Wine (a script that
makes a small prefix, counts how often it did, and runs the program it is
given): the prefixes of one Wine share its base's Windows files and own
the rest, a new Wine gets a base of its own, and a program Wine did not
start is started once more, and only such a one.
run_summary: tests/summarize_logs.py on a ctest log made up for it.
pd_source: scripts/pd-source refuses a fetch that fails and a tarball with
the wrong digest, with what is left out and how to provide it, and keeps
the right one (from QUILLMOSS_PD_SOURCE, when it is set)."""
import io
import os
import shutil
import stat
import subprocess
import sys
from contextlib import redirect_stderr, redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "pd"))
sys.path.insert(0, HERE)
import summarize_logs  # noqa: E402
import wine  # noqa: E402
from tally import Tally  # noqa: E402

# Makes what wineboot makes, in miniature: a shared DLL, a registry, a
# file Windows programs may write, a user folder and a drive letter.
FAKE_WINE = """#!/bin/sh
set -eu
case "$1" in
wineboot)
    echo made >>"$(dirname "$0")/wineboots"
    mkdir -p "$WINEPREFIX/drive_c/windows/system32" "$WINEPREFIX/drive_c/users/me/Temp" \\
        "$WINEPREFIX/dosdevices"
    echo dll >"$WINEPREFIX/drive_c/windows/system32/kernel32.dll"
    echo ini >"$WINEPREFIX/drive_c/windows/win.ini"
    echo registry >"$WINEPREFIX/system.reg"
    echo registry >"$WINEPREFIX/user.reg"
    ln -s ../drive_c "$WINEPREFIX/dosdevices/c:" ;;
reg) echo "$*" >>"$WINEPREFIX/user.reg" ;;
*) exec "$@" ;;
esac
"""


def make_wine(folder):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "wine64")
    with open(path, "w") as f:
        f.write(FAKE_WINE)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def wineboots(fake):
    try:
        with open(os.path.join(os.path.dirname(fake), "wineboots")) as f:
            return len(f.readlines())
    except OSError:
        return 0


def inode(*parts):
    return os.stat(os.path.join(*parts)).st_ino


def run_quietly(*args, **kwargs):
    err = io.StringIO()
    with redirect_stderr(err):
        proc = wine.run(*args, **kwargs)
    return proc, err.getvalue()


def check_wine_prefixes(t, work):
    fake = make_wine(os.path.join(work, "wine"))
    base = os.path.join(work, "base")
    one, two = os.path.join(work, "one"), os.path.join(work, "two")
    for prefix in (one, two):
        proc, _ = run_quietly(fake, prefix, ["true"], base=base)
        t.check(proc.returncode == 0, f"a program runs in {os.path.basename(prefix)}")
    t.check(wineboots(fake) == 1, f"one base for two prefixes ({wineboots(fake)} made)")
    (key,) = [n for n in os.listdir(base) if not n.endswith(".lock")]
    made = os.path.join(base, key)
    dll = ("drive_c", "windows", "system32", "kernel32.dll")
    t.check(inode(one, *dll) == inode(two, *dll) == inode(made, *dll),
            "both prefixes share the base's DLL")
    for own in ("system.reg", "user.reg", os.path.join("drive_c", "windows", "win.ini")):
        t.check(len({inode(one, own), inode(two, own), inode(made, own)}) == 3,
                f"each prefix has a {own} of its own")
    t.check(os.path.isdir(os.path.join(one, "drive_c", "users", "me", "Temp")) and
            not os.path.samefile(os.path.join(one, "drive_c", "users"),
                                 os.path.join(two, "drive_c", "users")),
            "each prefix has user folders of its own")
    t.check(os.readlink(os.path.join(one, "dosdevices", "c:")) == "../drive_c",
            "a drive letter stays a link into its own prefix")
    with open(os.path.join(one, "user.reg"), "a") as f:
        f.write("written by one test\n")
    with open(os.path.join(two, "user.reg")) as f:
        t.check("written by one test" not in f.read(), "a registry write stays in its prefix")

    # Another Wine (this one installed anew): a base of its own, and the
    # prefix made again from it rather than updated in place.
    st = os.stat(fake)
    os.utime(fake, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    run_quietly(fake, one, ["true"], base=base)
    t.check(wineboots(fake) == 2, "a new Wine gets a new base")
    t.check(inode(one, *dll) != inode(two, *dll), "a prefix of the old Wine is made again")

    # Wine's start.exe complaint and nothing else, then a start: once more.
    count = os.path.join(work, "starts")
    flaky = ["sh", "-c", f'echo x >>{count}; [ $(wc -l <{count}) -gt 1 ] && echo ran && exit 0; '
             f'echo "{wine.NOT_STARTED[0]}"; echo "{wine.NOT_STARTED[1]} Internal error."; exit 1']
    proc, err = run_quietly(fake, two, flaky, base=base)
    t.check(proc.returncode == 0 and "ran" in proc.stdout and err.startswith("retry sh: "),
            f"a program Wine did not start is started once more, and that is said {err!r}")
    proc, err = run_quietly(fake, two, ["sh", "-c", "echo failed; exit 1"], base=base)
    t.check(proc.returncode == 1 and not err, "a program that ran and failed is not run again")


LOG = """\
1/3 Testing: real_pd.0.56
1/3 Test: real_pd.0.56
Output:
----------------------------------------------------------
ok    comb~ output
retry comb_test.pd: writesf~ wrote no out.wav (attempt 1); running the patch again
ok    output retried
  retry in the middle of a line is no retry
<end of output>
Test Passed.
2/3 Testing: FloatMode.TheAvx512Variant
2/3 Test: FloatMode.TheAvx512Variant
Output:
----------------------------------------------------------
[ RUN      ] FloatMode.TheAvx512Variant
/src/tests/unit/test_float_mode.cpp:183: Skipped
this processor has no AVX-512

[  SKIPPED ] FloatMode.TheAvx512Variant (0 ms)
[  SKIPPED ] FloatMode.TheAvx512Variant
<end of output>
3/3 Testing: Comb.Passes
3/3 Test: Comb.Passes
Output:
----------------------------------------------------------
[       OK ] Comb.Passes (1 ms)
<end of output>
"""


def check_run_summary(t, work):
    log = os.path.join(work, "build-windows.ctest.log")
    with open(log, "w") as f:
        f.write(LOG)
    quiet = os.path.join(work, "build.ctest.log")
    with open(quiet, "w") as f:
        f.write(LOG.split("2/3 Testing")[0].replace("retry comb", "ok    comb"))
    out = io.StringIO()
    with redirect_stdout(out):
        summarize_logs.main([log, quiet, os.path.join(work, "*.ctest.log")])
    want = ["== retries and restarts",
            "  build-windows: real_pd.0.56: comb_test.pd: writesf~ wrote no out.wav (attempt 1); "
            "running the patch again",
            "== skipped tests",
            "  build-windows: FloatMode.TheAvx512Variant: this processor has no AVX-512"]
    got = out.getvalue().splitlines()
    t.check(got == want, f"every retry and skip, with its build, test and reason: {got}")
    out = io.StringIO()
    with redirect_stdout(out):
        summarize_logs.main([quiet])
    t.check(out.getvalue().splitlines() == ["== retries and restarts", "  none",
                                            "== skipped tests", "  none"],
            "a run without them says none")


def pd_source(folder, url):
    script = os.path.join(HERE, "..", "scripts", "pd-source")
    env = dict(os.environ, QUILLMOSS_PD_SOURCE_URL=url)
    return subprocess.run([sys.executable, script, folder], env=env, capture_output=True,
                          text=True, timeout=300)


def check_pd_source(t, work):
    def refused(what, proc, why, folder):
        t.check(proc.returncode == 1 and why in proc.stderr, f"{what}: refused, saying {why!r}")
        t.check("Left out without it: every real-Pd test in Pd" in proc.stderr and
                "QUILLMOSS_PD_SOURCE=/path/to/pd-" in proc.stderr,
                f"{what}: says what is left out and how to provide the tarball")
        t.check(not proc.stdout and not os.listdir(folder), f"{what}: names and keeps no file")

    folder = os.path.join(work, "unreachable")
    # Nothing listens on the discard port of this machine.
    proc = pd_source(folder, "http://127.0.0.1:9/pd.src.tar.gz")
    refused("a failed fetch", proc, "could not be fetched from http://127.0.0.1:9/", folder)

    wrong = os.path.join(work, "wrong.tar.gz")
    with open(wrong, "wb") as f:
        f.write(b"not Pd's tarball")
    folder = os.path.join(work, "wrong")
    proc = pd_source(folder, "file://" + wrong)
    refused("a tarball with the wrong digest", proc, "not the recorded", folder)

    tarball = os.environ.get("QUILLMOSS_PD_SOURCE")
    if not tarball:
        t.not_applicable("the right tarball fetched and kept", "QUILLMOSS_PD_SOURCE is not set")
        return
    folder = os.path.join(work, "right")
    proc = pd_source(folder, "file://" + os.path.abspath(tarball))
    kept = proc.stdout.strip()
    t.check(proc.returncode == 0 and os.path.isfile(kept) and
            open(kept, "rb").read() == open(tarball, "rb").read(),
            f"the right tarball is fetched, kept and named {proc.stderr[-300:]}")
    proc = pd_source(folder, "http://127.0.0.1:9/pd.src.tar.gz")
    t.check(proc.returncode == 0 and proc.stdout.strip() == kept,
            "a tarball kept before is used without a fetch")


CHECKS = {"wine_prefixes": check_wine_prefixes, "run_summary": check_run_summary,
          "pd_source": check_pd_source}


def main(argv):
    if len(argv) != 2 or argv[0] not in CHECKS:
        sys.stderr.write(f"usage: check_test_tools.py {{{','.join(CHECKS)}}} <work dir>\n")
        return 2
    which, work = argv
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    t = Tally()
    CHECKS[which](t, work)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
