#!/usr/bin/env python3
"""The structure of the macOS bundle as it is packaged: a fat file whose
slices are the given architectures, each an MH_BUNDLE for the oldest macOS
it is built for (10.6 for x86_64, 11 for arm64), linking libSystem
alone, exporting _Quillmoss_setup alone, and needing no name but Pd's
functions (looked up in the running Pd), the few of libSystem's its stub
lists, and dyld's binder. A name outside those (___cpu_model, which only
compiler-rt defines, or anything new) fails. Every slice that carries a
code signature must carry a valid one, and the arm64 slice must: Apple
silicon runs no unsigned code. Its hashes are computed afresh, page by
page, so that a file edited after linking fails.

Usage: check_macho.py <bundle> --architectures <arch>... --pd-functions
cmake/pd.def --libsystem cmake/macos-sdk/usr/lib/libSystem.tbd"""
import argparse
import hashlib
import re
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_BUNDLE = 8
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
# The first macOS for each processor that the slices are built for.
MINIMUM_OS = {"x86_64": (10, 6, 0), "arm64": (11, 0, 0)}

LC_REQ_DYLD = 0x80000000
LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_ID_DYLIB = 0xD
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD
LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD
# Commands that name a library the slice needs.
DYLIB_COMMANDS = {LC_LOAD_DYLIB, 0x18 | LC_REQ_DYLD, 0x1F | LC_REQ_DYLD, 0x20, 0x23 | LC_REQ_DYLD}
PLATFORM_MACOS = 1

# A symbol table entry: undefined and external, and the library its
# two-level namespace binds it to (the high byte of n_desc): 1 and up the
# slice's libraries in order, 0xfe a lookup in every image loaded.
N_STAB, N_TYPE, N_EXT, N_UNDF = 0xE0, 0x0E, 0x01, 0x00
DYNAMIC_LOOKUP_ORDINAL = 0xFE

# Code signing blobs (big-endian), the code directory's flags and hashes.
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"


