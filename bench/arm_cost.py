#!/usr/bin/env python3
"""What the objects are estimated to cost on ARM, measured on a machine
without ARM hardware: instructions executed per sample, counted under
qemu-user, and cycles per sample of the hot loops as llvm-mca simulates
them on a Cortex-A72 (Raspberry Pi 4) and a Cortex-A53 (Raspberry Pi 3),
each against Pd's own objects that do the same job, in the same emulated
Debian Pd. These are estimates, not timings: qemu counts what runs, not
what it costs, and llvm-mca models a core's pipelines, not its caches,
branch predictor or memory.

How: Debian's Pd for the processor (scripts/pd-versions unpacks it) runs a
patch of one instance fed by [noise~] under qemu-user with one guest
instruction per translation block (-singlestep -d nochain,exec), twice: for
a short run and a long one, so that the difference holds the instance's
blocks and nothing of Pd's start-up; the same two runs of a patch without
the instance (the same sink for its outlets) are taken off. The count of
every instruction address is kept, so that the innermost loops among them
(a backward branch whose body holds no other) are found in the disassembly
of the file each address belongs to (the library, or Pd itself), and
llvm-mca's cycles per turn of each loop, times the turns it ran, give the
hot loops' cycles per sample. What runs outside those loops (per-block
set-up, tails, single samples at the wraps) is counted in the instructions
but not in the cycles.

    bench/arm_cost.py --arm64 build-arm64/Quillmoss.pd_linux \
        --armhf build-armhf/Quillmoss.pd_linux [--label after] \
        [--arm64 other/Quillmoss.pd_linux --armhf other/... --label before]

Each --label names the builds given before it (and after the previous
label); with several, every row shows each build, measured in the same run.
--block 1 or 1024 puts the instance in a subpatch with [block~] (and the
patch without it likewise); below 8 samples only instructions are counted.
--i386 and --amd64 (in the installed Pd; --amd64-cpu Nehalem for a
processor without AVX2) count the x86 builds the same way, instructions
only, which a busy machine does not disturb as it does timings.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pd_bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Per processor: qemu, the triple llvm-mca reads, the cores it simulates,
# objdump, the root scripts/pd-versions unpacks Debian's Pd into.
ARCHS = {
    "arm64": dict(qemu="qemu-aarch64", triple="aarch64-linux-gnu", cores=["cortex-a72", "cortex-a53"],
                  objdump="aarch64-linux-gnu-objdump", root="debian-12-arm64"),
    # x86-64 under qemu's own processor (AVX2, no AVX-512), counted the same
    # way, to compare builds by (timed natively, no core simulated).
    "amd64": dict(qemu="qemu-x86_64", qemu_args=["-cpu", "max"], triple="", cores=[],
                  objdump="objdump", root="/", pd="usr/bin/pd"),
    # The 32-bit x86 build, counted the same way, to compare builds by
    # (no core simulated: x86 is timed natively).
    "i386": dict(qemu="qemu-i386", triple="", cores=[], objdump="i686-linux-gnu-objdump",
                 root="debian-12-i386"),
    # LLVM has no scheduling model of the A53 in 32-bit mode.
    "armhf": dict(qemu="qemu-arm", triple="armv7-linux-gnueabihf", cores=["cortex-a72"],
                  objdump="arm-linux-gnueabihf-objdump", root="debian-12-armhf"),
}

# Pd's blocks of 64 in the short and the long run; multiples of 16, so that
# an instance in blocks of 1024 runs a whole number of them as well.
SHORT_BLOCKS = 96
LONG_BLOCKS = 288
BLOCK = 64
# Blocks shorter than this have no hot loops to speak of: every branch back
# runs about once a block, and only the instructions are counted.
SHORTEST_LOOPED_BLOCK = 8

# (row, builder, outlets, ours): one instance of each; ours from the library.
OBJECTS = [
    ("comb~ 30 ms", pd_bench.quillmoss("comb~", 30, 2), 1, True),
    ("vanilla comb 30 ms", pd_bench.vanilla_comb(30, 2), 1, False),
    ("allpass~ 30 ms", pd_bench.quillmoss("allpass~", 30, 2), 1, True),
    ("vanilla allpass 30 ms", pd_bench.vanilla_allpass(30, 2), 1, False),
    ("delay~ 30", pd_bench.quillmoss_arg("delay~ 30"), 1, True),
    ("delwrite~ + delread~ 30 ms", pd_bench.vanilla_delay(30), 1, False),
    ("schroeder~", pd_bench.quillmoss("schroeder~", 2), 1, True),
    ("rev2~ 100 90 3000 20", pd_bench.pd_object("rev2~ 100 90 3000 20", 4), 4, False),
]
RATIOS = [("comb~ 30 ms", "vanilla comb 30 ms"), ("allpass~ 30 ms", "vanilla allpass 30 ms"),
          ("delay~ 30", "delwrite~ + delread~ 30 ms"), ("schroeder~", "rev2~ 100 90 3000 20")]


def trace(arch, pd_root, lib_dir, patch_text, work):
    """Instruction counts by address of one run, and the files mapped for
    execution: [(start, end, path, file offset)]."""
    a = ARCHS[arch]
    fd, patch = tempfile.mkstemp(suffix=".pd", dir=work)
    with os.fdopen(fd, "w") as f:
        f.write(patch_text)
    fifo = patch + ".log"
    os.mkfifo(fifo)
    pd = os.path.join(pd_root, a.get("pd", "usr/lib/puredata/bin/pd"))
    cmd = [a["qemu"], *a.get("qemu_args", []), "-L", pd_root, "-singlestep",
           "-d", "nochain,exec,page", "-strace", "-D", fifo, pd, "-nrt", "-nogui", "-noaudio",
           "-batch", "-path", os.path.join(pd_root, "usr/lib/pd/extra"), "-path", lib_dir,
           "-lib", "Quillmoss", "-open", patch]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    counts = collections.Counter()
    maps = []
    fds = {}
    first_page_dump = None
    pending = None
    with open(fifo, "r", errors="replace") as log:
        for line in log:
            if line.startswith("Trace "):
                b = line.index("/") + 1
                counts[line[b:line.index("/", b)]] += 1
                continue
            # The main program is mapped by qemu itself: the first
            # executable range of the first page dump. Everything else is
            # mapped by ld.so, as -strace shows.
            if first_page_dump is None and re.match(r"^[0-9a-f]+-[0-9a-f]+ [0-9a-f]+ r-x", line) \
                    and not line.startswith("ffff0000-"):
                s, e = line.split()[0].split("-")
                first_page_dump = (int(s, 16), int(e, 16), pd, 0)
                maps.append(first_page_dump)
            m = re.search(r'openat\([^,]*,"([^"]+)",[^)]*\) = (\d+)', line)
            if m:
                # qemu -L finds the target's own files under the root first.
                path = m.group(1)
                under_root = os.path.join(pd_root, path.lstrip("/"))
                fds[m.group(2)] = under_root if os.path.exists(under_root) else path
            # ld.so maps the first segment where the system likes and the
            # others at fixed places after it; 32-bit ARM calls mmap2, whose
            # offset counts pages. A page dump may come between the call
            # and its result.
            m = re.search(r"mmap(2?)\((NULL|0x[0-9a-f]+),(\d+),PROT_EXEC[^,]*,[^,]*,(\d+),"
                          r"(0x[0-9a-f]+|\d+)\)", line)
            if m and m.group(4) in fds:
                offset = int(m.group(5), 0) * (4096 if m.group(1) else 1)
                pending = (int(m.group(3)), fds[m.group(4)], offset)
            if pending:
                r = re.search(r"= 0x([0-9a-f]+)", line)
                if r:
                    start = int(r.group(1), 16)
                    maps.append((start, start + pending[0], pending[1], pending[2]))
                    pending = None
    err = proc.communicate()[1]
    os.unlink(fifo)
    os.unlink(patch)
    if proc.returncode != 0 or "couldn't create" in err:
        sys.exit(f"Pd failed under {a['qemu']}:\n{err}")
    return {int(k, 16): v for k, v in counts.items()}, maps


def net_counts(runs):
    """(long - short) of the instance's patch less the same of the patch
    without it: per address, what the instance ran in the blocks between."""
    (ls, _), (ll, maps), (es, _), (el, _) = runs
    net = collections.Counter()
    for c, sign in ((ll, 1), (ls, -1), (el, -1), (es, 1)):
        for k, v in c.items():
            net[k] += sign * v
    return {k: v for k, v in net.items() if v > 0}, maps


def disassemble(arch, path):
    """address -> (mnemonic, operands) of a file's code, at file offsets
    (ELF virtual addresses of a shared object or PIE equal them here)."""
    out = subprocess.run([ARCHS[arch]["objdump"], "-d", "--no-show-raw-insn", path],
                         capture_output=True, text=True, check=True).stdout
    code = {}
    for line in out.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and not m.group(2).startswith("."):
            code[int(m.group(1), 16)] = (m.group(2), m.group(3))
    return code


BRANCH = re.compile(r"^(b|bl?x?|b\.\w+|b[a-z]{2}|b[a-z]{2}\.[nw]|b\.[nw]|cbn?z|tbn?z|cbn?z\.[nw])$")


def branch_target(mnem, ops):
    if not BRANCH.match(mnem) or mnem.startswith("bl"):
        return None
    m = re.search(r"\b([0-9a-f]+) <", ops)
    return int(m.group(1), 16) if m else None


def innermost_loops(code, executed):
    """[(head, branch)] of the loops whose backward branch ran: those whose
    body holds no other backward branch."""
    loops = []
    for addr, (mnem, ops) in code.items():
        t = branch_target(mnem, ops)
        if t is not None and t <= addr and addr in executed:
            loops.append((t, addr))
    inner = [(head, br) for head, br in loops
             if not any(h >= head and b <= br and (h, b) != (head, br) for h, b in loops)]
    # Of loops that overlap without one holding the other, the one that
    # turned most.
    kept = []
    for head, br in sorted(inner, key=lambda loop: -executed[loop[1]]):
        if all(br < h or head > b for h, b in kept):
            kept.append((head, br))
    return kept


def mca_cycles(arch, core, body):
    """llvm-mca's cycles per turn of a loop body (objdump lines)."""
    a = ARCHS[arch]
    lines = [".syntax unified"] if arch == "armhf" else []
    lines.append(".Lhead:")
    for addr, mnem, ops in body:
        if arch == "armhf":
            # llvm-mca crashes on Thumb-2's post-indexed loads, so the loop
            # goes in as the same instructions in ARM state, which the
            # A72 runs alike: no IT (conditions are the instructions' own),
            # no width suffix, and cbz/cbnz, which ARM state lacks, as a
            # compare and a branch.
            if re.match(r"^it[te]*$", mnem):
                continue
            mnem = re.sub(r"\.[nw]$", "", mnem)
            if mnem in ("cbz", "cbnz"):
                reg, _, ops = ops.partition(",")
                lines.append(f"\tcmp\t{reg}, #0")
                mnem = "beq" if mnem == "cbz" else "bne"
        t = re.search(r"\b([0-9a-f]+) <[^>]*>", ops)
        if t:
            # llvm-mca follows no branch; the label only has to assemble
            # (cbz and cbnz branch forward only).
            label = ".Lhead" if int(t.group(1), 16) <= addr else ".Lend"
            ops = ops[:t.start()] + label + ops[t.end():]
        ops = re.sub(r"\s(//|@).*$", "", ops).strip()
        lines.append(f"\t{mnem}\t{ops}")
    lines.append(".Lend:")
    iterations = 200
    out = subprocess.run([mca_program(), f"-mtriple={a['triple']}", f"-mcpu={core}",
                          f"-iterations={iterations}", "-"], input="\n".join(lines) + "\n",
                         capture_output=True, text=True)
    m = re.search(r"Total Cycles:\s+(\d+)", out.stdout)
    if not m:
        sys.exit(f"llvm-mca failed on:\n" + "\n".join(lines) + "\n" + out.stderr)
    return int(m.group(1)) / iterations


