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

# What each help patch's impulse-response array holds, with the settings its
# number boxes start at and after one of them changed: (inlet the box feeds,
# the value it starts at, the value it is set to). schroeder~'s graph shows
# the level in dB as Pd's rmstodb~ counts it (100 is full scale), down to 20.
HELP_SETTINGS = {"comb~": (1, 1.0, 10.0), "allpass~": (1, 1.0, 10.0),
                 "delay~": (1, 250.0, 30.0), "schroeder~": (1, 0.1, 2.0)}
# Each graph's length for a setting: 51 loops of comb~ and allpass~, the
# click 80% of the way across for delay~, twice the reverb time (1 s at
# least) for schroeder~.
HELP_GRAPH_LENGTH = {"comb~": lambda ms: min(max(int(f32(min(max(ms, 1), 2000) * 2249)), 2205), 88200),
                     "allpass~": lambda ms: min(max(int(f32(min(max(ms, 1), 2000) * 2249)), 2205), 88200),
                     "delay~": lambda ms: min(max(int(f32(min(max(ms, 0), 2004) * 55)), 882), 110250),
                     "schroeder~": lambda rvt: min(max(int(f32(min(max(rvt, 0), 3) * 88200)), 44100),
                                                   264600)}
# What [soundfiler] prints in batch mode when it writes a file.
SOUNDFILER_SAYS = re.compile(r"\.wav: biggest amplitude = ")
# The noise bursts' loudest sample: -12 dB.
BURST_PEAK = 0.25
# The bursts are recorded for 3 s.
BURST_FRAMES = 3 * 44100
# What an installed Quillmoss/ folder holds besides the library, which is
# there under the name of its platform (Quillmoss.l_amd64 and the like).
SHARED_FILES = ["Quillmoss-meta.pd", "demo.pd", "README.md", "LICENSE"] + \
    [f"{o}-help.pd" for o in OBJECTS] + [f"{o}-multichannel.pd" for o in OBJECTS]

# Pd's own objects each help patch points to, and the float inlets of each
# object (after the signal inlet).
PD_SEE_ALSO = ["delwrite~", "delread~", "delread4~", "rev1~", "rev2~", "rev3~", "lop~"]
FLOAT_INLETS = {"comb~": 2, "delay~": 1, "allpass~": 2, "schroeder~": 1}
# What "reverb time" means, in the words each help patch must use near its top.
REVERB_TIME = {"comb~": "0.44 x", "allpass~": "2.2 x", "schroeder~": "exactly",
               "delay~": "has none"}
# A screen of 1366 x 768, less a title bar and Pd's menu above the canvas.
SCREEN = (1366, 768 - 60)


