#!/usr/bin/env python3
"""Checks what a Pd user gets, in a Pd (pd -nogui -noaudio -batch):
every help patch opens against the built library with nothing on the
console but the banner, and its impulse-response button fills its array
with the object's impulse response; the demo patch runs; an install into a
clean prefix (and the per-user install) is found by [declare -lib Quillmoss]
alone; the deken packages hold the installed folder, and the source one
every tracked file and a tree that configures. In a Windows Pd (under Wine)
the help and demo patches are checked; the installs and packages are
those of the Linux build. Pd exits 0 even when an object could not be
created, so its console is always read."""
import argparse
import hashlib
import os
import platform
import re
import shutil
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patchfile  # noqa: E402
import pdrun  # noqa: E402
import project  # noqa: E402
import wavfloat  # noqa: E402
from tally import Tally  # noqa: E402

OBJECTS = ["comb~", "delay~", "allpass~", "schroeder~"]
BANNER = project.BANNER
# What Pd prints when a patch is not what it should be.
CONSOLE_FAULTS = ["couldn't create", "error", "connection failed", "multiply defined",
                  "bad arguments", "no method", "warning", "can't", "not found"]

# The first samples of each help patch's impulse response: (sample, value).
# Every sample before the first listed one is 0. The values are the
# objects' documented impulse responses with their defaults (delay~ 10 for
# delay~), well above the denormal range.
IMPULSE_RESPONSES = {
    "comb~": [(43, 1.0), (86, 0.85501313), (129, 0.73104745), (172, 0.6250552)],
    "allpass~": [(0, -0.96915793), (43, 0.06073289), (86, 0.05885976), (129, 0.057044405)],
    "delay~": [(439, 1.0)],
    "schroeder~": [(1308, 0.969264627), (1381, -0.0300975852), (1454, -0.0296338461),
                   (1527, -0.0596029051), (1600, -0.027782917), (1635, 0.969264627)],
}
# Samples of silence a help patch's array holds before the click ([start N(
# to [tabwrite~]), so that a spike at once is drawn inside the graph.
IR_LEAD = {"allpass~": 176}

# What an installed Quillmoss/ folder holds.
PACKAGE_FILES = sorted(["Quillmoss.pd_linux", "Quillmoss-meta.pd", "demo.pd", "README.md",
                        "LICENSE"] + [f"{o}-help.pd" for o in OBJECTS])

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


def project_version(source):
    return project.version(source)


def snake_lines(console):
    """The lines Pd prints when it cannot create [snake~ in N] or
    [snake~ out N]: the box's text, then "... couldn't create"."""
    lines = [pdrun.message(l) for l in console.splitlines()]
    found = set()
    for k, line in enumerate(lines):
        if re.fullmatch(r"snake~ (in|out) \d+", line) and k + 1 < len(lines) and \
                lines[k + 1] == "... couldn't create":
            found.update((k, k + 1))
    return found


