#!/usr/bin/env python3
"""The structure check of the macOS bundle (tests/check_macho.py) finds each
fault it is there for: copies of the packaged bundle with one thing
changed must each fail with the reason, and the bundle itself must pass.

Usage: check_macho_faults.py <bundle> --pd-functions cmake/pd.def
--libsystem cmake/macos-sdk/usr/lib/libSystem.tbd"""
import argparse
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "pd"))
import check_macho  # noqa: E402
from tally import Tally  # noqa: E402

ARCHITECTURES = ["x86_64", "arm64"]


def slice_at(data, arch):
    """Where the slice of this architecture starts in the fat file."""
    _, count = struct.unpack_from(">II", data, 0)
    for i in range(count):
        cputype, _, offset, _, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if check_macho.CPU_TYPES.get(cputype) == arch:
            return offset
    raise ValueError(f"no {arch} slice")


def command_at(data, arch, cmd):
    """Where the slice's first load command of this kind starts."""
    start = slice_at(data, arch)
    _, commands = check_macho.load_commands(data[start:])
    return start + next(at for c, at, _ in commands if c == cmd)


def replace_name(data, arch, old, new):
    """Gives a name of the slice's string table another one of at most the
    same length."""
    start = slice_at(data, arch)
    symoff, _, stroff, strsize = struct.unpack_from("<4I", data, command_at(data, arch, 0x2) + 8)
    table = start + stroff
    at = data.index(b"\0" + old.encode() + b"\0", table, table + strsize) + 1
    data[at:at + len(old)] = new.encode().ljust(len(old), b"\0")


def new_import(name):
    return lambda d: replace_name(d, "x86_64", "_sysctlbyname", name)


def changed_code(d):
    # One byte of the arm64 slice's code, after the linker signed it.
    start = slice_at(d, "arm64")
    d[start + 0x4000] ^= 0x01


def other_library(d):
    at = command_at(d, "arm64", check_macho.LC_LOAD_DYLIB)
    name = at + struct.unpack_from("<I", d, at + 8)[0]
    d[name:name + 26] = b"/usr/lib/libc++.1.dylib\0\0\0"


def newer_macos(d):
    at = command_at(d, "arm64", check_macho.LC_BUILD_VERSION)
    d[at + 12:at + 16] = struct.pack("<I", 12 << 16)


def other_export(d):
    # The trie's one edge, from its root to the setup routine, renamed.
    at = command_at(d, "x86_64", check_macho.LC_DYLD_INFO_ONLY)
    off, size = struct.unpack_from("<II", d, at + 40)
    start = slice_at(d, "x86_64") + off
    edge = d.index(b"_Quillmoss_setup\0", start, start + size)
    d[edge + 15:edge + 16] = b"q"


def not_a_bundle(d):
    d[slice_at(d, "x86_64") + 12:slice_at(d, "x86_64") + 16] = struct.pack("<I", 6)


def one_slice(d):
    d[4:8] = struct.pack(">I", 1)


FAULTS = [
    ("compiler-rt's ___cpu_model needed", new_import("___cpu_model"),
     "x86_64: it needs names neither Pd nor libSystem's stub gives: ['___cpu_model']"),
    ("a name neither Pd nor the stub gives", new_import("_sinf"),
     "x86_64: it needs names neither Pd nor libSystem's stub gives: ['_sinf']"),
    ("a byte changed after signing", changed_code, "arm64: the hashes of pages [4]"),
    ("another library linked", other_library, "arm64: it links ['/usr/lib/libc++.1.dylib']"),
    ("a newer macOS needed", newer_macos, "arm64: it needs macOS 12.0, not 11.0"),
    ("another name exported", other_export,
     "x86_64: it exports ['_Quillmoss_setuq'], not _Quillmoss_setup alone"),
    ("a dynamic library, not a bundle", not_a_bundle, "x86_64: file type 6, not MH_BUNDLE"),
    ("one slice only", one_slice, "its slices are ['x86_64'], not ['x86_64', 'arm64']"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bundle")
    ap.add_argument("--pd-functions", required=True)
    ap.add_argument("--libsystem", required=True)
    args = ap.parse_args()
    with open(args.bundle, "rb") as f:
        original = f.read()
    pd = check_macho.pd_functions(args.pd_functions)
    libsystem = check_macho.libsystem_symbols(args.libsystem)
    t = Tally()
    problems, _ = check_macho.check(original, ARCHITECTURES, pd, libsystem)
    t.check(not problems, f"the packaged bundle passes ({problems})")
    for what, change, says in FAULTS:
        data = bytearray(original)
        change(data)
        problems, _ = check_macho.check(bytes(data), ARCHITECTURES, pd, libsystem)
        t.check(any(p.startswith(says) for p in problems), f"{what}: {says} (got {problems})")
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