def mca_program():
    return shutil.which("llvm-mca-16") or shutil.which("llvm-mca") or "llvm-mca"


def analyse(arch, net, maps, samples, cores):
    """Instructions per sample, and per core the hot loops' cycles per
    sample, with the share of instructions those loops hold."""
    total = sum(net.values())
    per_file = collections.defaultdict(dict)
    for addr, n in net.items():
        for start, end, path, offset in maps:
            if start <= addr < end:
                per_file[path][addr - start + offset] = n
                break
    cycles = collections.Counter()
    in_loops = 0
    for path, executed in per_file.items():
        code = disassemble(arch, path)
        for head, br in innermost_loops(code, executed):
            turns = executed.get(br, 0)
            body = [(a, *code[a]) for a in sorted(code) if head <= a <= br]
            in_loops += sum(executed.get(a, 0) for a in code if head <= a <= br)
            for core in cores:
                cycles[core] += mca_cycles(arch, core, body) * turns
    return {"instructions": total / samples, "loop share": in_loops / total if total else 0,
            **{core: cycles[core] / samples for core in cores}}


def measure(arch, pd_root, lib, jobs, block, cores):
    lib_dir = os.path.dirname(os.path.abspath(lib))
    work = tempfile.mkdtemp(prefix="quillmoss_arm_cost_")
    try:
        with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
            runs = {}
            for name, builder, outlets, _ in OBJECTS:
                for key, b in ((name, builder), (f"empty {outlets}", None)):
                    for blocks in (SHORT_BLOCKS, LONG_BLOCKS):
                        if (key, blocks) not in runs:
                            runs[(key, blocks)] = pool.submit(
                                trace, arch, pd_root, lib_dir, pd_bench.build_patch(b, 1, blocks * BLOCK / pd_bench.SR, outlets, block),
                                work)
            results = {}
            samples = (LONG_BLOCKS - SHORT_BLOCKS) * BLOCK
            for name, builder, outlets, _ in OBJECTS:
                net, maps = net_counts([runs[(name, SHORT_BLOCKS)].result(),
                                        runs[(name, LONG_BLOCKS)].result(),
                                        runs[(f"empty {outlets}", SHORT_BLOCKS)].result(),
                                        runs[(f"empty {outlets}", LONG_BLOCKS)].result()])
                results[name] = analyse(arch, net, maps, samples, cores)
        return results
    finally:
        shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pd-versions", default=os.path.join(ROOT, "build/pd-versions"),
                    help="where scripts/pd-versions unpacked Debian's Pds")
    ap.add_argument("--arm64", action="append", default=[], help="an arm64 Quillmoss.pd_linux")
    ap.add_argument("--armhf", action="append", default=[], help="an armhf Quillmoss.pd_linux")
    ap.add_argument("--i386", action="append", default=[], help="an i386 Quillmoss.pd_linux")
    ap.add_argument("--amd64", action="append", default=[],
                    help="an x86-64 Quillmoss.pd_linux, run in the installed Pd")
    ap.add_argument("--amd64-cpu", default="max",
                    help="the processor qemu emulates for x86-64 (Nehalem: no AVX2)")
    ap.add_argument("--label", action="append", default=[],
                    help="names the builds given since the last label")
    ap.add_argument("-j", type=int, default=8, help="emulators run side by side")
    ap.add_argument("--block", type=int, default=64,
                    help="the instance's block length (other than 64: in a subpatch with block~)")
    args = ap.parse_args()
    ARCHS["amd64"]["qemu_args"] = ["-cpu", args.amd64_cpu]
    # Pair each library with the label that follows it.
    builds = []
    pending = []
    argv = sys.argv[1:]
    i = 0
    while i < len(argv):
        if argv[i] in ("--arm64", "--armhf", "--i386", "--amd64"):
            pending.append((argv[i][2:], argv[i + 1]))
            i += 2
        elif argv[i] == "--label":
            builds += [(arch, lib, argv[i + 1]) for arch, lib in pending]
            pending = []
            i += 2
        else:
            i += 1
    builds += [(arch, lib, "") for arch, lib in pending]
    if not builds:
        ap.error("give at least one --arm64, --armhf or --i386 library")

    print("ESTIMATES, not timings: instructions counted under qemu-user and cycles of the hot "
          "loops simulated by llvm-mca, in Debian 12's Pd 0.53.1 for each processor; "
          f"{(LONG_BLOCKS - SHORT_BLOCKS) * BLOCK} samples in blocks of {args.block}, one instance "
          "fed by noise~.")
    print()
    for arch in ARCHS:
        mine = [(lib, label) for a, lib, label in builds if a == arch]
        if not mine:
            continue
        root = os.path.join(args.pd_versions, ARCHS[arch]["root"])
        cores = ARCHS[arch]["cores"] if args.block >= SHORTEST_LOOPED_BLOCK else []
        results = [(label, measure(arch, root, lib, args.j, args.block, cores))
                   for lib, label in mine]
        print(f"### {arch}")
        print()
        heads = ["instructions/sample"] + [f"{c} cycles/sample" for c in cores]
        heads += ["share in loops"] if cores else []
        print("| object | build | " + " | ".join(heads) + " |")
        print("|---|---|" + "---:|" * len(heads))
        for name, _, _, ours in OBJECTS:
            for label, r in results if ours else results[:1]:
                row = r[name]
                cells = [f"{row['instructions']:.2f}"] + [f"{row[c]:.1f}" for c in cores]
                if cores:
                    cells.append(f"{100 * row['loop share']:.0f} %")
                print(f"| {name} | {label if ours else 'Debian Pd'} | " + " | ".join(cells) + " |")
        print()
        print("| ratio | build | " + " | ".join(["instructions"] + [f"{c} cycles" for c in cores]) + " |")
        print("|---|---|---:|" + "---:|" * len(cores))
        for ours, theirs in RATIOS:
            for label, r in results:
                cells = [f"{r[ours][k] / r[theirs][k]:.2f}" for k in ["instructions"] + cores]
                print(f"| {ours} ÷ {theirs} | {label} | " + " | ".join(cells) + " |")
        print()


if __name__ == "__main__":
    main()
