#!/usr/bin/env python3
"""What the end of scripts/test says about a run, read from the full ctest
logs it keeps (each build's Testing/Temporary/LastTest.log, copied to
build/logs/<build>.ctest.log), which hold the output of every test, passed
or not: every retry or restart, with its test and reason (the lines the
runners and wine.py begin with "retry "), and every test skipped, with the
reason GoogleTest gives.

    tests/summarize_logs.py build/logs/*.ctest.log"""
import os
import re
import sys

TEST = re.compile(r"^\d+/\d+ Test: (.+)$")
RETRY = "retry "
# GoogleTest's GTEST_SKIP() prints "<file>:<line>: Skipped" and the reason
# on the lines after it, up to "[  SKIPPED ] <test>".
SKIPPED = re.compile(r"^\S.*:\d+: Skipped$")
SKIP_END = "[  SKIPPED ]"


def read(path):
    """The retries and the skips in one log: (test, text) each."""
    retries, skips = [], []
    test, reason = None, None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = TEST.match(line)
            if m:
                test, reason = m.group(1), None
            elif line.startswith(RETRY):
                retries.append((test, line[len(RETRY):]))
            elif SKIPPED.match(line):
                reason = []
            elif reason is not None and line.startswith(SKIP_END):
                skips.append((test, " ".join(reason) or "no reason given"))
                reason = None
            elif reason is not None and line.strip():
                reason.append(line.strip())
    return retries, skips


def main(paths):
    found = {"retries and restarts": [], "skipped tests": []}
    for path in paths:
        if not os.path.exists(path):  # an unmatched pattern: no ctest ran
            continue
        build = os.path.basename(path).split(".ctest.log")[0]
        retries, skips = read(path)
        found["retries and restarts"] += [f"{build}: {t}: {what}" for t, what in retries]
        found["skipped tests"] += [f"{build}: {t}: {why}" for t, why in skips]
    for heading, lines in found.items():
        print(f"== {heading}")
        for line in lines or ["none"]:
            print(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
