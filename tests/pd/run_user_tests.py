#!/usr/bin/env python3
"""Checks what a Pd user gets, in a Pd (pd -nogui -noaudio -batch):
every help patch opens against the built library with nothing on the
console but the banner, and its impulse-response button fills its array
with the object's impulse response; the demo patch runs; an install into a
clean prefix (and the per-user install) is found by [declare -lib Quillmoss]
alone; the deken packages hold the installed folder, and the source one
every tracked file and a tree that configures. In a Windows Pd (under Wine)
and in a Linux Pd for another processor (emulated) the help and demo
patches are checked; the installs and packages are those of the native
Linux build. Pd exits 0 even when an object could not be created, so its
console is always read."""
import argparse
import hashlib
import math
import os
import platform
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models  # noqa: E402
import patchfile  # noqa: E402
import patchwriter  # noqa: E402
import pdrun  # noqa: E402
import project  # noqa: E402
import wavfloat  # noqa: E402
from tally import Tally  # noqa: E402

OBJECTS = ["comb~", "delay~", "allpass~", "schroeder~"]
BANNER = project.BANNER
# What Pd prints when a patch is not what it should be.
CONSOLE_FAULTS = ["couldn't create", "error", "connection failed", "multiply defined",
                  "bad arguments", "no method", "warning", "can't", "not found"]

# Each help patch's graph length for the setting of the object's second
# inlet, as its [pd impulse] sizes it: 51 loops of comb~ and allpass~, the
# click 80% of the way across for delay~, twice the reverb time (1 s at
# least) for schroeder~.
HELP_GRAPH_LENGTH = {"comb~": lambda ms: min(max(int(f32(min(max(ms, 1), 2000) * 2249)), 2205), 88200),
                     "allpass~": lambda ms: min(max(int(f32(min(max(ms, 1), 2000) * 2249)), 2205), 88200),
                     "delay~": lambda ms: min(max(int(f32(min(max(ms, 0), 2004) * 55)), 882), 110250),
                     "schroeder~": lambda rvt: min(max(int(f32(min(max(rvt, 0), 3) * 88200)), 44100),
                                                   264600)}
# The inlet that takes the reverb time, where a negative value makes the
# echoes grow (delay~ has none).
GROWING_INLET = {"comb~": 2, "allpass~": 2, "schroeder~": 1}
# The settings an object starts with, by inlet.
DEFAULTS = {"comb~": {1: 1.0, 2: 0.1}, "allpass~": {1: 1.0, 2: 0.1}, "delay~": {},
            "schroeder~": {1: 0.1}}
# What [soundfiler] prints in batch mode when it writes a file.
SOUNDFILER_SAYS = re.compile(r"\.wav: biggest amplitude = ")
# The noise bursts' loudest sample: -12 dB.
BURST_PEAK = 0.25
# The bursts are recorded for 3 s, from 1 s after a preset is clicked, when
# the longest reverberation has built up.
BURST_FRAMES = 3 * 44100
BURST_SETTLE_MS = 1000
# The bursts come every 500 ms from the moment the toggle is switched on.
BURST_PERIOD_MS = 500
# The check of [clear(: a recording of 400 ms, with the clear this many ms
# after a burst, in its tail (delay~: in the middle of its delayed copy of
# the burst, 250 ms x 44 samples later).
CLEAR_FRAMES = int(0.4 * 44100)
CLEAR_AT = {"comb~": 250, "allpass~": 250, "delay~": 260, "schroeder~": 250}
# A reverb time a user might type, whose echoes grow within a graph's span.
TYPED_NEGATIVE = -0.01
# What an installed Quillmoss/ folder holds besides the library, which is
# there under the name of its platform (Quillmoss.l_amd64 and the like).
SHARED_FILES = ["Quillmoss-meta.pd", "demo.pd", "README.md", "LICENSE"] + \
    [f"{o}-help.pd" for o in OBJECTS] + [f"{o}-multichannel.pd" for o in OBJECTS]

# Pd's own objects each help patch points to, and the float inlets of each
# object (after the signal inlet).
PD_SEE_ALSO = ["delwrite~", "delread~", "delread4~", "rev1~", "rev2~", "rev3~", "lop~"]
# Object boxes that stand alone on purpose: an object's name at the top of
# its help and in "see also", where a click opens its help.
REFERENCES = OBJECTS + PD_SEE_ALSO
FLOAT_INLETS = {"comb~": 2, "delay~": 1, "allpass~": 2, "schroeder~": 1}
# What "reverb time" means, in the words each help patch must use near its top.
REVERB_TIME = {"comb~": "0.44 x", "allpass~": "2.2 x", "schroeder~": "exactly",
               "delay~": "has none"}
# How each object counts time, whatever rate Pd runs at, in its help's words.
RATE_RULE = {"comb~": ("44.1 samples a millisecond", "250 ms: 11024"),
             "allpass~": ("44.1 samples a millisecond", "250 ms: 11024"),
             "delay~": ("44 samples for each whole millisecond", "250 ms: 10999"),
             "schroeder~": ("fixed numbers of samples", "44100 samples a second")}
# A screen of 1366 x 768, less a title bar and Pd's menu above the canvas;
# and the largest window, which leaves room for a panel and Pd's own window
# on a screen of 768 pixels.
SCREEN = (1366, 768 - 60)
WINDOW_MAX = (1000, 650)


# The demo renders 4.5 s at 44100 Hz: the dry pattern and five objects, and
# the impulse responses of the same five settings.
DEMO_FRAMES = 198450
DEMO_WAVS = sorted([f"{n}.wav" for n in ("dry", "schroeder-0.5s", "schroeder-2s", "comb",
                                         "allpass", "delay")] +
                   [f"ir-{n}.wav" for n in ("schroeder-0.5s", "schroeder-2s", "comb", "allpass",
                                            "delay")])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rms(x):
    """The root of the mean square of a recording, 0 for none."""
    return math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0


def tabwrite_recorded(signal, zeroes_extremes=True):
    """signal as [tabwrite~] stores it, which is how a help patch's graph
    holds it: 0 for every value whose exponent Pd's PD_BIGORSMALL flags
    (below about 2**-63 or above about 2**64 in magnitude, NaN and the
    infinities), in a Pd that has the test (see pdrun.Pd)."""
    if not zeroes_extremes:
        return list(signal)
    out = []
    for v in signal:
        b = struct.unpack("<I", struct.pack("<f", v))[0]
        out.append(0.0 if (b & 0x20000000) == ((b >> 1) & 0x20000000) else v)
    return out


def project_version(source):
    return project.version(source)


def check_checksum(t, dek, deken_plugin, platforms=()):
    """The checksum deken wants next to a package: the archive's SHA-256
    digest alone. Pd's deken plugin, the one Pd's GUI runs for "Install DEK
    file...", accepts it; and rejects one in sha256sum's format, the fault
    it reported as "Reference checksum looks invalid", so that an
    acceptance means something. The plugin offers the package to a Pd of
    each of the platforms given (as Darwin-arm64-32)."""
    base = os.path.basename(dek)
    try:
        with open(dek + ".sha256") as f:
            recorded = f.read()
    except OSError:
        recorded = ""
    with open(dek, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    t.check(recorded == digest,
            f"{base}.sha256 holds the archive's SHA-256 digest alone ({recorded[:80]!r})")
    if not deken_plugin:
        t.not_applicable(f"{base}: Pd's deken plugin checks its .sha256",
                         "no pd_deken.tcl given (--deken-plugin)")
        return
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "deken_sha256_check.tcl")

    def plugin_check(path, *platforms):
        proc = subprocess.run(["tclsh", script, deken_plugin, path, *platforms],
                              capture_output=True, text=True, timeout=60)
        return proc.returncode, (proc.stdout + proc.stderr).strip()

    rc, out = plugin_check(dek, *platforms)
    t.check(rc == 0 and out.endswith("accepted") and "invalid" not in out,
            f"{base}: Pd's deken plugin accepts its .sha256"
            f"{' and offers it to ' + ', '.join(platforms) if platforms else ''} "
            f"({out.splitlines()[-1:]})")
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "copy.dek")
        shutil.copy(dek, copy)
        with open(copy + ".sha256", "w") as f:
            f.write(f"{digest}  copy.dek\n")
        rc, out = plugin_check(copy)
    t.check(rc == 1 and "Reference checksum looks invalid" in out,
            f"{base}: the plugin rejects the same digest in sha256sum's format")


