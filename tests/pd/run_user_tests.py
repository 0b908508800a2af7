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
import wavfloat  # noqa: E402
from tally import Tally  # noqa: E402

OBJECTS = ["comb~", "delay~", "allpass~", "schroeder~"]
BANNER = "\nQuillmoss Library                           \n"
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

# What an installed Quillmoss/ folder holds.
PACKAGE_FILES = sorted(["Quillmoss.pd_linux", "Quillmoss-meta.pd", "README.md", "LICENSE"] +
                       [f"{o}-help.pd" for o in OBJECTS])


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
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*Quillmoss\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1)


class Runner(Tally):
    # The checks of what the Linux build installs and packages.
    LINUX_BUILD_ONLY = ["test_install_into_clean_prefix", "test_install_for_one_user",
                        "test_deken_packages"]

    def __init__(self, args):
        self.pd = pdrun.Pd.from_args(args)
        self.lib, self.build = os.path.abspath(args.lib), args.build
        self.source, self.work, self.cmake = os.path.abspath(args.source), os.path.abspath(args.work), args.cmake
        Tally.__init__(self)

    def scratch(self, name):
        d = os.path.join(self.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def pd_run(self, cwd, args, env=None):
        return self.pd.run(["-nogui", "-noaudio", "-batch"] + args, cwd=cwd, env=env)

    def check_console(self, what, console):
        bad = [l for l in console.splitlines() if any(f in l.lower() for f in CONSOLE_FAULTS)]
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
            self.check_console(patch, console)
            ir_path = os.path.join(work, "ir.wav")
            if not os.path.exists(ir_path):
                self.check(False, f"{patch}: the impulse-response array was written")
                continue
            ir = wavfloat.read(ir_path)[0]
            expected = IMPULSE_RESPONSES[name]
            first = expected[0][0]
            self.check(all(s == 0 for s in ir[:first]), f"{patch}: silence before sample {first}")
            for index, value in expected:
                self.check(ir[index] == f32(value),
                           f"{patch}: impulse response sample {index} is {value} (got {ir[index]!r})")
            if name == "delay~":
                self.check(sum(1 for s in ir if s != 0) == 1, f"{patch}: one click and nothing else")

    def test_help_patch_contents(self):
        for name in OBJECTS:
            patch = f"{name}-help.pd"
            canvas = patchfile.read(os.path.join(self.source, "help", patch))
            self.check(canvas.declares == ["-lib Quillmoss"] and
                       canvas.find_object("declare -lib Quillmoss") is not None,
                       f"{patch}: opens with [declare -lib Quillmoss]")
            self.check(canvas.find_object(name) is not None, f"{patch}: shows [{name}]")
            others = [o for o in OBJECTS if o != name]
            self.check(all(canvas.find_object(o) is not None for o in others),
                       f"{patch}: sees also {' '.join(others)}")
            self.check(canvas.find_object("dac~") is not None and
                       canvas.find_object(f"tabwrite~ {name}-ir") is not None and
                       f"{name}-ir" in canvas.all_arrays(),
                       f"{patch}: a path to [dac~] and the array {name}-ir")
            ref = canvas.subpatch("reference")
            self.check(ref is not None and all(
                any(label in b.text for b in ref.boxes) for label in ("INLETS:", "OUTLET:",
                                                                      "ARGUMENT:")),
                f"{patch}: [pd reference] describes inlets, outlet and argument")
            self.check(any(f"Quillmoss/{name}" in b.text for b in canvas.all_boxes()),
                       f"{patch}: names the alias Quillmoss/{name}")
            for c in [canvas] + canvas.subpatches():
                overlaps = c.overlaps()
                self.check(not overlaps, f"{patch} [{c.name}]: no overlapping boxes {overlaps[:2]}")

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
        overlaps = canvas.overlaps()
        self.check(not overlaps, f"demo.pd: no overlapping boxes {overlaps[:2]}")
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
        stem = f"Quillmoss[v{project_version(self.source)}]"
        cpu = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
        binary = os.path.join(self.build, f"{stem}({platform.system()}-{cpu}-32).dek")
        sources = os.path.join(self.build, f"{stem}(Sources).dek")
        for path in (binary, sources):
            self.check(zipfile.is_zipfile(path), f"{os.path.basename(path)} is a zip archive")
        if not (zipfile.is_zipfile(binary) and zipfile.is_zipfile(sources)):
            return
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
        proc = subprocess.run([self.cmake, f"-DLIBRARY={self.lib}", "-DFILES=README.md;LICENSE",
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