def version(v):
    return (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def shown(v):
    return ".".join(str(x) for x in (v if v[2] else v[:2]))


def slices(data):
    """(architecture, bytes) of each slice of a fat file."""
    magic, count = struct.unpack_from(">II", data, 0)
    if magic != FAT_MAGIC:
        raise ValueError("not a fat Mach-O file")
    out = []
    for i in range(count):
        cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        out.append((CPU_TYPES.get(cputype & 0xFFFFFFFF, f"cpu type {cputype:#x}"),
                    data[offset:offset + size]))
    return out


def load_commands(s):
    magic, _, _, filetype, ncmds, _, _, _ = struct.unpack_from("<8I", s, 0)
    if magic != MH_MAGIC_64:
        raise ValueError("not a 64-bit Mach-O slice")
    at = 32
    commands = []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", s, at)
        commands.append((cmd, at, size))
        at += size
    return filetype, commands


def export_names(trie):
    """Every name the export trie holds."""
    names = []

    def uleb(at):
        value, shift = 0, 0
        while True:
            b = trie[at]
            at += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value, at

    def walk(node, prefix, depth):
        if depth > 64:
            raise ValueError("the export trie loops")
        terminal, at = uleb(node)
        if terminal:
            names.append(prefix)
        at += terminal
        edges = trie[at]
        at += 1
        for _ in range(edges):
            end = trie.index(0, at)
            label = trie[at:end].decode()
            child, at = uleb(end + 1)
            walk(child, prefix + label, depth + 1)

    if trie:
        walk(0, "", 0)
    return names


def undefined_symbols(s, symtab):
    """{name: library ordinal} of the slice's undefined external symbols."""
    symoff, nsyms, stroff, _ = struct.unpack_from("<4I", s, symtab + 8)
    out = {}
    for i in range(nsyms):
        strx, ntype, _, desc, _ = struct.unpack_from("<IBBHQ", s, symoff + 16 * i)
        if ntype & N_STAB or ntype & N_TYPE != N_UNDF or not ntype & N_EXT:
            continue
        end = s.index(0, stroff + strx)
        out[s[stroff + strx:end].decode()] = desc >> 8
    return out


def check_signature(s, at):
    """(problems, description) of the slice's code signature."""
    dataoff, datasize = struct.unpack_from("<II", s, at + 8)
    blob = s[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return ["its code signature is no embedded signature"], ""
    directory = None
    for i in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = blob[offset:]
    if directory is None:
        return ["its code signature has no code directory"], ""
    (magic, _, _, flags, hash_offset, ident_offset, _, code_slots, code_limit, hash_size,
     hash_type, _, page_shift) = struct.unpack_from(">9I4B", directory, 0)
    problems = []
    if magic != CSMAGIC_CODEDIRECTORY:
        return ["its code directory has the wrong magic number"], ""
    if not flags & CS_ADHOC:
        problems.append(f"its signature is not ad hoc (flags {flags:#x})")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        problems.append(f"its signature's hashes are not SHA-256 (type {hash_type})")
    if code_limit != dataoff:
        problems.append(f"its signature covers {code_limit} bytes, not the {dataoff} before it")
    page = 1 << page_shift
    pages = (code_limit + page - 1) // page
    if code_slots != pages:
        problems.append(f"its signature has {code_slots} page hashes for {pages} pages")
    wrong = [i for i in range(min(code_slots, pages))
             if hashlib.sha256(s[i * page:min((i + 1) * page, code_limit)]).digest()
             != directory[hash_offset + 32 * i:hash_offset + 32 * (i + 1)]]
    if wrong:
        problems.append(f"the hashes of pages {wrong[:8]} do not match the file")
    ident = directory[ident_offset:directory.index(0, ident_offset)].decode()
    return problems, (f"ad-hoc signature of \"{ident}\": {code_slots} page hashes of {page} "
                      f"bytes, SHA-256, recomputed and matching")


def check_slice(arch, s, allowed_pd, allowed_libsystem):
    """(problems, lines of the report) of one slice."""
    problems = []
    filetype, commands = load_commands(s)
    if filetype != MH_BUNDLE:
        problems.append(f"file type {filetype}, not MH_BUNDLE")
    dylibs, minos, sdk, trie, symtab, signature = [], None, None, b"", None, None
    for cmd, at, _ in commands:
        if cmd in DYLIB_COMMANDS:
            name_offset = struct.unpack_from("<I", s, at + 8)[0]
            dylibs.append(s[at + name_offset:s.index(0, at + name_offset)].decode())
        elif cmd == LC_ID_DYLIB:
            problems.append("it names itself as a dynamic library")
        elif cmd == LC_BUILD_VERSION:
            platform, mv, sv = struct.unpack_from("<III", s, at + 8)
            if platform != PLATFORM_MACOS:
                problems.append(f"it is built for platform {platform}, not macOS")
            minos, sdk = version(mv), version(sv)
        elif cmd == LC_VERSION_MIN_MACOSX:
            mv, sv = struct.unpack_from("<II", s, at + 8)
            minos, sdk = version(mv), version(sv)
        elif cmd == LC_DYLD_INFO_ONLY:
            off, size = struct.unpack_from("<II", s, at + 40)
            trie = s[off:off + size]
        elif cmd == LC_DYLD_EXPORTS_TRIE:
            off, size = struct.unpack_from("<II", s, at + 8)
            trie = s[off:off + size]
        elif cmd == LC_SYMTAB:
            symtab = at
        elif cmd == LC_CODE_SIGNATURE:
            signature = at
    want = MINIMUM_OS.get(arch)
    if minos != want:
        problems.append(f"it needs macOS {shown(minos) if minos else '(unknown)'}, "
                        f"not {shown(want) if want else '?'}")
    if dylibs != [LIBSYSTEM]:
        problems.append(f"it links {dylibs}, not libSystem alone")
    exports = export_names(trie)
    if exports != ["_Quillmoss_setup"]:
        problems.append(f"it exports {exports}, not _Quillmoss_setup alone")
    undefined = undefined_symbols(s, symtab) if symtab is not None else {}
    unknown = sorted(n for n in undefined if n not in allowed_pd and n not in allowed_libsystem)
    if unknown:
        problems.append(f"it needs names neither Pd nor libSystem's stub gives: {unknown}")
    misbound = sorted(n for n, ordinal in undefined.items()
                      if (n in allowed_pd and ordinal != DYNAMIC_LOOKUP_ORDINAL)
                      or (n in allowed_libsystem and ordinal != 1))
    if misbound:
        problems.append(f"it binds these to the wrong image: {misbound}")
    from_pd = sum(1 for n in undefined if n in allowed_pd)
    from_libsystem = sorted(n for n in undefined if n in allowed_libsystem)
    lines = [f"{arch}: MH_BUNDLE for macOS {shown(minos) if minos else '?'} and later "
             f"(SDK {shown(sdk) if sdk else '?'}), links {', '.join(dylibs)} only, exports "
             f"{', '.join(exports)} only",
             f"{arch}: needs {from_pd} of Pd's functions, looked up in Pd, and from libSystem "
             f"{' '.join(from_libsystem)}"]
    if signature is not None:
        wrong, description = check_signature(s, signature)
        problems += wrong
        lines.append(f"{arch}: {description}" if description else f"{arch}: a broken signature")
    elif arch == "arm64":
        problems.append("it has no code signature, which Apple silicon requires")
    else:
        lines.append(f"{arch}: no code signature (Intel Macs load unsigned code)")
    return problems, lines


def check(data, architectures, allowed_pd, allowed_libsystem):
    """(problems, report) of the whole file."""
    problems, report = [], []
    try:
        found = slices(data)
    except (ValueError, struct.error) as e:
        return [str(e)], report
    archs = [arch for arch, _ in found]
    if sorted(archs) != sorted(architectures):
        problems.append(f"its slices are {archs}, not {architectures}")
    report.append(f"a fat file of {len(found)} slices: {' '.join(archs)}")
    for arch, s in found:
        try:
            wrong, lines = check_slice(arch, s, allowed_pd, allowed_libsystem)
        except (ValueError, struct.error, IndexError, UnicodeDecodeError) as e:
            wrong, lines = [f"it cannot be read ({e})"], []
        problems += [f"{arch}: {p}" for p in wrong]
        report += lines
    return problems, report


def pd_functions(path):
    """The Mach-O names of the Pd functions listed in cmake/pd.def."""
    names, exports = set(), False
    with open(path) as f:
        for line in f:
            if line.startswith("EXPORTS"):
                exports = True
            elif exports and re.match(r"\s+[A-Za-z_]", line):
                names.add("_" + line.split()[0])
    return names


def libsystem_symbols(path):
    """The names the libSystem stub exports."""
    with open(path) as f:
        text = f.read()
    return set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*",
                          " ".join(re.findall(r"symbols:\s*\[([^\]]*)\]", text))))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bundle")
    ap.add_argument("--architectures", nargs="+", required=True)
    ap.add_argument("--pd-functions", required=True)
    ap.add_argument("--libsystem", required=True)
    args = ap.parse_args()
    with open(args.bundle, "rb") as f:
        data = f.read()
    problems, report = check(data, args.architectures, pd_functions(args.pd_functions),
                             libsystem_symbols(args.libsystem))
    for line in report:
        print(line)
    for p in problems:
        print(f"FAULT: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