class Runner(Tally):
    # The checks of what the native Linux build installs and packages.
    LINUX_BUILD_ONLY = ["test_install_into_clean_prefix", "test_install_for_one_user",
                        "test_deken_packages", "test_demo_script"]

    def __init__(self, args):
        self.pd = pdrun.Pd.from_args(args)
        self.lib, self.build = os.path.abspath(args.lib), args.build
        self.source, self.work, self.cmake = os.path.abspath(args.source), os.path.abspath(args.work), args.cmake
        self.deken_plugin = args.deken_plugin
        Tally.__init__(self)
        self.library_name = "Quillmoss" + self.pd.platform_extension
        self.package_files = sorted(SHARED_FILES + [self.library_name])

    def scratch(self, name):
        d = os.path.join(self.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def pd_run(self, cwd, args, env=None):
        return self.pd.run(["-nogui", "-noaudio", "-batch"] + args, cwd=cwd, env=env)

    def check_console(self, what, console):
        """No fault on the console."""
        bad = [l for l in console.splitlines() if any(f in l.lower() for f in CONSOLE_FAULTS)]
        self.check(not bad, f"{what}: a clean console {bad[:3]}")

    def check_banner_only(self, what, console):
        """Nothing on the console but the library's two lines, as a user
        opening the patch sees it. What the tests' own [soundfiler] says
        when it writes a result is theirs, not the patch's."""
        lines = [pdrun.message(l) for l in console.splitlines() if l.strip() and
                 not SOUNDFILER_SAYS.search(l)]
        banner = [BANNER.strip(), project.credit_line(self.source)]
        self.check(lines == banner, f"{what}: the console shows the banner and nothing else "
                                    f"{[l for l in lines if l not in banner][:3]}")

    # A patch that loads the library through [declare -lib Quillmoss] only and
    # creates every object by its plain and its namespaced name.
    def write_declare_patch(self, path):
        lines = ["#N canvas 0 50 600 200 12;", "#X declare -lib Quillmoss;",
                 "#X obj 20 20 declare -lib Quillmoss;"]
        for i, name in enumerate(OBJECTS + [f"Quillmoss/{o}" for o in OBJECTS]):
            lines.append(f"#X obj {20 + 150 * (i % 4)} {60 + 40 * (i // 4)} {name} 10;")
        lines += ["#X obj 20 150 loadbang;", "#X msg 20 175 \\; pd quit;", "#X connect 9 0 10 0;"]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def check_declare_patch(self, what, rc, console, libdir):
        self.check_exit(what, rc, console)
        self.check(BANNER in console, f"{what}: the library loads and prints its banner")
        after = console.split(BANNER, 1)[-1].splitlines()
        self.check(after[:1] == [project.credit_line(self.source)],
                   f"{what}: the credit line with the version follows ({after[:1]})")
        self.check_console(what, console)
        found = f"tried {os.path.join(libdir, 'Quillmoss', self.library_name)} and succeeded"
        self.check(found in console, f"{what}: the library comes from {libdir}/Quillmoss")

    def help_boxes(self, canvas, name):
        """The boxes of a help patch a user plays with, found by their wiring:
        the bursts' toggle and the bursts themselves (the [*~] after
        [noise~]), the object they go through, the [clear( into it, the mix
        into [clip~ -1 1] and what is heard of the object in it, the typical
        settings (message boxes) and what each of their values sets (an
        inlet of the object or "wet"), the number boxes by what they set,
        and the array of the impulse response. None if the patch lacks one
        of them."""
        into = {}
        for a, o, b, i in canvas.connections:
            into.setdefault(b, []).append((a, o, i))
        outof = {}
        for a, o, b, i in canvas.connections:
            outof.setdefault(a, []).append((b, i))
        texts = [b.text for b in canvas.boxes]
        try:
            noise = texts.index("noise~")
            burst = outof[noise][0][0]
            obj = next(i for i, b in enumerate(canvas.boxes)
                       if b.kind == "obj" and b.text.split(",")[0].split()[0] == name and
                       any(canvas.boxes[a].text == "*~" and i2 == 0 for a, _, i2 in into.get(i, [])))
            clip = texts.index("clip~ -1 1")
            mix = into[clip][0][0]
            wet = next(a for a, _, i in into[mix] if i == 1) if texts[mix] == "+~" else mix
            clear = next(a for a, _, i in into[obj] if canvas.boxes[a].kind == "msg" and
                         texts[a] == "clear")
            toggle = next(i for i, t in enumerate(texts) if t.startswith("tgl "))
            writer = next(b for b in canvas.boxes if b.text.startswith("tabwrite~ "))
        except (StopIteration, ValueError, KeyError, IndexError):
            return None
        # What each number box sets: an inlet of the object, or the wet level
        # through [s $0-wet].
        sets = {}
        for i, b in enumerate(canvas.boxes):
            if b.kind != "floatatom":
                continue
            for target, inlet in outof.get(i, []):
                if target == obj:
                    sets[i] = inlet
                elif texts[target] == "s \\$0-wet":
                    sets[i] = "wet"
        presets = []
        for i, b in enumerate(canvas.boxes):
            if b.kind != "msg" or not re.fullmatch(r"-?[0-9.]+( -?[0-9.]+)*", b.text):
                continue
            values = [float(v) for v in b.text.split()]
            targets = [t for t, _ in outof.get(i, [])]
            if len(targets) != 1:
                continue
            t = targets[0]
            if texts[t].startswith("unpack"):
                outs = {o: b2 for a, o, b2, _ in canvas.connections if a == t}
                setting = {sets[outs[k]]: v for k, v in enumerate(values) if outs.get(k) in sets}
            elif t in sets:
                setting = {sets[t]: values[0]}
            else:
                continue
            presets.append((i, setting))
        return dict(obj=obj, burst=burst, mix=mix, wet=wet, clear=clear, toggle=toggle,
                    presets=presets, boxes=sets, array=writer.text.split()[1])

    def expected_graph(self, name, setting):
        """What the graph shows for a setting (inlet -> value, and "wet"):
        the object's impulse response as its model gives it, within the
        graph's bounds, as tabwrite~ records it, over the graph's length;
        schroeder~'s, at the wet level, in dB of full scale from -80 to 0 as
        rmstodb~ counts them (to within the rounding of the logarithm)."""
        full = {**DEFAULTS[name], **setting}
        frames = HELP_GRAPH_LENGTH[name](full.get(1, 0.0))
        imp = [1.0] + [0.0] * (frames - 1)
        if name == "schroeder~":
            imp[0] = f32(full.get("wet", 1.0))
            db = []
            for v in models.schroeder(imp, full[1]):
                level = max(100 + 20 / math.log(10) * math.log(abs(v)), 0.0) if v != 0 else 0.0
                db.append(min(max(f32(level) - 100, -80.0), 0.0))
            return db
        if name == "delay~":
            ir = models.delay(imp, full[1])
            top, bottom = 1.15, -0.15
        else:
            model = models.comb if name == "comb~" else models.allpass
            ir = model(imp, full[1], full[2])
            top, bottom = (1.15, -0.15) if name == "comb~" else (0.35, -1.15)
        top, bottom = f32(top), f32(bottom)
        clipped = [v if bottom <= v <= top else (top if v > top else bottom) for v in ir]
        return tabwrite_recorded(clipped, self.pd.tabwrite_zeroes_extremes)

    def check_graph(self, what, name, got, want):
        self.check(len(got) == len(want), f"{what}: the graph holds {len(want)} samples "
                                          f"(got {len(got)})")
        if len(got) != len(want):
            return
        if name == "schroeder~":
            worst = max(abs(a - b) for a, b in zip(got, want))
            self.check(worst < 1e-3, f"{what}: the level in dB of every sample (off by {worst:.2g})")
        else:
            wrong = [k for k, (a, b) in enumerate(zip(got, want)) if a != b]
            self.check(not wrong, f"{what}: every sample of the impulse response "
                                  f"(first wrong: {wrong[:3]})")

    def help_driver(self, patch, name, canvas, boxes):
        """A patch that plays a help patch as a user would, with receivers and
        recorders it adds to the patch: DSP and the bursts on, the graph
        written once it has drawn itself; then each typical setting in turn
        clicked (after [clear(), its bursts recorded for 3 s once the
        reverberation has built up and the graph written once it has redrawn
        by itself; then the defaults again, the reverb time's box dragged 2
        pixels down (the graph written); a negative reverb time typed (the
        graph written); the longest setting, cleared between two bursts while
        its output is recorded; and last each number box dragged far down
        and far up (what the boxes put out is printed throughout). Returns
        the patch and the files it writes, each with what to check it
        against, in order."""
        n = len(canvas.boxes)
        target = f"pd-{patch}"
        made, wires = [], []

        def add(text, *cords):
            made.append(f"obj 10 {-30 * (len(made) + 1)} {text}")
            k = n + len(made) - 1
            wires.extend((a if a is not None else k, b if b is not None else k) for a, b in cords)
            return k

        add("r drv-toggle", (None, boxes["toggle"]))
        add("r drv-clear", (None, boxes["clear"]))
        for k, (box, _) in enumerate(boxes["presets"]):
            add(f"r drv-preset{k}", (None, box))
        for box in boxes["boxes"]:
            add(f"r drv-type{box}", (None, box))
            add(f"print drv-box{box}", (box, None))
        for table, frames in (("drv-mix", BURST_FRAMES), ("drv-dry", BURST_FRAMES),
                              ("drv-wet", BURST_FRAMES), ("drv-cleared", CLEAR_FRAMES)):
            add(f"table {table} {frames}")
        rec = add("r drv-rec")
        for table, source in (("drv-mix", boxes["mix"]), ("drv-dry", boxes["burst"]),
                              ("drv-wet", boxes["wet"])):
            add(f"tabwrite~ {table}", (source, None), (rec, None))
        rec_clear = add("r drv-rec-clear")
        add("tabwrite~ drv-cleared", (boxes["wet"], None), (rec_clear, None))
        build = " ".join(f"\\; {target} {m}" for m in made) + " " + " ".join(
            f"\\; {target} connect {a} 0 {b} 0" for a, b in wires)

        events = []  # (time in ms, message, write to soundfiler?)
        outputs = []
        t = 10
        events.append((t, "\\; pd dsp 1 \\; drv-toggle 1"))
        on = t

        def graph_time(setting):
            full = {**DEFAULTS[name], **setting}
            frames = HELP_GRAPH_LENGTH[name](full.get(1, 0.0))
            return 1000 * frames / 44100 + 100

        # As opened: the graph drawn once DSP is on, without a click.
        t += graph_time(boxes["presets"][0][1])
        events.append((t, f"write -bytes 4 graph-opened.wav {boxes['array']}", True))
        outputs.append(("graph-opened.wav", boxes["presets"][0][1]))
        t += 100
        for k, (_, setting) in enumerate(boxes["presets"]):
            events.append((t, f"\\; drv-clear bang \\; drv-preset{k} bang"))
            events.append((t + BURST_SETTLE_MS, "\\; drv-rec bang"))
            g = graph_time(setting)
            events.append((t + g, f"write -bytes 4 graph-preset{k}.wav {boxes['array']}", True))
            end = t + BURST_SETTLE_MS + 1000 * BURST_FRAMES / 44100 + 50
            events.append((end, f"write -bytes 4 bursts-preset{k}.wav drv-mix drv-dry drv-wet", True))
            outputs += [(f"graph-preset{k}.wav", setting), (f"bursts-preset{k}.wav", setting)]
            t = max(end, t + g) + 100
        # The defaults again; the box of the setting that can make the
        # echoes grow (the delay time for delay~) dragged 2 pixels down.
        start = boxes["presets"][0][1]
        inlet = GROWING_INLET.get(name, 1)
        drag_box = next(b for b, i in boxes["boxes"].items() if i == inlet)

        def drag(box, dy):
            x, y = canvas.boxes[box].x + 8, canvas.boxes[box].y + 8
            return (f"\\; {target} mouse {x} {y} 1 0 \\; {target} motion {x} {y + dy} 0 "
                    f"\\; {target} mouseup {x} {y + dy} 1 0")

        lo, hi = (float(v) for v in canvas.boxes[drag_box].text.split()[1:3])
        dragged = {**start, inlet: max(lo, min(hi, start[inlet] - 2))}
        # Mouse messages need the patch's window: without a GUI, Pd 0.54 and
        # later have one only once told that it is open and mapped.
        events.append((t, f"\\; drv-preset0 bang \\; {target} vis 1 \\; {target} map 1"))
        events.append((t + 50, drag(drag_box, 2)))
        g = graph_time(dragged)
        events.append((t + 50 + g, f"write -bytes 4 graph-dragged.wav {boxes['array']}", True))
        outputs.append(("graph-dragged.wav", dragged))
        t += 50 + g + 100
        if name in GROWING_INLET:
            negative = {**start, inlet: TYPED_NEGATIVE}
            events.append((t, "\\; drv-preset0 bang"))
            events.append((t + 50, f"\\; drv-type{drag_box} {TYPED_NEGATIVE}"))
            g = graph_time(negative)
            events.append((t + 50 + g, f"write -bytes 4 graph-negative.wav {boxes['array']}", True))
            outputs.append(("graph-negative.wav", negative))
            t += 50 + g + 100
        # The setting with the longest tail (for delay~, the one whose copy
        # of a burst comes 250 ms after it), cleared between two bursts: the
        # bursts come every BURST_PERIOD_MS from when they were switched on;
        # the clear comes CLEAR_AT[name] ms after one, 100 ms into the
        # recording.
        longest = 0 if name not in GROWING_INLET else max(
            range(len(boxes["presets"])), key=lambda k: boxes["presets"][k][1].get(inlet, 0))
        tick = on + BURST_PERIOD_MS * (int((t - on) / BURST_PERIOD_MS) + 1)
        events.append((tick + 5, f"\\; drv-clear bang \\; drv-preset{longest} bang"))
        tick += 4 * BURST_PERIOD_MS
        events.append((tick + CLEAR_AT[name] - 100, "\\; drv-rec-clear bang"))
        events.append((tick + CLEAR_AT[name], "\\; drv-clear bang"))
        end = tick + CLEAR_AT[name] - 100 + 1000 * CLEAR_FRAMES / 44100 + 50
        events.append((end, "write -bytes 4 cleared.wav drv-cleared", True))
        outputs.append(("cleared.wav", BURST_PERIOD_MS - CLEAR_AT[name] + 100))
        t = end + 50
        # Last, each number box dragged far down, then far up.
        for b in boxes["boxes"]:
            for dy in (100000, -100000):
                events.append((t, drag(b, dy)))
                t += 10
        events.append((t + 50, "\\; pd quit"))

        p = patchwriter.Canvas()
        load = p.obj("loadbang")
        first = p.obj("t b b b")
        p.connect(load, 0, first, 0)
        p.connect(first, 2, p.msg(build), 0)
        # The bursts come every 500 ms of Pd's own rate (48 kHz by default
        # in Pd 0.56), which the recording of [clear( counts in.
        rate = p.obj("samplerate~")
        p.connect(first, 1, rate, 0)
        p.connect(rate, 0, p.obj("print drv-rate"), 0)
        writer = p.obj("soundfiler")
        for event in events:
            at, text = event[0], event[1]
            d = p.obj(f"delay {at:.0f}")
            p.connect(first, 0, d, 0)
            m = p.msg(text)
            p.connect(d, 0, m, 0)
            if len(event) > 2:
                p.connect(m, 0, writer, 0)
        return p, outputs

    def test_help_patches(self):
        """Each help patch opened against the built library and played with
        as a user would (see help_driver): nothing but the banner on the
        console; the graph, drawn by itself when DSP comes on and after
        each typical setting, is the impulse response of the settings on
        screen; each setting's bursts never reach full scale, come at
        -12 dB, and the wet sound is within 3 dB of the dry one (allpass~
        heard alone); a drag keeps every number box within its range, so
        that the reverb time stays 0 or more, while a typed negative one
        grows within the graph's frame; [clear( silences the object at
        once."""
        libdir = os.path.dirname(self.lib)
        for name in OBJECTS:
            patch = f"{name}-help.pd"
            work = self.scratch(f"help_{name}")
            canvas = patchfile.read(os.path.join(self.source, "help", patch))
            boxes = self.help_boxes(canvas, name)
            self.check(boxes is not None and len(boxes["presets"]) >= 4,
                       f"{patch}: toggle, bursts, object, [clear(, mix, number boxes and typical "
                       f"settings found")
            if boxes is None or len(boxes["presets"]) < 4:
                continue
            driver, outputs = self.help_driver(patch, name, canvas, boxes)
            driver.write(os.path.join(work, "drive.pd"))
            rc, console = self.pd_run(work, ["-path", libdir, "-open",
                                             os.path.join(self.source, "help", patch),
                                             "-open", "drive.pd"])
            self.check_exit(patch, rc, console)
            printed, rate = {}, 44100.0
            for line in console.splitlines():
                m = re.fullmatch(r"drv-(box(\d+)|rate): (\S+)", pdrun.message(line))
                if m and m.group(2):
                    printed.setdefault(int(m.group(2)), []).append(float(m.group(3)))
                elif m:
                    rate = float(m.group(3))
            self.check_banner_only(patch, "\n".join(
                l for l in console.splitlines() if not pdrun.message(l).startswith("drv-")))
            missing = [f for f, _ in outputs if not os.path.exists(os.path.join(work, f))]
            self.check(not missing, f"{patch}: the driver wrote its recordings (missing "
                                    f"{missing[:3]}{' ' + console[-300:] if missing else ''})")
            if missing:
                continue
            for f, setting in outputs:
                data = wavfloat.read(os.path.join(work, f))
                if f.startswith("graph-"):
                    want = self.expected_graph(name, setting)
                    self.check_graph(f"{patch}, {f[6:-4]} {setting}", name, data[0], want)
                    if f == "graph-negative.wav":
                        top, bottom = (f32(1.15), f32(-0.15)) if name in ("comb~", "delay~") else (
                            (f32(0.35), f32(-1.15)) if name == "allpass~" else (0.0, -80.0))
                        self.check(max(data[0]) == top or min(data[0]) == bottom,
                                   f"{patch}: a typed negative reverb time grows to the edge of "
                                   f"the graph and no further ({min(data[0])} to {max(data[0])})")
                elif f.startswith("bursts-"):
                    self.check_bursts(f"{patch}, {f[7:-4]} {setting}", name, setting, *data[:3])
                else:
                    self.check_cleared(patch, data[0], setting, rate / 1000)
            for box, inlet in boxes["boxes"].items():
                lo, hi = (float(v) for v in canvas.boxes[box].text.split()[1:3])
                values = printed.get(box, [])
                self.check(lo >= 0 and hi > lo and values[-2:] == [lo, hi],
                           f"{patch}: the number box for {inlet} drags from {lo:g} to {hi:g} and no "
                           f"further (put out {values[-2:]})")

    def check_cleared(self, patch, wet, silent_until_ms, per_ms):
        """The object's output around a [clear( 100 ms into the recording:
        sound before it, silence from the block after it until the next
        burst (silent_until_ms into the recording), at per_ms samples a
        millisecond, Pd's rate."""
        at = int(100 * per_ms)
        until = int(silent_until_ms * per_ms)
        after = next((k for k, v in enumerate(wet[at + 64:until - 64]) if v), None)
        self.check(any(wet[:at - 64]) and after is None,
                   f"{patch}: [clear( silences the object at once, until the next burst "
                   f"(sound before: {any(wet[:at - 64])}, first sound after: {after})")

    def check_bursts(self, what, name, setting, mix, dry, wet):
        peak = max(abs(v) for v in mix)
        self.check(0.1 < peak < 1.0, f"{what}: the example sounds and never reaches full scale "
                                     f"in 3 s (peak {peak:.3f})")
        dry_peak = max(abs(v) for v in dry)
        self.check(0.9 * BURST_PEAK < dry_peak <= BURST_PEAK,
                   f"{what}: noise bursts at -12 dB (peak {dry_peak:.3f})")

        level = 20 * math.log10(rms(wet) / rms(dry)) if any(wet) else -math.inf
        self.check(abs(level) < 3.0,
                   f"{what}: the wet sound within 3 dB of the dry one ({level:+.2f} dB)")
        # What [pd reference] says of schroeder~ alone: about 6 dB louder
        # than these bursts at 0.1 s, 13 dB at 2 s.
        louder = {0.1: 6, 2.0: 13}.get(setting.get(1)) if name == "schroeder~" else None
        if louder is not None:
            alone = level - 20 * math.log10(f32(setting["wet"]))
            self.check(round(alone) == louder, f"{what}: [schroeder~] alone is about {louder} dB "
                                               f"louder than the bursts ({alone:+.2f} dB)")
        if name == "allpass~":
            self.check(mix == wet, f"{what}: the allpass is heard alone, without the dry signal")
        else:
            self.check(mix == [models.f32(a + b) for a, b in zip(dry, wet)],
                       f"{what}: dry and wet are mixed")

    def test_multichannel_examples(self):
        """In a Pd with multichannel signals, each help patch's button opens
        its multichannel example, which opens with nothing on the console
        but the banner."""
        if not self.pd.has_multichannel("the help patches' multichannel examples"):
            return
        libdir = os.path.dirname(self.lib)
        for name in OBJECTS:
            patch = f"{name}-help.pd"
            example = f"{name}-multichannel.pd"
            work = self.scratch(f"multichannel_{name}")
            canvas = patchfile.read(os.path.join(self.source, "help", patch))
            button = canvas.find_message("open the multichannel example")
            if button is None:
                self.check(False, f"{patch}: has the button for the multichannel example")
                continue
            opened = len(patchfile.read(os.path.join(self.source, "help", example)).boxes)
            # Clicks the button; then, if the example's window exists, gives
            # it a receiver wired to a [print], which says so.
            with open(os.path.join(work, "drive.pd"), "w") as f:
                f.write("\n".join([
                    "#N canvas 0 50 400 300 12;",
                    "#X obj 20 20 loadbang;",
                    "#X obj 20 45 t b b;",
                    f"#X msg 150 45 \\; pd-{patch} obj 10 -30 r drv-open \\; pd-{patch} connect "
                    f"{len(canvas.boxes)} 0 {button} 0 \\; drv-open bang;",
                    "#X obj 20 70 delay 100;",
                    f"#X msg 20 95 \\; pd-{example} obj 10 -60 r drv-echo \\; pd-{example} obj "
                    f"10 -30 print example \\; pd-{example} connect {opened} 0 {opened + 1} 0 "
                    "\\; drv-echo opened \\; pd quit;",
                    "#X connect 0 0 1 0;", "#X connect 1 1 2 0;", "#X connect 1 0 3 0;",
                    "#X connect 3 0 4 0;", ""]))
            rc, console = self.pd_run(work, ["-path", libdir, "-open",
                                             os.path.join(self.source, "help", patch),
                                             "-open", "drive.pd"])
            self.check_exit(example, rc, console)
            lines = [pdrun.message(l) for l in console.splitlines()]
            self.check("example: opened" in lines,
                       f"{patch}: its button opens {example} {console[-200:]!r}")
            self.check_banner_only(f"{patch} and {example}",
                                   "\n".join(l for l in console.splitlines()
                                             if pdrun.message(l) != "example: opened"))

    def test_help_patch_contents(self):
        version = project_version(self.source)
        for name in OBJECTS:
            patch = f"{name}-help.pd"
            path = os.path.join(self.source, "help", patch)
            canvas = patchfile.read(path)
            self.check(canvas.declares == ["-lib Quillmoss"] and
                       canvas.find_object("declare -lib Quillmoss") is not None,
                       f"{patch}: opens with [declare -lib Quillmoss]")
            self.check(canvas.find_object(name) is not None, f"{patch}: shows [{name}]")
            see_also = [o for o in OBJECTS if o != name] + PD_SEE_ALSO
            missing = [o for o in see_also if canvas.find_object(o) is None]
            self.check(not missing, f"{patch}: sees also our other objects and Pd's own "
                                    f"(missing {missing})")
            # The array's name is drawn above its graph, where "comb~-ir"
            # read as "comb--ir".
            array = f"{name.rstrip('~')}-ir"
            self.check(canvas.find_object("dac~") is not None and
                       canvas.find_object(f"tabwrite~ {array}") is not None and
                       array in canvas.all_arrays(),
                       f"{patch}: a path to [dac~] and the array {array}")
            self.check_wiring(patch, canvas, name)
            self.check_top_facts(patch, canvas, name)
            self.check_bounded_boxes(patch, canvas, name)
            footer = [b for b in canvas.boxes if b.kind == "text" and
                      b.displayed().startswith(f"Quillmoss {version} ")]
            self.check(bool(footer) and footer[0].y > max(b.y for b in canvas.boxes) - 40,
                       f"{patch}: the footer names Quillmoss {version}")
            ref = canvas.subpatch("reference")
            texts = " ".join(b.displayed() for b in ref.boxes) if ref else ""
            self.check(ref is not None and all(label in texts for label in (
                "INLETS:", "OUTLET:", "ARGUMENT:", "clear - zero-fills", "NaN and infinity:",
                "Out of range:")),
                f"{patch}: [pd reference] describes inlets (with clear), outlet, argument, "
                f"NaN and infinity, and what is out of range")
            snakes = [b for b in canvas.all_boxes() if b.text.startswith("snake~")]
            self.check(not snakes, f"{patch}: no [snake~] in the patch itself, which Pd 0.51 to "
                                   f"0.53 could not create ({snakes[:2]})")
            button = canvas.find_message("open the multichannel example")
            self.check(button is not None and any(
                c[0] == button and canvas.boxes[c[2]].text == "pd open-example"
                for c in canvas.connections),
                f"{patch}: a button opens the multichannel example")
            self.check_multichannel_example(name)
            self.check_meta_subpatch(patch, path, canvas)
            self.check(any(f"Quillmoss/{name}" in b.text for b in canvas.all_boxes()),
                       f"{patch}: names the alias Quillmoss/{name}")
            self.check_layout(patch, canvas)

    def check_layout(self, patch, canvas):
        """Every window of a patch, subpatches included: no boxes on top of
        each other, no cord across a box, nothing left unconnected, and a
        window that fits."""
        for c in [canvas] + canvas.subpatches():
            what = f"{patch} [{c.name}]"
            overlaps = c.overlaps()
            self.check(not overlaps, f"{what}: no overlapping boxes {overlaps[:2]}")
            crossings = c.crossings()
            self.check(not crossings, f"{what}: no cord across a box {crossings[:2]}")
            loose = c.unconnected(REFERENCES)
            self.check(not loose, f"{what}: no object or message left unconnected {loose[:3]}")
            shown = c.renumbered()
            self.check(not shown, f"{what}: every number in a comment shows as written "
                                  f"(written, shown: {shown[:3]})")
            self.check_window(what, c)

    def check_window(self, what, c):
        """The window, placed where the file says, is at most WINDOW_MAX in
        size and on the screen, and holds every box in it: nothing to
        scroll to."""
        x, y, w, h = c.window
        right = max((b.x + b.w for b in c.boxes), default=0)
        bottom = max((b.y + b.h for b in c.boxes), default=0)
        self.check(w <= WINDOW_MAX[0] and h <= WINDOW_MAX[1] and x + w <= SCREEN[0] and
                   y + h <= SCREEN[1] and right <= w and bottom <= h,
                   f"{what}: the window ({w}x{h} at {x},{y}) is at most "
                   f"{WINDOW_MAX[0]}x{WINDOW_MAX[1]}, on a 1366x768 screen, and holds every box "
                   f"(to {right},{bottom})")

    def check_wiring(self, patch, canvas, name):
        """The object that plays the noise bursts gets exactly one cord into
        each float inlet, from a number box with a comment just below its
        end, and the typical settings are message boxes on their way to it."""
        box = next((i for i, b in enumerate(canvas.boxes)
                    if b.kind == "obj" and b.text.split(",")[0].split()[0] == name and
                    any(c[2] == i and c[3] == 0 and canvas.boxes[c[0]].text == "*~"
                        for c in canvas.connections)), None)
        self.check(box is not None, f"{patch}: the noise bursts go into a [{name}]")
        if box is None:
            return
        for inlet in range(1, FLOAT_INLETS[name] + 1):
            cords = [c for c in canvas.connections if c[2] == box and c[3] == inlet]
            ok = len(cords) == 1 and canvas.boxes[cords[0][0]].kind == "floatatom"
            label = None
            if ok:
                (_, _), (ex, ey) = canvas.cord_ends(cords[0])
                label = next((b for b in canvas.boxes if b.kind == "text" and
                              0 < b.x - ex < 20 and 0 < ey - b.y < 40), None)
            self.check(ok and label is not None,
                       f"{patch}: inlet {inlet + 1} of [{name}] has one number box wired to it "
                       f"and a label at the cord's end ({label.text if label else None})")
        typical = next((b for b in canvas.boxes if b.kind == "text" and
                        b.text.startswith("Typical settings")), None)
        feeding = [c for c in canvas.connections if canvas.boxes[c[0]].kind == "msg" and
                   canvas.boxes[c[0]].y > (typical.y if typical else 0) and
                   re.fullmatch(r"[-0-9. ]+", canvas.boxes[c[0]].text)]
        self.check(typical is not None and len(feeding) >= 4,
                   f"{patch}: a box of typical settings with clickable values ({len(feeding)})")

    def check_top_facts(self, patch, canvas, name):
        """Creation arguments, how the object counts time whatever rate Pd
        runs at, and what "reverb time" means are said above the first
        section line."""
        lines = [b.y for b in canvas.boxes if b.text.startswith("cnv 1 ")]
        first_section = sorted(lines)[1] if len(lines) > 1 else 0
        top = " ".join(b.displayed() for b in canvas.boxes
                       if b.kind == "text" and b.y < first_section)
        args = ("ignore their" if name == "delay~" else "Creation arguments are ignored")
        self.check(args in top and "whatever rate pd runs at" in top.lower() and
                   all(fact in top for fact in RATE_RULE[name]) and
                   "Reverb time:" in top and REVERB_TIME[name] in top,
                   f"{patch}: arguments, the object's count of time ({RATE_RULE[name]}) and "
                   f"reverb time near the top")

    def check_bounded_boxes(self, patch, canvas, name):
        """Every number box that sets the object (or the wet level) drags
        within a range that starts at 0 or more, and a line near the reverb
        time says what typing a negative one does."""
        boxes = self.help_boxes(canvas, name)
        if boxes is None:
            return
        ranges = {inlet: tuple(float(v) for v in canvas.boxes[b].text.split()[1:3])
                  for b, inlet in boxes["boxes"].items()}
        self.check(ranges and all(0 <= lo < hi for lo, hi in ranges.values()),
                   f"{patch}: every number box drags within a range from 0 or more {ranges}")
        if name in GROWING_INLET:
            said = [b for b in canvas.boxes if b.kind == "text" and "Typed" in b.text and
                    "negative" in b.text and "grow" in b.text]
            self.check(ranges.get(GROWING_INLET[name], (None,))[0] == 0 and bool(said),
                       f"{patch}: the reverb time drags down to 0, and a line says that a typed "
                       f"negative one makes the echoes grow")

    def check_multichannel_example(self, name):
        """The example a help patch's button opens: [name] between
        [snake~ in 3] and [snake~ out 3], for Pd 0.54 or later, laid out
        as the help patches are."""
        example = f"{name}-multichannel.pd"
        path = os.path.join(self.source, "help", example)
        if not os.path.exists(path):
            self.check(False, f"{example} exists")
            return
        mc = patchfile.read(path)
        self.check(mc.find_object("snake~ in 3") is not None and
                   mc.find_object("snake~ out 3") is not None and
                   any(b.text.split(",")[0].split()[0] == name for b in mc.boxes
                       if b.kind == "obj") and
                   "Pd 0.54 or later" in " ".join(b.displayed() for b in mc.boxes) and
                   mc.declares == ["-lib Quillmoss"],
                   f"{example}: runs [{name}] between [snake~ in 3] and [snake~ out 3], for Pd "
                   f"0.54 or later, and loads the library itself")
        self.check_layout(example, mc)

    def check_meta_subpatch(self, patch, path, canvas):
        """A [pd META] saved closed, with vanilla's fields."""
        with open(path) as f:
            text = f.read()
        header = re.search(r"#N canvas \d+ \d+ \d+ \d+ META (\d);", text)
        meta = canvas.subpatch("META")
        fields = {}
        for b in meta.boxes if meta else []:
            key, _, value = b.displayed().partition(" ")
            fields[key] = value
        wanted = ["KEYWORDS", "LICENSE", "DESCRIPTION", "INLET_0", "OUTLET_0", "AUTHOR"]
        self.check(header is not None and header.group(1) == "0" and
                   all(fields.get(k) for k in wanted) and
                   fields.get("LICENSE") == "BSD-3-Clause",
                   f"{patch}: [pd META], saved closed, has {', '.join(wanted)}")

    def test_demo_patch(self):
        """demo.pd as the folder holds it: it loads the library itself, lays
        out and wires as the help patches do, and holds nothing for
        rendering: no recorder, file writer or folder chooser, nothing that
        quits Pd, no word of a script."""
        canvas = patchfile.read(os.path.join(self.source, "demo", "demo.pd"))
        self.check(canvas.declares == ["-lib Quillmoss"] and
                   canvas.find_object("declare -lib Quillmoss") is not None,
                   "demo.pd: loads the library itself")
        self.check_layout("demo.pd", canvas)
        machinery = [b for b in canvas.all_boxes() if b.kind == "obj" and
                     b.text.split()[0] in ("soundfiler", "writesf~", "tabwrite~", "openpanel",
                                           "savepanel")]
        self.check(not machinery, f"demo.pd: records and writes no files {machinery[:2]}")
        quitting = [b for b in canvas.all_boxes() if re.search(r"\bquit\b", b.text)]
        self.check(not quitting, f"demo.pd: nothing in it quits Pd {quitting[:2]}")
        scripts = [b for b in canvas.all_boxes() if re.search(r"scripts/|render", b.text)]
        self.check(not scripts, f"demo.pd: says nothing of scripts or rendering {scripts[:2]}")

    def demo_chains(self):
        """The demo's chains as its [pd live] makes them, 1 to 5: what each
        writes to [s~ demo-live-<k>] for an impulse (the object's response,
        with the settings its message boxes give it, times the gain after
        it), and the object's name."""
        live = patchfile.read(os.path.join(self.source, "demo", "demo.pd")).subpatch("live")
        into = {}
        for a, o, b, i in live.connections:
            into.setdefault(b, []).append((a, i))
        chains = {}
        for k in range(1, 6):
            send = live.find_object(f"s~ demo-live-{k}")
            box = into[send][0][0]
            gain = 1.0
            atoms = live.boxes[box].text.split()
            if atoms[0] == "*~":
                gain = models.f32(float(atoms[1]))
                box = into[box][0][0]
                atoms = live.boxes[box].text.split()
            floats = {i: float(live.boxes[a].text) for a, i in into.get(box, [])
                      if live.boxes[a].kind == "msg"}
            chains[k] = (" ".join(atoms), atoms[1:], floats, gain)
        return chains

    def chain_ir(self, chain, frames):
        text, args, floats, gain = chain
        imp = [1.0] + [0.0] * (frames - 1)
        name = text.split()[0]
        if name == "delay~":
            ir = models.delay(imp, float(args[0]) if args else 0.0)
        elif name == "schroeder~":
            ir = models.schroeder(imp, floats.get(1, 0.1))
        else:
            model = models.comb if name == "comb~" else models.allpass
            ir = model(imp, floats.get(1, 1.0), floats.get(2, 0.1))
        return tabwrite_recorded([models.f32(v * gain) for v in ir],
                                 self.pd.tabwrite_zeroes_extremes)

    def test_demo_render(self):
        """scripts/demo's render patch, which runs demo.pd itself: in this Pd,
        at 44100 Hz as scripts/demo runs it, it writes the eleven WAV files
        beside itself and quits."""
        work = self.scratch("demo_render")
        shutil.copy(os.path.join(self.source, "scripts", "demo-render.pd"), work)
        rc, console = self.pd_run(work, ["-r", "44100", "-path", os.path.dirname(self.lib),
                                         "-path", os.path.join(self.source, "demo"),
                                         "-open", "demo-render.pd"])
        self.check_exit("demo-render.pd", rc, console)
        self.check(BANNER in console, "demo-render.pd: the library loads")
        self.check_console("demo-render.pd", console)
        self.check_demo_files("demo-render.pd", work)

    def check_demo_files(self, what, folder):
        """The render: 4.5 s of the pattern through each chain, audible,
        below full scale and within 3 dB of the dry sound; each impulse
        response the chain's, as [pd live] sets it up, every sample."""
        wavs = sorted(f for f in os.listdir(folder) if f.endswith(".wav"))
        self.check(wavs == DEMO_WAVS, f"{what}: writes its WAV files {wavs}")
        if wavs != DEMO_WAVS:
            return
        read = lambda w: wavfloat.read(os.path.join(folder, w))[0]  # noqa: E731
        rates = sorted({wavfloat.sample_rate(os.path.join(folder, w)) for w in wavs})
        self.check(rates == [44100], f"{what}: the WAV files are at 44100 Hz ({rates})")
        dry = read("dry.wav")

        for w in wavs:
            samples = read(w)
            peak = max(abs(s) for s in samples)
            if not w.startswith("ir-"):
                level = 20 * math.log10(rms(samples) / rms(dry)) if any(samples) else -math.inf
                self.check(len(samples) == DEMO_FRAMES and 0.05 < peak < 1.0 and abs(level) < 3,
                           f"{what}: {w} is {DEMO_FRAMES} samples, audible, below full scale "
                           f"(peak {peak:.3f}) and within 3 dB of dry.wav ({level:+.2f} dB)")
        chains = self.demo_chains()
        names = {1: "schroeder-0.5s", 2: "schroeder-2s", 3: "comb", 4: "allpass", 5: "delay"}
        for k, name in names.items():
            got = read(f"ir-{name}.wav")
            want = self.chain_ir(chains[k], len(got))
            wrong = [j for j, (a, b) in enumerate(zip(got, want)) if a != b]
            peak = max(abs(v) for v in got)
            self.check(len(got) == 44100 and not wrong and peak <= 1.0,
                       f"{what}: ir-{name}.wav is the impulse response of [{chains[k][0]}] in "
                       f"[pd live], times its gain {chains[k][3]:.3g}, every sample of 1 s, "
                       f"at most 1 (peak {peak:.3f}, first wrong: {wrong[:3]})")
        # What the README says of schroeder~ without the chain's gain: about
        # 8 dB louder than the pattern at 0.5 s and 12 dB at 2 s.
        for k, name, louder in ((1, "schroeder-0.5s", 8), (2, "schroeder-2s", 12)):
            level = 20 * math.log10(rms(read(f"{name}.wav")) / rms(dry) / chains[k][3])
            self.check(round(level) == louder, f"{what}: [{chains[k][0]}] alone is about {louder} dB "
                                               f"louder than the drum pattern ({level:+.2f} dB)")
        # delay~ 250: 250 x 44 - 1 samples, every sample unchanged.
        delayed = read("delay.wav")
        lag = 250 * 44 - 1
        self.check(delayed[:lag] == [0.0] * lag and delayed[lag:] == dry[:len(dry) - lag],
                   f"{what}: delay.wav is dry.wav {lag} samples later, bit for bit")

    def test_demo_live(self):
        """demo.pd as a user meets it: with DSP on it plays at once, but
        silently until the level is raised; then the default choice and
        every other one sound, each differently."""
        work = self.scratch("demo_live")
        shutil.copy(os.path.join(self.source, "demo", "demo.pd"), work)
        canvas = patchfile.read(os.path.join(work, "demo.pd"))
        dac = canvas.find_object("dac~")
        out = next(c[0] for c in canvas.connections if c[2] == dac)
        level = next(i for i, b in enumerate(canvas.boxes) if b.text.startswith("hsl "))
        radio = next(i for i, b in enumerate(canvas.boxes) if b.text.startswith("vradio "))
        n = len(canvas.boxes)
        frames = 22050
        made = ["obj 10 -150 r drv-level", "obj 10 -120 r drv-choice",
                f"obj 10 -90 table drv-out {frames}", "obj 10 -60 tabwrite~ drv-out",
                "obj 10 -30 r drv-rec"]
        build = " ".join(f"\\; pd-demo.pd {m}" for m in made) + " " + " ".join(
            f"\\; pd-demo.pd connect {a} 0 {b} 0" for a, b in
            [(n, level), (n + 1, radio), (out, n + 3), (n + 4, n + 3)])
        # Every 700 ms: a setting, then a recording of half a second.
        steps = [("quiet", "drv-level 0"), ("default", "drv-level 0.5")] + [
            (f"choice{k}", f"drv-choice {k}") for k in range(6)]
        lines = ["#N canvas 0 50 600 400 12;", "#X obj 20 20 loadbang;", "#X obj 20 45 t b b;",
                 f"#X msg 150 45 {build};", "#X obj 20 70 delay 10;",
                 "#X msg 20 95 \\; pd dsp 1;", "#X obj 20 200 soundfiler;"]
        conns = ["0 0 1 0", "1 1 2 0", "1 0 3 0", "3 0 4 0"]
        k = 5  # the last box so far, [soundfiler]
        for j, (label, setting) in enumerate(steps):
            at = 600 + 700 * j
            lines += [f"#X obj 20 {120 + 3 * j} delay {at};",
                      f"#X msg 100 {120 + 3 * j} \\; {setting};",
                      f"#X obj 200 {120 + 3 * j} delay 100;",
                      f"#X msg 300 {120 + 3 * j} \\; drv-rec bang;",
                      f"#X obj 400 {120 + 3 * j} delay 600;",
                      f"#X msg 500 {120 + 3 * j} write -bytes 4 {label}.wav drv-out;"]
            a = k + 1
            conns += [f"3 0 {a} 0", f"{a} 0 {a + 1} 0", f"{a} 0 {a + 2} 0", f"{a + 2} 0 {a + 3} 0",
                      f"{a} 0 {a + 4} 0", f"{a + 4} 0 {a + 5} 0", f"{a + 5} 0 5 0"]
            k += 6
        end = 600 + 700 * len(steps)
        lines += [f"#X obj 20 300 delay {end};", "#X msg 20 325 \\; pd quit;"]
        conns += [f"3 0 {k + 1} 0", f"{k + 1} 0 {k + 2} 0"]
        with open(os.path.join(work, "drive.pd"), "w") as f:
            f.write("\n".join(lines + [f"#X connect {c};" for c in conns]) + "\n")
        rc, console = self.pd_run(work, ["-path", os.path.dirname(self.lib), "-open", "demo.pd",
                                         "-open", "drive.pd"])
        self.check_exit("demo.pd, live", rc, console)
        self.check_console("demo.pd, live", console)
        heard = {}
        for label, _ in steps:
            path = os.path.join(work, f"{label}.wav")
            heard[label] = wavfloat.read(path)[0] if os.path.exists(path) else None

        self.check(heard["quiet"] is not None and not any(heard["quiet"]),
                   "demo.pd, live: with DSP on and the level at its start, silence at [dac~]")
        self.check(rms(heard["default"]) > 0.003,
                   f"demo.pd, live: the level raised, the default choice sounds at [dac~] "
                   f"(RMS {rms(heard['default']):.4f})")
        for j in range(6):
            got = heard[f"choice{j}"]
            others = [heard[f"choice{i}"] for i in range(j)]
            self.check(rms(got) > 0.003 and all(got != o for o in others),
                       f"demo.pd, live: choice {j} sounds, unlike the ones before it "
                       f"(RMS {rms(got):.4f})")

    def test_demo_script(self):
        """scripts/demo, given this build's library and Pd, into a folder that
        holds files of the user's: the eleven WAV files and the eleven
        pictures, a file of one of its names replaced, every other file
        left as it was. A file named as the folder is refused untouched."""
        out = self.scratch("demo_script")
        theirs = {"notes.txt": b"a user's notes\n", os.path.join("takes", "take1.wav"): b"RIFF"}
        for name, data in theirs.items():
            os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
        with open(os.path.join(out, "dry.wav"), "wb") as f:
            f.write(b"an older render")
        script = os.path.join(self.source, "scripts", "demo")
        proc = subprocess.run([script, "--lib", self.lib, "--pd", self.pd.path, "--out", out],
                              capture_output=True, text=True, timeout=600)
        self.check(proc.returncode == 0, f"scripts/demo runs {proc.stderr[-300:]}")
        if proc.returncode != 0:
            return
        self.check_demo_files("scripts/demo", out)
        pngs = sorted(f for f in os.listdir(out) if f.endswith(".png"))
        wanted = sorted([f"ir-{w[3:-4]}.png" for w in DEMO_WAVS if w.startswith("ir-")] +
                        [f"spectrogram-{w[:-4]}.png" for w in DEMO_WAVS if not w.startswith("ir-")])
        self.check(pngs == wanted and all(
            os.path.getsize(os.path.join(out, p)) > 1000 for p in pngs),
            f"scripts/demo draws its pictures {pngs}")
        kept = {}
        for name in theirs:
            try:
                with open(os.path.join(out, name), "rb") as f:
                    kept[name] = f.read()
            except OSError:
                kept[name] = None
        self.check(kept == theirs, "scripts/demo leaves the folder's other files as they were "
                                   f"{[n for n in theirs if kept[n] != theirs[n]]}")
        mine = sorted(os.listdir(out))
        self.check(mine == sorted(DEMO_WAVS + wanted + ["demo.log", "notes.txt", "takes"]),
                   f"scripts/demo adds nothing but its own files {mine}")
        blocker = os.path.join(self.scratch("demo_script_file"), "out")
        with open(blocker, "w") as f:
            f.write("a file\n")
        proc = subprocess.run([script, "--lib", self.lib, "--pd", self.pd.path, "--out", blocker],
                              capture_output=True, text=True, timeout=60)
        with open(blocker) as f:
            unchanged = f.read() == "a file\n"
        self.check(proc.returncode != 0 and "not a folder" in proc.stderr and unchanged,
                   f"scripts/demo refuses a file as its folder and leaves it {proc.stderr[-200:]}")

    def record(self, name, chains, frames, inputs=None):
        """Runs chains in Pd and returns what each put out over frames
        samples, recorded with [tabwrite~] (the values here are well inside
        what it keeps). Each chain is (source, [(inlet, value)...], boxes):
        the source "impulse", a float for a constant on the left inlet, or
        the name of a channel of inputs (written to a WAV file and read in);
        boxes are object boxes in series, their floats sent at the start.
        None when the results are missing, after a failed check."""
        work = self.scratch(f"claims_{name}")
        p = patchwriter.Canvas()
        load = p.obj("loadbang")
        start = p.obj("t b b b")
        p.connect(load, 0, start, 0)
        p.obj("table unit 1")
        unit = p.msg("\\; unit 0 1")
        p.connect(start, 2, unit, 0)
        if inputs:
            wavfloat.write(os.path.join(work, "inputs.wav"), list(inputs.values()))
            for channel in inputs:
                p.obj(f"table {channel} {frames}")
            read = p.msg("read inputs.wav " + " ".join(inputs))
            p.connect(start, 2, read, 0)
            p.connect(read, 0, p.obj("soundfiler"), 0)
        dsp = p.msg("\\; pd dsp 1")
        p.connect(start, 1, dsp, 0)
        tables = []
        for k, (source, floats, boxes) in enumerate(chains):
            p.row()
            if source == "impulse" or source in (inputs or {}):
                src = p.obj("tabplay~ unit" if source == "impulse" else f"tabplay~ {source}")
                p.connect(start, 0, src, 0)
            else:
                src = None
            first = prev = None
            for text in boxes:
                box = p.obj(text)
                if prev is not None:
                    p.connect(prev, 0, box, 0)
                first = box if first is None else first
                prev = box
            if src is not None:
                p.connect(src, 0, first, 0)
            else:
                const = p.msg(str(source))
                p.connect(start, 1, const, 0)
                p.connect(const, 0, first, 0)
            for inlet, value in floats:
                m = p.msg(str(value))
                p.connect(start, 1, m, 0)
                p.connect(m, 0, first, inlet)
            table = f"out{k}"
            p.obj(f"table {table} {frames}")
            rec = p.obj(f"tabwrite~ {table}")
            p.connect(prev, 0, rec, 0)
            p.connect(start, 0, rec, 0)
            tables.append(table)
        p.row()
        wait = p.obj(f"delay {1000 * frames / 44100 + 100:.0f}")
        p.connect(start, 0, wait, 0)
        then = p.obj("t b b")
        p.connect(wait, 0, then, 0)
        write = p.msg(f"write -bytes 4 out.wav " + " ".join(tables))
        p.connect(then, 1, write, 0)
        p.connect(write, 0, p.obj("soundfiler"), 0)
        p.connect(then, 0, p.msg("\\; pd quit"), 0)
        p.write(os.path.join(work, f"{name}.pd"))
        rc, console = self.pd_run(work, ["-path", os.path.dirname(self.lib), "-lib", "Quillmoss",
                                         "-open", f"{name}.pd"])
        self.check_console(f"{name}.pd", console)
        path = os.path.join(work, "out.wav")
        out = wavfloat.read(path) if os.path.exists(path) else []
        self.check(len(out) == len(chains), f"{name}.pd: records {len(chains)} outputs")
        return out if len(out) == len(chains) else None

    def test_claims(self):
        """What the README and the help patches say of the objects, measured
        in Pd with the figures they give."""
        self.check_schroeder_ring()
        self.check_freeze()
        self.check_nan_at_the_output()
        self.check_whole_milliseconds()
        self.check_just_below_zero()
        self.check_beyond_2000_ms()

    def check_schroeder_ring(self):
        # After a click, how long the whole output stays within 60 dB of
        # its loudest sample, and how fast its tail fades: the allpass
        # stages' own decay, whatever the reverb time.
        frames = 6 * 44100
        rvts = [(0.1, 1.11), (1, 1.19), (2, 1.93)]
        out = self.record("schroeder_ring", [("impulse", [(1, r)], ["schroeder~"]) for r, _ in rvts],
                          frames)
        if out is None:
            return
        for (rvt, seconds), ir in zip(rvts, out):
            peak = max(abs(v) for v in ir)
            at = next(k for k, v in enumerate(ir) if abs(v) == peak)
            last = max(k for k, v in enumerate(ir) if abs(v) >= peak / 1000)
            got = (last - at) / 44100
            self.check(round(got, 2) == seconds,
                       f"schroeder~ {rvt} s: within 60 dB of its peak for {seconds} s after it "
                       f"({got:.4f} s)")

        def level(ir, t):
            k = int(t * 44100)
            return 20 * math.log10(max(abs(v) for v in ir[k:k + 4410]))

        fade = level(out[0], 1.0) - level(out[0], 3.0)
        self.check(26 <= fade / 2 <= 28,
                   f"schroeder~ 0.1 s: its tail fades about 27 dB a second ({fade / 2:.1f})")

    def check_freeze(self):
        # A reverb time so long that the gain is exactly 1, and infinity
        # (1e39 is beyond a float): what is in the loop stays, and a
        # constant 1 piles up by 1 a pass, 2051 after 2 s.
        frames = 2 * 44100
        times = ["1e16", "1e39"]
        out = self.record("freeze", [(1, [(1, 1), (2, t)], ["comb~"]) for t in times], frames)
        if out is None:
            return
        for t, got in zip(times, out):
            self.check(got == [float(k // 43) for k in range(frames)] and got[-1] == 2051,
                       f"comb~ 1 ms, reverb time {t}, constant 1: one more every pass, "
                       f"{got[-1]:.0f} after 2 s")

    def check_nan_at_the_output(self):
        # NaN, +inf and -inf for a block each. comb~ and schroeder~ put out
        # nothing of them; delay~ puts each out as it came, 43 samples later
        # at 1 ms; allpass~ puts out minus the gain times each at once: NaN
        # as NaN, an infinity with its sign turned over, and as NaN where
        # the gain is 0 (a reverb time of 0). [expr~] tells what each output
        # sample is (tabwrite~ would record NaN and the infinities as 0):
        # 0 finite, 1 NaN, 2 +inf, 3 -inf.
        frames = 4410
        bad = [math.nan] * 64 + [math.inf] * 64 + [-math.inf] * 64 + [0.0] * (frames - 192)
        kind = "expr~ if($v1 != $v1 \\, 1 \\, if($v1 > 1e38 \\, 2 \\, if($v1 < -1e38 \\, 3 \\, 0)))"
        finite = [0.0] * frames
        as_input = [1.0] * 64 + [2.0] * 64 + [3.0] * 64 + [0.0] * (frames - 192)
        turned = [1.0] * 64 + [3.0] * 64 + [2.0] * 64 + [0.0] * (frames - 192)
        at_gain_0 = [1.0] * 192 + [0.0] * (frames - 192)
        cases = [("comb~", [], finite), ("schroeder~", [], finite),
                 ("delay~ 1", [], [0.0] * 43 + as_input[:-43]),
                 ("allpass~", [], turned), ("allpass~", [(2, 1)], turned),
                 ("allpass~", [(2, 0)], at_gain_0)]
        out = self.record("nan_output", [("bad", floats, [o, kind]) for o, floats, _ in cases],
                          frames, {"bad": bad})
        if out is None:
            return
        names = {0: "finite", 1: "NaN", 2: "+inf", 3: "-inf"}
        for (o, floats, want), got in zip(cases, out):
            seen = [names.get(int(got[k]), got[k]) for k in (0, 64, 128, 43, 107, 171, 300)]
            self.check(got == want, f"{o} {floats}: NaN, +inf and -inf at the input come out as "
                                    f"they should (at 0, 64, 128, 43, 107, 171, 300: {seen})")

    def check_whole_milliseconds(self):
        # How each object counts time: comb~ and allpass~ 44.1 samples a
        # whole millisecond, truncated, less one; delay~ 44 less one.
        frames = 11100
        cases = [("comb~", 250, 11024), ("allpass~", 250, 11024), ("delay~ 250", None, 10999),
                 ("comb~", 10, 440), ("delay~ 10", None, 439), ("comb~", 10.9, 440)]
        out = self.record("milliseconds", [("impulse", [(1, ms)] if ms else [], [o])
                                           for o, ms, _ in cases], frames)
        if out is None:
            return
        for (o, ms, first), got in zip(cases, out):
            echo = next((k for k, v in enumerate(got) if v > 0), None)
            self.check(echo == first, f"{o} {ms or ''}: the impulse first comes back after "
                                      f"{first} samples (got {echo})")

    def check_just_below_zero(self):
        # A reverb time a hair below 0 overflows every sound at once, and
        # what overflows is stored as 0: comb~ and schroeder~ put out
        # nothing, allpass~ silence for silence and an infinity for every
        # other input sample.
        frames = 4410
        sound = [0.0] * 100 + [0.5] * 100 + [0.0] * (frames - 200)
        flag = "expr~ ($v1 != $v1) || ($v1 > 1e38) || ($v1 < -1e38)"
        objects = [("comb~ 1 ms, -1e-6", [(1, 1), (2, -1e-6)], "comb~"),
                   ("allpass~ 1 ms, -1e-6", [(1, 1), (2, -1e-6)], "allpass~"),
                   ("schroeder~ -1e-4", [(1, -1e-4)], "schroeder~")]
        chains = []
        for _, floats, o in objects:
            chains += [("sound", floats, [o]), ("sound", floats, [o, flag])]
        out = self.record("just_below_zero", chains, frames, {"sound": sound})
        if out is None:
            return
        for k, (what, _, o) in enumerate(objects):
            raw, flags = out[2 * k], out[2 * k + 1]
            if o == "allpass~":
                self.check(flags == [1.0 if v else 0.0 for v in sound] and
                           all(r == 0 for r, v in zip(raw, sound) if not v),
                           f"{what}: silence for silence, an infinity for every other sample")
            else:
                self.check(not any(raw) and not any(flags), f"{what}: nothing comes out")

    def check_beyond_2000_ms(self):
        # Beyond 2000 ms the loop is the whole line; its decay is the one of
        # the time asked for up to 2001 ms, and of 2000 ms from there on.
        frames = 2 * 88199 + 100
        times = [2000, 2000.5, 2001, 5000]
        out = self.record("beyond_2000", [("impulse", [(1, t), (2, 100)], ["comb~"]) for t in times],
                          frames)
        if out is None:
            return
        echoes = {}
        for t, got in zip(times, out):
            want = tabwrite_recorded(models.comb([1.0] + [0.0] * (frames - 1), t, 100),
                                     self.pd.tabwrite_zeroes_extremes)
            self.check(got == want and got[88199] == 1.0,
                       f"comb~ {t} ms, reverb time 100: the whole line, the model's every sample")
            echoes[t] = got[2 * 88199]
        self.check(echoes[2000.5] < echoes[2000] == echoes[2001] == echoes[5000],
                   f"comb~: the second echo falls further at 2000.5 ms than at 2000 ms, and "
                   f"2001 and 5000 ms decay as 2000 ms does {echoes}")

    def test_install_into_clean_prefix(self):
        work = self.scratch("install")
        prefix = os.path.join(work, "prefix")
        proc = subprocess.run([self.cmake, "--install", self.build, "--prefix", prefix],
                              capture_output=True, text=True)
        self.check(proc.returncode == 0, f"cmake --install into a clean prefix {proc.stderr[-300:]}")
        libdir = os.path.join(prefix, "lib", "pd-externals")
        folder = os.path.join(libdir, "Quillmoss")
        got = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        self.check(got == self.package_files, f"install: lib/pd-externals/Quillmoss holds {got}")
        self.check_readme_is_the_users(os.path.join(folder, "README.md"), "install")
        self.check_meta(os.path.join(folder, "Quillmoss-meta.pd"), "install")
        self.check_stripped(os.path.join(folder, self.library_name), "install")
        patchdir = self.scratch("install_patch")
        self.write_declare_patch(os.path.join(patchdir, "declare.pd"))
        rc, console = self.pd_run(patchdir, ["-verbose", "-path", libdir, "-open", "declare.pd"])
        self.check_declare_patch("installed library, -path to the prefix, no -lib", rc,
                                 self.strip_verbose(console), libdir)
        # [Quillmoss/comb~] names the object of a library that is loaded: on
        # its own it loads nothing.
        with open(os.path.join(patchdir, "alias.pd"), "w") as f:
            f.write("#N canvas 0 50 400 200 12;\n#X obj 20 20 Quillmoss/comb~;\n"
                    "#X obj 20 60 loadbang;\n#X msg 20 85 \\; pd quit;\n#X connect 1 0 2 0;\n")
        rc, console = self.pd_run(patchdir, ["-path", libdir, "-open", "alias.pd"])
        self.check(BANNER not in console and "Quillmoss/comb~" in console and
                   "couldn't create" in console,
                   "[Quillmoss/comb~] without [declare -lib Quillmoss] loads nothing and does not "
                   "create")

    def test_install_for_one_user(self):
        work = self.scratch("user_install")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home)
        build = os.path.join(work, "build")
        steps = [[self.cmake, "-S", self.source, "-B", build, "-DQUILLMOSS_TESTS=OFF",
                  "-DQUILLMOSS_USER_INSTALL=ON"],
                 [self.cmake, "--build", build, "-j", "4"],
                 [self.cmake, "--install", build]]
        for step in steps:
            proc = subprocess.run(step, capture_output=True, text=True, env=env)
            if proc.returncode != 0:
                self.check(False, f"user install: {' '.join(step[:3])} {proc.stderr[-300:]}")
                return
        libdir = os.path.join(home, ".local", "lib", "pd", "extra")
        folder = os.path.join(libdir, "Quillmoss")
        got = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        self.check(got == self.package_files,
                   f"user install: ~/.local/lib/pd/extra/Quillmoss holds {got}")
        patchdir = self.scratch("user_install_patch")
        self.write_declare_patch(os.path.join(patchdir, "declare.pd"))
        # No -path at all: Pd searches ~/.local/lib/pd/extra by itself.
        rc, console = self.pd_run(patchdir, ["-verbose", "-open", "declare.pd"], env=env)
        self.check_declare_patch("user install, no -path and no -lib", rc,
                                 self.strip_verbose(console), libdir)

    def test_deken_packages(self):
        proc = subprocess.run([self.cmake, "--build", self.build, "--target", "deken"],
                              capture_output=True, text=True)
        self.check(proc.returncode == 0, f"the deken target builds {proc.stderr[-300:]}")
        warnings = [l for l in (proc.stdout + proc.stderr).splitlines() if "warning" in l.lower()]
        self.check(not warnings, f"the deken target prints no warning {warnings[:2]}")
        stem = f"Quillmoss[v{project_version(self.source)}]"
        cpu = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
        binary = os.path.join(self.build, f"{stem}({platform.system()}-{cpu}-32).dek")
        sources = os.path.join(self.build, f"{stem}(Sources).dek")
        for path in (binary, sources):
            self.check(zipfile.is_zipfile(path), f"{os.path.basename(path)} is a zip archive")
        if not (zipfile.is_zipfile(binary) and zipfile.is_zipfile(sources)):
            return
        for path in (binary, sources):
            self.check_beside(path)
        with zipfile.ZipFile(binary) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            self.check(all(n.startswith("Quillmoss/") for n in z.namelist()),
                       "binary package: one top folder Quillmoss/")
            got = sorted(n[len("Quillmoss/"):] for n in names)
            self.check(got == self.package_files, f"binary package holds {got}")
            work = self.scratch("deken")
            z.extractall(work)
        self.check_meta(os.path.join(work, "Quillmoss", "Quillmoss-meta.pd"), "binary package")
        self.check_readme_is_the_users(os.path.join(work, "Quillmoss", "README.md"),
                                       "binary package")
        patchdir = self.scratch("deken_patch")
        self.write_declare_patch(os.path.join(patchdir, "declare.pd"))
        rc, console = self.pd_run(patchdir, ["-verbose", "-path", work, "-open", "declare.pd"])
        self.check_declare_patch("unpacked deken package", rc, self.strip_verbose(console), work)
        with zipfile.ZipFile(sources) as z:
            names = z.namelist()
            self.check(all(n.startswith("Quillmoss/") for n in names),
                       "source package: one top folder Quillmoss/")
            needed = ["CMakeLists.txt", "LICENSE", "README.md", "src/setup.cpp",
                      "help/comb~-help.pd", "help/Quillmoss-meta.pd.in", "cmake/deken.cmake",
                      "demo/demo.pd", "tests/CMakeLists.txt"]
            missing = [n for n in needed if f"Quillmoss/{n}" not in names]
            self.check(not missing, f"source package holds the sources (missing: {missing})")
            stray = [n for n in names if "/build" in n or n.endswith(".pd_linux") or
                     "__pycache__" in n]
            self.check(not stray, f"source package holds no build products {stray[:3]}")
            packed = sorted(n[len("Quillmoss/"):] for n in names if not n.endswith("/"))
            tracked = self.tracked_files()
            if tracked is not None:
                missing = sorted(set(tracked) - set(packed))
                self.check(not missing, f"source package holds every file git tracks "
                                        f"(missing: {missing[:5]})")
            unpacked = self.scratch("deken_sources")
            z.extractall(unpacked)
            for info in z.infolist():
                # zipfile drops the permissions: the scripts must stay runnable.
                mode = info.external_attr >> 16
                if mode:
                    os.chmod(os.path.join(unpacked, info.filename), mode & 0o7777)
        tree = os.path.join(unpacked, "Quillmoss")
        self.check(os.access(os.path.join(tree, "scripts", "test"), os.X_OK),
                   "source package: scripts/test is executable")
        self.check_sources_configure(tree)
        self.check_sources_repack(tree, packed)

    def check_readme_is_the_users(self, path, what):
        try:
            with open(path, "rb") as f:
                installed = f.read()
        except OSError:
            installed = None
        with open(os.path.join(self.source, "help", "README.md"), "rb") as f:
            users = f.read()
        self.check(installed == users, f"{what}: README.md is the user's README, help/README.md")

    def test_user_readme(self):
        """The README of the installed folder and every package speaks to a
        Pd user: it links nothing that is not in the folder (or on the web),
        names no script, and says how to install on Linux, Windows and
        macOS, what to do where Pd does not search, and how to load the
        library."""
        with open(os.path.join(self.source, "help", "README.md")) as f:
            text = f.read()
        prose = re.sub(r"`[^`]*`|^    .*$", "", text, flags=re.M)  # without code
        links = re.findall(r"\]\(([^)]+)\)", prose)
        local = [l for l in links if not re.match(r"https?://", l)]
        self.check(not local, f"the user's README links nothing the folder lacks {local}")
        developer = [w for w in ("scripts/", "doc/", "DEVELOPING", "BENCHMARKS", "cmake --build",
                                 "ctest", "subnormal") if w in text]
        self.check(not developer, f"the user's README has nothing for developers {developer}")
        wanted = ["By hand, on Linux", "By hand, on Windows", "On macOS", "Install DEK file",
                  "Preferences → Path", "couldn't create", "~/.local/lib/pd/extra",
                  "%AppData%\\Pd", "~/Library/Pd", "Quillmoss.d_fat",
                  "xattr -dr com.apple.quarantine", "[declare -lib Quillmoss]",
                  "[Quillmoss/comb~]", "not on the deken server"]
        missing = [w for w in wanted if w not in text]
        self.check(not missing, f"the user's README says how to install and load it "
                                f"(missing {missing})")
        version = project_version(self.source)
        versions = set(re.findall(r"Quillmoss\[v([0-9.]+)\]", text)) | set(
            re.findall(r"Quillmoss ([0-9]+\.[0-9]+\.[0-9]+):", text))
        self.check(versions == {version}, f"the user's README names version {version} ({versions})")

    def check_stripped(self, lib, what):
        if not os.path.exists(lib):
            return
        proc = subprocess.run(["readelf", "-S", "-W", lib], capture_output=True, text=True)
        self.check(proc.returncode == 0 and ".debug_info" not in proc.stdout,
                   f"{what}: the library carries no debug information")

    def expected_objects_file(self):
        """deken's objects file as the help patches' [pd META] make it: a
        line for each object, its name, a tab and its DESCRIPTION."""
        lines = []
        for name in OBJECTS:
            meta = patchfile.read(os.path.join(self.source, "help", f"{name}-help.pd")).subpatch(
                "META")
            description = next((b.displayed()[len("DESCRIPTION "):] for b in meta.boxes
                                if b.text.startswith("DESCRIPTION ")), "") if meta else ""
            lines.append(f"{name}\t{description}")
        return lines

    def check_beside(self, dek):
        """The objects file and the checksum deken wants next to a package."""
        base = os.path.basename(dek)
        try:
            with open(dek + ".txt") as f:
                objects = f.read().splitlines()
        except OSError:
            objects = None
        expected = self.expected_objects_file()
        self.check(objects == expected and all("\t" in l and l.split("\t")[1] for l in expected),
                   f"{base}.txt lists every object with its description ({objects})")
        check_checksum(self, dek, self.deken_plugin)

    def tracked_files(self):
        """The files git tracks in the source directory, None without git or
        a checkout there."""
        try:
            proc = subprocess.run(["git", "-c", "core.quotePath=off", "ls-files", "-z"],
                                  cwd=self.source, capture_output=True, text=True)
        except OSError:
            return None
        files = [f for f in proc.stdout.split("\0") if f]
        if proc.returncode != 0 or "CMakeLists.txt" not in files:
            return None
        return [f for f in files if os.path.lexists(os.path.join(self.source, f))]

    def cache_value(self, name):
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            m = re.search(rf"^{name}:\w+=(.*)$", f.read(), re.M)
        return m.group(1) if m else None

    def check_sources_configure(self, tree):
        # The unpacked sources configure as this build did, the benchmarks
        # included when this build has them (their folder must be there).
        args = [self.cmake, "-S", tree, "-B", os.path.join(tree, "build"), "-DQUILLMOSS_TESTS=OFF"]
        benchmarks = self.cache_value("QUILLMOSS_BENCHMARKS")
        if benchmarks:
            args.append(f"-DQUILLMOSS_BENCHMARKS={benchmarks}")
        proc = subprocess.run(args, capture_output=True, text=True)
        self.check(proc.returncode == 0,
                   f"source package: the unpacked tree configures {proc.stderr[-400:]}")

    def check_sources_repack(self, tree, packed):
        # An unpacked tree is no git checkout: packing it again takes the
        # layout the script knows, which must still be every file.
        work = self.scratch("deken_repack")
        again = os.path.join(work, "again(Sources).dek")
        proc = subprocess.run([self.cmake, f"-DLIBRARY={self.lib}",
                               "-DFILES=help/comb~-help.pd;README.md;LICENSE",
                               f"-DSOURCE_DIR={tree}", f"-DWORK_DIR={work}",
                               f"-DBINARY_DEK={os.path.join(work, 'binary.dek')}",
                               f"-DSOURCE_DEK={again}", "-P",
                               os.path.join(tree, "cmake", "deken.cmake")],
                              capture_output=True, text=True)
        self.check(proc.returncode == 0 and zipfile.is_zipfile(again),
                   f"source package: packs itself again without git {proc.stderr[-300:]}")
        if not zipfile.is_zipfile(again):
            return
        with zipfile.ZipFile(again) as z:
            repacked = sorted(n[len("Quillmoss/"):] for n in z.namelist() if not n.endswith("/"))
        lost = sorted(set(packed) - set(repacked))
        extra = sorted(set(repacked) - set(packed))
        self.check(not lost and not extra,
                   f"source package packed again without git: the same files "
                   f"(lost: {lost[:5]}, added: {extra[:5]})")

    def check_meta(self, path, what):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            self.check(False, f"{what}: Quillmoss-meta.pd exists")
            return
        version = project_version(self.source)
        fields = dict(re.findall(r"#X text \d+ \d+ (NAME|AUTHOR|DESCRIPTION|LICENSE|VERSION) ([^;,]*)",
                                 text))
        self.check(re.search(r"#N canvas \d+ \d+ \d+ \d+ META 0;", text) is not None,
                   f"{what}: the META subpatch of Quillmoss-meta.pd is saved closed")
        self.check("#N canvas" in text and " META " in text and
                   fields.get("NAME") == "Quillmoss" and fields.get("LICENSE") == "BSD-3-Clause" and
                   fields.get("VERSION") == version and fields.get("AUTHOR") and
                   fields.get("DESCRIPTION"),
                   f"{what}: [pd META] has NAME, AUTHOR, DESCRIPTION, LICENSE and VERSION {version}")

    @staticmethod
    def strip_verbose(console):
        # -verbose adds level 4: every path Pd tried. Of those only the one
        # that succeeded matters; errors keep their own lower levels (Pd
        # then prints them as "verbose(1): ...", so they must stay).
        return "\n".join(l for l in console.splitlines()
                         if not l.startswith("verbose(4)") or "succeeded" in l)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    pdrun.add_arguments(ap)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--lib", required=True, help="the built Quillmoss.pd_linux or Quillmoss.dll")
    ap.add_argument("--build", required=True, help="the build directory")
    ap.add_argument("--source", required=True, help="the source directory")
    ap.add_argument("--work", required=True, help="scratch directory")
    ap.add_argument("--only", help="run only the tests whose name contains this")
    ap.add_argument("--deken-plugin", help="Pd's tcl/pd_deken.tcl, to check the packages' checksums with")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    r = Runner(args)
    print(f"Pd {r.pd.label}: {args.pd}")
    for name in sorted(n for n in dir(r) if n.startswith("test_")):
        if args.only and args.only not in name:
            continue
        if not r.pd.native and name in Runner.LINUX_BUILD_ONLY:
            r.not_applicable(name, "installs, packages and scripts/demo are checked with the "
                                   "native Linux build")
            continue
        getattr(r, name)()
    return r.summary()


if __name__ == "__main__":
    sys.exit(main())
