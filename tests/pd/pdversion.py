"""Asks a Pd binary its version, so that the runners know what to expect of
it: multichannel signals came with Pd 0.54."""
import re
import subprocess

MULTICHANNEL = (0, 54)


def version(pd):
    """(major, minor, bugfix) of the Pd at path pd; bugfix is None when Pd
    did not say. 'pd -version' names the full version when Pd was built
    with its compile date; otherwise Pd is asked on its console, where the
    "version" message to pd, given a file format newer than its own,
    answers with its major and minor version."""
    proc = subprocess.run([pd, "-version"], capture_output=True, text=True, timeout=60)
    m = re.search(r"Pd-(\d+)\.(\d+)[.-](\d+)", proc.stdout + proc.stderr)
    if m:
        return int(m.group(1)), int(m.group(2)), int(m.group(3))
    proc = subprocess.run([pd, "-nogui", "-noaudio", "-batch", "-send", "pd version 1000; pd quit"],
                          capture_output=True, text=True, timeout=60)
    m = re.search(r"newer than this version \((\d+)(?:\.(\d+))?\)", proc.stdout + proc.stderr)
    if not m:
        raise RuntimeError(f"{pd} does not say which version it is:\n{proc.stdout}{proc.stderr}")
    # The minor version comes as a fraction: 0.56, or 0.5 for 0.50.
    minor = (m.group(2) or "0").ljust(2, "0")
    return int(m.group(1)), int(minor), None


def text(v):
    return ".".join(str(p) for p in v if p is not None)


def has_multichannel(v):
    return v[:2] >= MULTICHANNEL