class Runner(Tally):
    # The checks of what the Linux build installs and packages.
    LINUX_BUILD_ONLY = ["test_install_into_clean_prefix", "test_install_for_one_user",
                        "test_deken_packages"]

    def __init__(self, args):
        self.pd = pdrun.Pd.from_args(args)
        self.lib, self.build = os.path.abspath(args.lib), args.build
        self.source, self.work, self.cmake = os.path.abspath(args.source), os.path.abspath(args.work), args.cmake
        self.deken_plugin = args.deken_plugin
        Tally.__init__(self)
        # [snake~], and with it multichannel signals, came with Pd 0.54.
        self.has_snake = self.pd.at_least(0, 54)

    def scratch(self, name):
        d = os.path.join(self.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def pd_run(self, cwd, args, env=None):
        return self.pd.run(["-nogui", "-noaudio", "-batch"] + args, cwd=cwd, env=env)

    def check_console(self, what, console, snake=False):
        """No fault on the console. With snake, a patch holding [snake~]
        boxes: in a Pd older than 0.54 exactly those fail to create, and
        nothing else does."""
        lines = console.splitlines()
        tolerated = snake_lines(console) if snake and not self.has_snake else set()
        if snake and not self.has_snake:
            self.check(len(tolerated) == 4, f"{what}: in Pd {self.pd.label} only [snake~ in] and "
                                            f"[snake~ out] fail to create ({len(tolerated)} lines)")
        bad = [l for k, l in enumerate(lines) if k not in tolerated and
               any(f in l.lower() for f in CONSOLE_FAULTS)]
        self.check(not bad, f"{what}: a clean console {bad[:3]}")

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
        found = f"tried {os.path.join(libdir, 'Quillmoss', 'Quillmoss.pd_linux')} and succeeded"
        self.check(found in console, f"{what}: the library comes from {libdir}/Quillmoss")

    def test_help_patches(self):
        libdir = os.path.dirname(self.lib)
        for name in OBJECTS:
            patch = f"{name}-help.pd"
            work = self.scratch(f"help_{name}")
            canvas = patchfile.read(os.path.join(self.source, "help", patch))
            button = canvas.find_message("bang")
            self.check(button is not None, f"{patch}: has a [bang( message box")
            if button is None:
                continue
            driver = os.path.join(work, "click.pd")
            # Adds a receiver to the help patch, wired to its [bang( box, and
            # sends it a bang: a click on the box with DSP running.
            with open(driver, "w") as f:
                f.write(
                    "#N canvas 0 50 400 300 12;\n"
                    "#X obj 20 20 loadbang;\n"
                    "#X obj 20 45 t b b b;\n"
                    f"#X msg 200 70 \\; pd dsp 1 \\; pd-{patch} obj 10 -300 r click-it \\;"
                    f" pd-{patch} connect {len(canvas.boxes)} 0 {button} 0;\n"
                    "#X obj 110 100 delay 10;\n"
                    "#X msg 110 125 \\; click-it bang;\n"
                    "#X obj 20 100 delay 500;\n"
                    f"#X msg 20 150 write -bytes 4 ir.wav {name}-ir;\n"
                    "#X obj 20 175 soundfiler;\n"
                    "#X obj 300 100 delay 600;\n"
                    "#X msg 300 125 \\; pd quit;\n"
                    "#X connect 0 0 1 0;\n#X connect 1 2 2 0;\n#X connect 1 1 3 0;\n"
                    "#X connect 3 0 4 0;\n#X connect 1 0 5 0;\n#X connect 5 0 6 0;\n"
                    "#X connect 6 0 7 0;\n#X connect 1 0 8 0;\n#X connect 8 0 9 0;\n")
            rc, console = self.pd_run(work, ["-path", libdir, "-open",
                                             os.path.join(self.source, "help", patch),
                                             "-open", "click.pd"])
            self.check(rc == 0, f"{patch}: pd exits 0")
            self.check(BANNER in console, f"{patch}: [declare -lib Quillmoss] loads the library")
            self.check_console(patch, console, snake=True)
            ir_path = os.path.join(work, "ir.wav")
            if not os.path.exists(ir_path):
                self.check(False, f"{patch}: the impulse-response array was written")
                continue
            lead = IR_LEAD.get(name, 0)
            ir = wavfloat.read(ir_path)[0][lead:]
            expected = IMPULSE_RESPONSES[name]
            first = expected[0][0]
            self.check(all(s == 0 for s in ir[:first]), f"{patch}: silence before sample {first}")
            for index, value in expected:
                self.check(ir[index] == f32(value),
                           f"{patch}: impulse response sample {index} is {value} (got {ir[index]!r})")
            if name == "delay~":
                self.check(sum(1 for s in ir if s != 0) == 1, f"{patch}: one click and nothing else")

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
            self.check(canvas.find_object("dac~") is not None and
                       canvas.find_object(f"tabwrite~ {name}-ir") is not None and
                       f"{name}-ir" in canvas.all_arrays(),
                       f"{patch}: a path to [dac~] and the array {name}-ir")
            self.check_wiring(patch, canvas, name)
            self.check_top_facts(patch, canvas, name)
            self.check_graph(patch, canvas, name)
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
            mc = canvas.subpatch("multichannel")
            self.check(mc is not None and mc.find_object("snake~ in 3") is not None and
                       mc.find_object("snake~ out 3") is not None and
                       any(b.text.split(",")[0].split()[0] == name for b in mc.boxes
                           if b.kind == "obj") and
                       "Pd 0.54 or later" in " ".join(b.displayed() for b in mc.boxes),
                       f"{patch}: [pd multichannel] runs [{name}] between [snake~ in 3] and "
                       f"[snake~ out 3], for Pd 0.54 or later")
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

    def check_graph(self, patch, canvas, name):
        """The impulse response's graph has its first spike, and the
        documented values, well inside its frame."""
        graph = next((c for c in canvas.children.values() if f"{name}-ir" in c.arrays), None)
        if graph is None:
            self.check(False, f"{patch}: a graph of {name}-ir")
            return
        x0, y0, x1, y1, size = graph.graph_coords + (graph.arrays[0],)
        first = IMPULSE_RESPONSES[name][0][0] + IR_LEAD.get(name, 0)
        values = [v for _, v in IMPULSE_RESPONSES[name]]
        margin_x = (x1 - x0) * 0.03
        margin_y = (y0 - y1) * 0.05
        self.check(x0 + margin_x <= first <= x1 - margin_x and
                   all(y1 + margin_y <= v <= y0 - margin_y for v in values),
                   f"{patch}: the graph ({x0}..{x1}, {y1}..{y0}) shows the spike at {first} "
                   f"and every documented value inside its frame")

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
        work = self.scratch("demo")
        shutil.copy(os.path.join(self.source, "demo", "demo.pd"), work)
        rc, console = self.pd_run(work, ["-path", os.path.dirname(self.lib), "-open", "demo.pd",
                                         "-send", "demo-render quit"])
        self.check(rc == 0, "demo.pd: pd exits 0")
        self.check(BANNER in console, "demo.pd: [declare -lib Quillmoss] loads the library")
        self.check_console("demo.pd", console)
        wavs = sorted(f for f in os.listdir(work) if f.endswith(".wav"))
        self.check(wavs == DEMO_WAVS, f"demo.pd: writes its WAV files {wavs}")
        for w in wavs:
            samples = wavfloat.read(os.path.join(work, w))[0]
            peak = max(abs(s) for s in samples)
            if w.startswith("ir-"):
                # An impulse response may rise above 1: the combs add up.
                self.check(peak > 0.5, f"demo.pd: {w} holds an impulse response (peak {peak:.3f})")
            else:
                self.check(len(samples) == DEMO_FRAMES and 0.05 < peak < 1.0,
                           f"demo.pd: {w} is {DEMO_FRAMES} samples, audible and below full "
                           f"scale (peak {peak:.3f})")

        canvas = patchfile.read(os.path.join(self.source, "demo", "demo.pd"))
        self.check(canvas.declares == ["-lib Quillmoss"], "demo.pd: loads the library itself")
        for c in [canvas] + canvas.subpatches():
            overlaps = c.overlaps()
            self.check(not overlaps, f"demo.pd [{c.name}]: no overlapping boxes {overlaps[:2]}")
            crossings = c.crossings()
            self.check(not crossings, f"demo.pd [{c.name}]: no cord across a box {crossings[:2]}")
        # A click on Render asks for a folder to write into; only the
        # "quit" of scripts/demo (and of this test) writes next to the patch.
        click = canvas.find_message("bang")
        panel = canvas.find_object("openpanel 1")
        self.check(click is not None and panel is not None and
                   (click, 0, panel, 0) in canvas.connections,
                   "demo.pd: clicking [bang( under Render opens a folder chooser")
        if wavs == DEMO_WAVS:
            read = lambda w: wavfloat.read(os.path.join(work, w))[0]  # noqa: E731
            dry, delayed = read("dry.wav"), read("delay.wav")
            # delay~ 250: 250 x 44 - 1 samples, every sample unchanged.
            lag = 250 * 44 - 1
            self.check(delayed[:lag] == [0.0] * lag and delayed[lag:] == dry[:len(dry) - lag],
                       f"demo.pd: delay.wav is dry.wav {lag} samples later, bit for bit")
            ir = read("ir-comb.wav")
            # comb~ 30 ms: a line of 1323 samples, so the click returns after 1322.
            self.check(ir.index(next(x for x in ir if x != 0)) == 1322 and ir[1322] == 1.0,
                       "demo.pd: the comb~ impulse response starts with 1 after 1322 samples")

    def test_install_into_clean_prefix(self):
        work = self.scratch("install")
        prefix = os.path.join(work, "prefix")
        proc = subprocess.run([self.cmake, "--install", self.build, "--prefix", prefix],
                              capture_output=True, text=True)
        self.check(proc.returncode == 0, f"cmake --install into a clean prefix {proc.stderr[-300:]}")
        libdir = os.path.join(prefix, "lib", "pd-externals")
        folder = os.path.join(libdir, "Quillmoss")
        got = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        self.check(got == PACKAGE_FILES, f"install: lib/pd-externals/Quillmoss holds {got}")
        self.check_meta(os.path.join(folder, "Quillmoss-meta.pd"), "install")
        self.check_stripped(os.path.join(folder, "Quillmoss.pd_linux"), "install")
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
        self.check(got == PACKAGE_FILES, f"user install: ~/.local/lib/pd/extra/Quillmoss holds {got}")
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
            self.check(got == PACKAGE_FILES, f"binary package holds {got}")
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
        try:
            with open(dek + ".sha256") as f:
                recorded = f.read()
        except OSError:
            recorded = ""
        with open(dek, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.check(recorded == digest,
                   f"{base}.sha256 holds the archive's SHA-256 digest alone ({recorded[:80]!r})")
        self.check_with_deken_plugin(dek)

    def check_with_deken_plugin(self, dek):
        """Pd's deken plugin, the one Pd's GUI runs for "Install DEK
        file...", accepts the package's checksum; and rejects one in
        sha256sum's format, the fault it reported as "Reference checksum
        looks invalid", so that an acceptance means something."""
        base = os.path.basename(dek)
        if not self.deken_plugin:
            self.not_applicable(f"{base}: Pd's deken plugin checks its .sha256",
                                "no pd_deken.tcl given (--deken-plugin)")
            return
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "deken_sha256_check.tcl")

        def plugin_check(path):
            proc = subprocess.run(["tclsh", script, self.deken_plugin, path],
                                  capture_output=True, text=True, timeout=60)
            return proc.returncode, (proc.stdout + proc.stderr).strip()

        rc, out = plugin_check(dek)
        self.check(rc == 0 and out.endswith("accepted") and "invalid" not in out,
                   f"{base}: Pd's deken plugin accepts its .sha256 ({out.splitlines()[-1:]})")
        work = self.scratch("deken_plugin")
        copy = os.path.join(work, "copy.dek")
        shutil.copy(dek, copy)
        with open(dek, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(copy + ".sha256", "w") as f:
            f.write(f"{digest}  copy.dek\n")
        rc, out = plugin_check(copy)
        self.check(rc == 1 and "Reference checksum looks invalid" in out,
                   f"{base}: the plugin rejects the same digest in sha256sum's format")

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
        if r.pd.windows and name in Runner.LINUX_BUILD_ONLY:
            r.not_applicable(name, "installs and packages are checked with the Linux build")
            continue
        getattr(r, name)()
    return r.summary()


if __name__ == "__main__":
    sys.exit(main())