# The demo renders 4.5 s at 44100 Hz: the dry pattern and five objects, and
# the impulse responses of the same five settings.
DEMO_FRAMES = 198450
DEMO_WAVS = sorted([f"{n}.wav" for n in ("dry", "schroeder-0.5s", "schroeder-2s", "comb",
                                         "allpass", "delay")] +
                   [f"ir-{n}.wav" for n in ("schroeder-0.5s", "schroeder-2s", "comb", "allpass",
                                            "delay")])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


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
        self.check(rc == 0, f"{what}: pd exits 0")
        self.check(BANNER in console, f"{what}: the library loads and prints its banner")
        after = console.split(BANNER, 1)[-1].splitlines()
        self.check(after[:1] == [project.credit_line(self.source)],
                   f"{what}: the credit line with the version follows ({after[:1]})")
        self.check_console(what, console)
        found = f"tried {os.path.join(libdir, 'Quillmoss', self.library_name)} and succeeded"
        self.check(found in console, f"{what}: the library comes from {libdir}/Quillmoss")

    def help_boxes(self, canvas, name):
        """The boxes of a help patch a user plays with: the bursts' toggle,
        the impulse-response button, the object the bursts go through, the
        bursts themselves, the mix into [clip~ -1 1], the number box of the
        setting that HELP_SETTINGS changes, and the array."""
        obj = next(i for i, b in enumerate(canvas.boxes)
                   if b.kind == "obj" and b.text.split(",")[0].split()[0] == name and
                   any(c[2] == i and c[3] == 0 and canvas.boxes[c[0]].text == "*~"
                       for c in canvas.connections))
        burst = next(c[0] for c in canvas.connections if c[2] == obj and c[3] == 0)
        clip = canvas.find_object("clip~ -1 1")
        mix = next(c[0] for c in canvas.connections if c[2] == clip and c[3] == 0)
        inlet = HELP_SETTINGS[name][0]
        box = next(c[0] for c in canvas.connections if c[2] == obj and c[3] == inlet)
        toggle = next(i for i, b in enumerate(canvas.boxes) if b.text.startswith("tgl "))
        writer = next(b for b in canvas.boxes if b.text.startswith("tabwrite~ "))
        return dict(obj=obj, burst=burst, mix=mix, box=box, toggle=toggle,
                    click=canvas.find_message("bang"), array=writer.text.split()[1])

    def help_driver(self, patch, name, canvas, boxes, changed):
        """A patch that plays a help patch as a user would: adds receivers
        wired to its toggle, number box and button and tables that record
        the bursts, the mix and the object's output; switches DSP and the
        bursts on and clicks the button; after 3 s writes what it recorded
        and the impulse response, stops the bursts, sets the number box to
        changed, clicks again and writes the new impulse response."""
        n = len(canvas.boxes)
        target = f"pd-{patch}"
        made = ["obj 10 -300 r drv-toggle", "obj 10 -270 r drv-box", "obj 10 -240 r drv-click",
                f"obj 10 -210 table drv-mix {BURST_FRAMES}",
                f"obj 10 -180 table drv-dry {BURST_FRAMES}",
                f"obj 10 -150 table drv-wet {BURST_FRAMES}",
                "obj 10 -120 tabwrite~ drv-mix", "obj 10 -90 tabwrite~ drv-dry",
                "obj 10 -60 tabwrite~ drv-wet", "obj 10 -30 r drv-rec"]
        wires = [(n, boxes["toggle"]), (n + 1, boxes["box"]), (n + 2, boxes["click"]),
                 (boxes["mix"], n + 6), (boxes["burst"], n + 7), (boxes["obj"], n + 8),
                 (n + 9, n + 6), (n + 9, n + 7), (n + 9, n + 8)]
        build = " ".join(f"\\; {target} {m}" for m in made) + " " + " ".join(
            f"\\; {target} connect {a} 0 {b} 0" for a, b in wires)
        array = boxes["array"]
        second = 3120 + 1000 * HELP_GRAPH_LENGTH[name](changed) / 44100 + 300
        return "\n".join([
            "#N canvas 0 50 400 300 12;",
            "#X obj 20 20 loadbang;",
            "#X obj 20 45 t b b;",
            f"#X msg 200 45 {build};",
            "#X obj 20 70 delay 10;",
            "#X msg 20 95 \\; pd dsp 1 \\; drv-toggle 1 \\; drv-rec bang \\; drv-click bang;",
            "#X obj 20 120 delay 1600;",
            f"#X msg 20 145 write -bytes 4 ir1.wav {array};",
            "#X obj 20 170 soundfiler;",
            "#X obj 150 120 delay 3100;",
            "#X msg 150 145 write -bytes 4 bursts.wav drv-mix drv-dry drv-wet;",
            f"#X msg 150 170 \\; drv-toggle 0 \\; drv-box {changed};",
            "#X obj 150 195 delay 10;",
            "#X msg 150 220 \\; drv-click bang;",
            f"#X obj 300 120 delay {second:.0f};",
            f"#X msg 300 145 write -bytes 4 ir2.wav {array};",
            "#X obj 300 195 delay 10;",
            "#X msg 300 220 \\; pd quit;",
            "#X connect 0 0 1 0;", "#X connect 1 1 2 0;", "#X connect 1 0 3 0;",
            "#X connect 3 0 4 0;", "#X connect 3 0 5 0;", "#X connect 5 0 6 0;",
            "#X connect 6 0 7 0;", "#X connect 3 0 8 0;", "#X connect 8 0 9 0;",
            "#X connect 9 0 7 0;", "#X connect 8 0 10 0;", "#X connect 8 0 11 0;",
            "#X connect 11 0 12 0;", "#X connect 3 0 13 0;", "#X connect 13 0 14 0;",
            "#X connect 14 0 7 0;", "#X connect 13 0 15 0;", "#X connect 15 0 16 0;", ""])

    def expected_ir(self, name, setting):
        """The array a click leaves for a setting: the object's impulse
        response as its model gives it and tabwrite~ records it, over the
        graph's length; schroeder~'s as rmstodb~ and [clip~ 20 106] turn it
        into dB (to within rounding of the logarithm, float on one side)."""
        frames = HELP_GRAPH_LENGTH[name](setting)
        imp = [1.0] + [0.0] * (frames - 1)
        if name == "comb~":
            return tabwrite_recorded(models.comb(imp, setting, 0.1), self.pd.tabwrite_zeroes_extremes)
        if name == "allpass~":
            return tabwrite_recorded(models.allpass(imp, setting, 0.1), self.pd.tabwrite_zeroes_extremes)
        if name == "delay~":
            return tabwrite_recorded(models.delay(imp, setting), self.pd.tabwrite_zeroes_extremes)
        db = []
        for v in models.schroeder(imp, setting):
            level = 100 + 20 / math.log(10) * math.log(abs(v)) if v != 0 else 0.0
            db.append(min(max(level, 20.0), 106.0))
        return db

    def check_ir(self, what, name, got, want):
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

    def test_help_patches(self):
        """Each help patch opened against the built library, played with as
        a user would: nothing but the banner on the console; the graph is
        the impulse response of the settings on screen, before and after
        a number box changes; the bursts never clip in 3 s, are heard at
        -12 dB, allpass~ wet only and schroeder~ balanced with the dry."""
        libdir = os.path.dirname(self.lib)
        for name in OBJECTS:
            patch = f"{name}-help.pd"
            work = self.scratch(f"help_{name}")
            canvas = patchfile.read(os.path.join(self.source, "help", patch))
            try:
                boxes = self.help_boxes(canvas, name)
            except StopIteration:
                self.check(False, f"{patch}: toggle, button, object, number box and mix found")
                continue
            _, start, changed = HELP_SETTINGS[name]
            with open(os.path.join(work, "drive.pd"), "w") as f:
                f.write(self.help_driver(patch, name, canvas, boxes, changed))
            rc, console = self.pd_run(work, ["-path", libdir, "-open",
                                             os.path.join(self.source, "help", patch),
                                             "-open", "drive.pd"])
            self.check(rc == 0, f"{patch}: pd exits 0")
            self.check_banner_only(patch, console)
            results = [os.path.join(work, f) for f in ("ir1.wav", "ir2.wav", "bursts.wav")]
            if not all(os.path.exists(r) for r in results):
                self.check(False, f"{patch}: the driver wrote its recordings {console[-300:]}")
                continue
            ir1, ir2 = (wavfloat.read(r)[0] for r in results[:2])
            self.check_ir(f"{patch} as opened", name, ir1, self.expected_ir(name, start))
            self.check_ir(f"{patch} with {changed} in the number box", name, ir2,
                          self.expected_ir(name, changed))
            self.check(ir1 != ir2, f"{patch}: the graph changes with the number box")
            mix, dry, wet = wavfloat.read(results[2])
            self.check_bursts(patch, name, mix, dry, wet)

    def check_bursts(self, patch, name, mix, dry, wet):
        peak = max(abs(v) for v in mix)
        self.check(0.1 < peak < 1.0, f"{patch}: the example sounds and never reaches full scale "
                                     f"in 3 s (peak {peak:.3f})")
        dry_peak = max(abs(v) for v in dry)
        self.check(0.9 * BURST_PEAK < dry_peak <= BURST_PEAK,
                   f"{patch}: noise bursts at -12 dB (peak {dry_peak:.3f})")

        def rms(x):
            return math.sqrt(sum(v * v for v in x) / len(x))

        def db(a, b):
            return 20 * math.log10(rms(a) / rms(b))

        if name == "allpass~":
            self.check(mix == wet, f"{patch}: the allpass is heard alone, without the dry signal")
            self.check(abs(db(wet, dry)) < 1.0,
                       f"{patch}: as loud as its input, as an allpass is ({db(wet, dry):+.2f} dB)")
        elif name == "schroeder~":
            heard = [0.5 * v for v in wet]
            self.check(abs(db(heard, dry)) < 3.0,
                       f"{patch}: the wet signal about as loud as the dry ({db(heard, dry):+.2f} dB)")
        else:
            self.check(mix == [models.f32(a + b) for a, b in zip(dry, wet)],
                       f"{patch}: dry and wet are mixed")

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
            self.check(rc == 0, f"{example}: pd exits 0")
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
            for c in [canvas] + canvas.subpatches():
                overlaps = c.overlaps()
                self.check(not overlaps, f"{patch} [{c.name}]: no overlapping boxes {overlaps[:2]}")
                crossings = c.crossings()
                self.check(not crossings, f"{patch} [{c.name}]: no cord across a box "
                                          f"{crossings[:2]}")
                self.check_window(f"{patch} [{c.name}]", c)

    def check_window(self, what, c):
        """The window, placed where the file says, fits the screen, and so
        does every box in it: nothing to scroll to."""
        x, y, w, h = c.window
        right = max((b.x + b.w for b in c.boxes), default=0)
        bottom = max((b.y + b.h for b in c.boxes), default=0)
        self.check(x + w <= SCREEN[0] and y + h <= SCREEN[1] and right <= w and bottom <= h,
                   f"{what}: the window ({w}x{h} at {x},{y}) fits 1366x768 and holds every box "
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
        """Creation arguments, the fixed rate of 44100 and what "reverb time"
        means are said above the first section line."""
        lines = [b.y for b in canvas.boxes if b.text.startswith("cnv 1 ")]
        first_section = sorted(lines)[1] if len(lines) > 1 else 0
        top = " ".join(b.displayed() for b in canvas.boxes
                       if b.kind == "text" and b.y < first_section)
        args = ("ignore their" if name == "delay~" else "Creation arguments are ignored")
        self.check(args in top and "44100 samples a second whatever rate Pd runs at" in top and
                   "Reverb time:" in top and REVERB_TIME[name] in top,
                   f"{patch}: arguments, 44100 samples a second and reverb time near the top")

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
        for c in [mc] + mc.subpatches():
            self.check(not c.overlaps(), f"{example} [{c.name}]: no overlapping boxes "
                                         f"{c.overlaps()[:2]}")
            self.check(not c.crossings(), f"{example} [{c.name}]: no cord across a box "
                                          f"{c.crossings()[:2]}")
            self.check_window(f"{example} [{c.name}]", c)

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
        """scripts/demo's way of rendering: the patch with "demo-render
        quit" writes its WAV files next to itself and leaves Pd."""
        work = self.scratch("demo")
        shutil.copy(os.path.join(self.source, "demo", "demo.pd"), work)
        rc, console = self.pd_run(work, ["-path", os.path.dirname(self.lib), "-open", "demo.pd",
                                         "-send", "demo-render quit"])
        self.check(rc == 0, "demo.pd: pd exits 0")
        self.check(BANNER in console, "demo.pd: [declare -lib Quillmoss] loads the library")
        self.check_console("demo.pd", console)
        self.check_demo_files("demo.pd", work)

        canvas = patchfile.read(os.path.join(self.source, "demo", "demo.pd"))
        self.check(canvas.declares == ["-lib Quillmoss"], "demo.pd: loads the library itself")
        for c in [canvas] + canvas.subpatches():
            overlaps = c.overlaps()
            self.check(not overlaps, f"demo.pd [{c.name}]: no overlapping boxes {overlaps[:2]}")
            crossings = c.crossings()
            self.check(not crossings, f"demo.pd [{c.name}]: no cord across a box {crossings[:2]}")
            self.check_window(f"demo.pd [{c.name}]", c)
        # Rendering is in [pd render]: a click on its [bang( asks for a
        # folder to write into.
        render = canvas.subpatch("render")
        click = render.find_message("bang") if render else None
        panel = render.find_object("openpanel 1") if render else None
        self.check(click is not None and panel is not None and
                   (click, 0, panel, 0) in render.connections,
                   "demo.pd: clicking [bang( in [pd render] opens a folder chooser")
        # A message box with "quit" in it quits Pd when clicked.
        quitting = [b for b in canvas.all_boxes() if b.kind == "msg" and
                    re.search(r"\bquit\b", b.text)]
        self.check(not quitting, f"demo.pd: no message box that quits Pd {quitting[:2]}")

    def check_demo_files(self, what, folder):
        wavs = sorted(f for f in os.listdir(folder) if f.endswith(".wav"))
        self.check(wavs == DEMO_WAVS, f"{what}: writes its WAV files {wavs}")
        if wavs != DEMO_WAVS:
            return
        for w in wavs:
            samples = wavfloat.read(os.path.join(folder, w))[0]
            peak = max(abs(s) for s in samples)
            if w.startswith("ir-"):
                # An impulse response may rise above 1: the combs add up.
                self.check(peak > 0.5, f"{what}: {w} holds an impulse response (peak {peak:.3f})")
            else:
                self.check(len(samples) == DEMO_FRAMES and 0.05 < peak < 1.0,
                           f"{what}: {w} is {DEMO_FRAMES} samples, audible and below full "
                           f"scale (peak {peak:.3f})")
        read = lambda w: wavfloat.read(os.path.join(folder, w))[0]  # noqa: E731
        dry, delayed = read("dry.wav"), read("delay.wav")
        # delay~ 250: 250 x 44 - 1 samples, every sample unchanged.
        lag = 250 * 44 - 1
        self.check(delayed[:lag] == [0.0] * lag and delayed[lag:] == dry[:len(dry) - lag],
                   f"{what}: delay.wav is dry.wav {lag} samples later, bit for bit")
        ir = read("ir-comb.wav")
        # comb~ 30 ms: a line of 1323 samples, so the click returns after 1322.
        self.check(ir.index(next(x for x in ir if x != 0)) == 1322 and ir[1322] == 1.0,
                   f"{what}: the comb~ impulse response starts with 1 after 1322 samples")

    def test_demo_live(self):
        """demo.pd as a user meets it: with DSP on it plays at once, but
        silently until the level is raised; then the default choice and
        every other one sound, each differently. A render asked for
        without scripts/demo's "quit" writes its files and leaves Pd
        running."""
        work = self.scratch("demo_live")
        shutil.copy(os.path.join(self.source, "demo", "demo.pd"), work)
        canvas = patchfile.read(os.path.join(work, "demo.pd"))
        dac = canvas.find_object("dac~")
        out = next(c[0] for c in canvas.connections if c[2] == dac)
        level = next(i for i, b in enumerate(canvas.boxes) if b.text.startswith("hsl "))
        radio = next(i for i, b in enumerate(canvas.boxes) if b.text.startswith("vradio "))
        render = canvas.subpatch("render")
        panel = render.find_object("openpanel 1")
        chosen = next(c[2] for c in render.connections if c[0] == panel)
        n, rn = len(canvas.boxes), len(render.boxes)
        rendered = os.path.join(work, "rendered")
        os.makedirs(rendered)
        frames = 22050
        made = ["obj 10 -150 r drv-level", "obj 10 -120 r drv-choice",
                f"obj 10 -90 table drv-out {frames}", "obj 10 -60 tabwrite~ drv-out",
                "obj 10 -30 r drv-rec"]
        build = " ".join(f"\\; pd-demo.pd {m}" for m in made) + " " + " ".join(
            f"\\; pd-demo.pd connect {a} 0 {b} 0" for a, b in
            [(n, level), (n + 1, radio), (out, n + 3), (n + 4, n + 3)])
        # What a folder chooser would send, into [pd render].
        build += f" \\; pd-render obj 10 -30 r drv-folder \\; pd-render connect {rn} 0 {chosen} 0"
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
        lines += [f"#X obj 20 300 delay {end};",
                  f"#X msg 20 325 \\; drv-folder symbol {rendered};",
                  "#X obj 20 350 delay 6000;", "#X msg 20 375 \\; pd quit;",
                  "#X obj 100 375 t b b;", "#X msg 100 400 still running;", "#X obj 100 425 print drv;"]
        conns += [f"3 0 {k + 1} 0", f"{k + 1} 0 {k + 2} 0", f"{k + 1} 0 {k + 3} 0",
                  f"{k + 3} 0 {k + 5} 0", f"{k + 5} 0 {k + 4} 0", f"{k + 5} 1 {k + 6} 0",
                  f"{k + 6} 0 {k + 7} 0"]
        with open(os.path.join(work, "drive.pd"), "w") as f:
            f.write("\n".join(lines + [f"#X connect {c};" for c in conns]) + "\n")
        rc, console = self.pd_run(work, ["-path", os.path.dirname(self.lib), "-open", "demo.pd",
                                         "-open", "drive.pd"])
        self.check(rc == 0, "demo.pd, live: pd exits 0")
        self.check_console("demo.pd, live", console)
        heard = {}
        for label, _ in steps:
            path = os.path.join(work, f"{label}.wav")
            heard[label] = wavfloat.read(path)[0] if os.path.exists(path) else None

        def rms(x):
            return math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0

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
        self.check_demo_files("demo.pd, rendered from [pd render]", rendered)
        self.check("demo: wrote the WAV files to" in console,
                   "demo.pd, rendered from [pd render]: says where the files are")
        self.check("drv: still running" in console,
                   "demo.pd, rendered from [pd render]: Pd keeps running afterwards")

    def test_demo_script(self):
        """scripts/demo, given this build's library and Pd: the eleven WAV
        files and the eleven pictures."""
        out = os.path.join(self.work, "demo_script")
        proc = subprocess.run([os.path.join(self.source, "scripts", "demo"), "--lib", self.lib,
                               "--pd", self.pd.path, "--out", out],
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
        # NaN, +inf and -inf for a block each: allpass~ and delay~ put them
        # out, comb~ and schroeder~ nothing of them. [expr~] flags each
        # sample that is not finite, which tabwrite~ would record as 0.
        frames = 4410
        bad = [math.nan] * 64 + [math.inf] * 64 + [-math.inf] * 64 + [0.0] * (frames - 192)
        flag = "expr~ ($v1 != $v1) || ($v1 > 1e38) || ($v1 < -1e38)"
        objects = [("comb~", False), ("allpass~", True), ("delay~ 1", True), ("schroeder~", False)]
        out = self.record("nan_output", [("bad", [], [o, flag]) for o, _ in objects], frames,
                          {"bad": bad})
        if out is None:
            return
        for (o, passes), flags in zip(objects, out):
            count = sum(1 for v in flags if v)
            self.check((count == 192) if passes else (count == 0),
                       f"{o}: NaN and infinities at the input "
                       f"{'go out as they come' if passes else 'do not reach the output'} "
                       f"({count} samples)")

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
        self.check_meta(os.path.join(folder, "Quillmoss-meta.pd"), "install")
        self.check_stripped(os.path.join(folder, self.library_name), "install")
        patchdir = self.scratch("install_patch")
        self.write_declare_patch(os.path.join(patchdir, "declare.pd"))
        rc, console = self.pd_run(patchdir, ["-verbose", "-path", libdir, "-open", "declare.pd"])
        self.check_declare_patch("installed library, -path to the prefix, no -lib", rc,
                                 self.strip_verbose(console), libdir)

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
