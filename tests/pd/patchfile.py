"""Reads Pd patch files far enough to check help patches: the boxes of each
canvas with their estimated size on screen, connections and where their
cords run, subpatches, windows, arrays and declarations."""
import re

# Pd's font size 12 at zoom 1: a character is 7 pixels wide and a line of
# text at most 16 high; boxes add a few pixels of border.
CHAR_W, LINE_H, BORDER = 7, 16, 4
DEFAULT_TEXT_WIDTH = 60  # characters Pd wraps a comment at without ", f N"


class Box:
    def __init__(self, kind, x, y, text, width_chars=None):
        self.kind, self.x, self.y, self.text, self.width_chars = kind, x, y, text, width_chars
        self.w = self.h = 0

    def displayed(self):
        return self.text.replace(" \\,", ",").replace("\\$", "$").replace("\\;", ";")

    def rect(self):
        return (self.x, self.y, self.x + self.w, self.y + self.h)

    def __repr__(self):
        return f"{self.kind}@{self.x},{self.y} '{self.text[:24]}'"


class Canvas:
    def __init__(self, name):
        self.name = name
        self.boxes = []
        self.connections = []
        self.children = {}  # box index -> Canvas, for subpatches and graphs
        self.declares = []
        self.arrays = []

    def find_object(self, text):
        for i, b in enumerate(self.boxes):
            if b.kind == "obj" and b.text == text:
                return i
        return None

    def find_message(self, text):
        for i, b in enumerate(self.boxes):
            if b.kind == "msg" and b.text == text:
                return i
        return None

    def subpatches(self):
        """Named subpatches ([pd name]) below this canvas, all levels."""
        out = []
        for c in self.children.values():
            if c.name != "graph":
                out.append(c)
            out += c.subpatches()
        return out

    def subpatch(self, name):
        return next((c for c in self.subpatches() if c.name == name), None)

    def all_boxes(self):
        out = list(self.boxes)
        for c in self.children.values():
            out += c.all_boxes()
        return out

    def all_arrays(self):
        out = list(self.arrays)
        for c in self.children.values():
            out += c.all_arrays()
        return out

    def overlaps(self):
        """Pairs of boxes whose estimated rectangles intersect or touch:
        two boxes need at least a pixel of space between them."""
        found = []
        for i, a in enumerate(self.boxes):
            ax0, ay0, ax1, ay1 = a.rect()
            for b in self.boxes[i + 1:]:
                bx0, by0, bx1, by1 = b.rect()
                if ax0 <= bx1 and bx0 <= ax1 and ay0 <= by1 and by0 <= ay1:
                    found.append((a, b))
        return found

    def renumbered(self):
        """Words of comments that Pd reads as numbers and shows differently
        from how they are written ("10." as 10, "4.4e-6" as 4.4e-06), with
        what Pd shows."""
        found = []
        for b in self.boxes:
            if b.kind != "text":
                continue
            for word in b.displayed().split():
                word = word.rstrip(",;")
                if NUMBER.fullmatch(word) and f"{float(word):g}" != word:
                    found.append((word, f"{float(word):g}"))
        return found

    def unconnected(self, references=()):
        """Objects and messages with an inlet or an outlet and no cord at
        all: a leftover. What takes no cord ([declare], [cnv], an array or
        table, a subpatch without inlets and outlets, a message box that
        sends by itself, [; pd dsp 1( and the like, a number box that shows
        what it receives from a name) is not one, nor an object that only
        names one of references."""
        wired = {a for a, _, _, _ in self.connections} | {b for _, _, b, _ in self.connections}
        found = []
        for i, b in enumerate(self.boxes):
            if i in wired or b.kind not in ("obj", "msg", "floatatom", "symbolatom"):
                continue
            head = b.text.split()[:1]
            if head and (head[0] in ("declare", "cnv", "array", "table") or b.text in references):
                continue
            if b.kind == "msg" and b.text.startswith("\\;"):
                continue
            ins, outs = self.iolets(i)
            if b.kind in ("floatatom", "symbolatom") and ins == 0:
                continue  # a display of what it receives from a name
            if (ins, outs) != (0, 0):
                found.append(b)
        return found

    def iolets(self, index):
        """(inlets, outlets) of a box: what the object is known to have, at
        least as many as its connections use."""
        box = self.boxes[index]
        ins, outs = iolet_counts(box, self.children.get(index))
        for a, o, b, i in self.connections:
            if a == index:
                outs = max(outs, o + 1)
            if b == index:
                ins = max(ins, i + 1)
        return ins, outs

    def cord_ends(self, connection):
        """Where Pd draws a cord: from the middle of the outlet on the bottom
        edge of one box to the middle of the inlet on the top of another."""
        a, o, b, i = connection

        def at(index, k, n, edge):
            box = self.boxes[index]
            if n <= 1:
                x = box.x
            else:
                x = box.x + (box.w - IOLET_W) * k / (n - 1)
            return (x + IOLET_W / 2, box.y + box.h if edge == "bottom" else box.y)

        return at(a, o, self.iolets(a)[1], "bottom"), at(b, i, self.iolets(b)[0], "top")

    def crossings(self):
        """Cords that run across a box other than the two they join: a
        point of the cord more than a pixel inside the box."""
        found = []
        for conn in self.connections:
            (x0, y0), (x1, y1) = self.cord_ends(conn)
            steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
            for k, box in enumerate(self.boxes):
                if k in (conn[0], conn[2]):
                    continue
                bx0, by0, bx1, by1 = box.rect()
                for s in range(steps + 1):
                    x = x0 + (x1 - x0) * s / steps
                    y = y0 + (y1 - y0) * s / steps
                    if bx0 + 1 < x < bx1 - 1 and by0 + 1 < y < by1 - 1:
                        found.append((conn, box))
                        break
        return found


# Inlets and outlets of the objects the patches here use, where the
# connections alone would not show them all.
KNOWN_IOLETS = {"comb~": (3, 1), "allpass~": (3, 1), "delay~": (2, 1), "schroeder~": (2, 1),
                "*~": (2, 1), "+~": (2, 1), "-~": (2, 1), "dac~": (2, 0), "clip~": (3, 1),
                "line~": (2, 1), "vline~": (3, 1), "metro": (2, 1), "delay": (2, 1),
                "tabwrite~": (1, 0), "tabplay~": (1, 2), "osc~": (2, 1), "phasor~": (2, 1),
                "noise~": (1, 1), "soundfiler": (1, 2), "f": (2, 1), "+": (2, 1), "*": (2, 1),
                "mod": (2, 1), "moses": (2, 2), "sel": (2, 2), "route": (1, 2), "mtof": (1, 1),
                "pack": (2, 1), "loadbang": (0, 1), "r": (0, 1), "r~": (0, 1), "s": (1, 0),
                "s~": (1, 0), "tabread": (1, 1), "declare": (0, 0), "catch~": (1, 1),
                "throw~": (1, 0), "env~": (1, 1), "-": (2, 1), "pipe": (2, 1),
                "inlet": (0, 1), "inlet~": (0, 1), "outlet": (1, 0), "outlet~": (1, 0),
                "clip": (3, 1), "/": (2, 1), "abs~": (1, 1), "rmstodb~": (1, 1),
                "pdcontrol": (1, 1)}
IOLET_W = 7
# A word Pd's parser takes for a number.
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def iolet_counts(box, child):
    atoms = box.text.split()
    if box.kind in ("floatatom", "symbolatom"):
        # Width, range, label place, label, receive and send names: a box
        # that receives from a name has no inlet, one that sends no outlet.
        receive, send = (atoms[5:7] + ["-", "-"])[:2]
        return (1 if receive in ("-", "empty") else 0), (1 if send in ("-", "empty") else 0)
    if box.kind == "msg":
        return 1, 1
    if box.kind != "obj" or not atoms:
        return 0, 0
    head = atoms[0]
    if head == "pd" and child is not None:
        return (sum(1 for b in child.boxes if b.kind == "obj" and b.text.split()[:1] in (["inlet"], ["inlet~"])),
                sum(1 for b in child.boxes if b.kind == "obj" and b.text.split()[:1] in (["outlet"], ["outlet~"])))
    if head in ("t", "trigger", "unpack"):
        return 1, max(1, len(atoms) - 1)
    if head in ("route", "sel", "select") and len(atoms) > 1:
        # An outlet for each argument and one for the rest; a right inlet
        # to change the argument when there is only one.
        return (2 if len(atoms) == 2 else 1), len(atoms)
    if head == "snake~" and len(atoms) >= 3 and atoms[2].isdigit():
        return (int(atoms[2]), 1) if atoms[1] == "in" else (1, int(atoms[2]))
    if head in ("tgl", "hsl", "vsl", "bng", "nbx", "vradio", "hradio"):
        return 1, 1
    if head == "vu":
        return 2, 2
    return KNOWN_IOLETS.get(head, (1, 0))


def wrap(text, width):
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    lines.append(line)
    return lines


def size_box(box, atoms):
    if box.kind == "text":
        width = box.width_chars or DEFAULT_TEXT_WIDTH
        lines = wrap(box.displayed(), width)
        box.w = max(len(l) for l in lines) * CHAR_W
        box.h = len(lines) * LINE_H
        return
    if box.kind in ("floatatom", "symbolatom"):
        # As many characters as its width says (0: as the value needs).
        chars = int(atoms[0]) if atoms and atoms[0].isdigit() and int(atoms[0]) else 5
        box.w, box.h = chars * CHAR_W + BORDER, LINE_H + BORDER
        return
    if box.kind == "obj" and atoms and atoms[0] in ("tgl", "bng"):
        box.w = box.h = int(atoms[1])
        return
    if box.kind == "obj" and atoms and atoms[0] in ("vradio", "hradio"):
        # Buttons of the first argument's size, as many as the fourth says.
        size, count = int(atoms[1]), int(atoms[4])
        box.w, box.h = (size, size * count) if atoms[0] == "vradio" else (size * count, size)
        return
    if box.kind == "obj" and atoms and atoms[0] == "vu":
        box.w, box.h = int(atoms[1]), int(atoms[2])
        return
    if box.kind == "obj" and atoms and atoms[0] in ("hsl", "vsl", "cnv"):
        # A canvas shows the rectangle of its second and third arguments.
        box.w, box.h = (int(atoms[2]), int(atoms[3])) if atoms[0] == "cnv" else (
            int(atoms[1]), int(atoms[2]))
        return
    lines = [l.strip() for l in box.displayed().split(";")] if box.kind == "msg" else [
        box.displayed()]
    lines = [l for l in lines if l] or [""]
    if box.kind == "msg" and box.text.startswith("\\;"):
        lines = [";"] + lines
    chars = box.width_chars or max(3, max(len(l) for l in lines))
    box.w = chars * CHAR_W + BORDER + (5 if box.kind == "msg" else 0)
    box.h = len(lines) * LINE_H + BORDER


def read(path):
    with open(path) as f:
        records = [r.strip() for r in re.split(r"(?<!\\);\s*\n", f.read()) if r.strip()]
    stack = []
    top = None
    for rec in records:
        atoms = rec.split()
        if rec.startswith("#N canvas"):
            name = atoms[6] if len(atoms) > 7 else "main"
            c = Canvas(name)
            # Where the window opens and its size.
            c.window = tuple(int(a) for a in atoms[2:6])
            if top is None:
                top = c
            stack.append(c)
            continue
        cur = stack[-1]
        head = atoms[:2]
        if head == ["#X", "restore"]:
            child = stack.pop()
            parent = stack[-1]
            x, y = int(atoms[2]), int(atoms[3])
            if atoms[4:5] == ["graph"]:
                child.name = "graph"
                box = Box("graph", x, y, "graph")
                box.w, box.h = child.graph_size
                box.y -= LINE_H  # the array's name is drawn above the graph
                box.h += LINE_H
            else:
                box = Box("obj", x, y, " ".join(atoms[4:]))
                size_box(box, atoms[4:])
            parent.children[len(parent.boxes)] = child
            parent.boxes.append(box)
        elif head == ["#X", "coords"]:
            cur.graph_size = (int(atoms[6]), int(atoms[7]))
            # The values at the left, top, right and bottom edges.
            cur.graph_coords = tuple(float(a) for a in atoms[2:6])
        elif head == ["#X", "array"]:
            cur.arrays.append(atoms[2])
        elif head == ["#X", "declare"]:
            cur.declares.append(" ".join(atoms[2:]))
        elif head == ["#X", "connect"]:
            cur.connections.append(tuple(int(a) for a in atoms[2:6]))
        elif len(atoms) >= 4 and head[0] == "#X" and head[1] in ("obj", "msg", "text",
                                                                  "floatatom", "symbolatom"):
            body = rec.split(None, 4)[4] if len(atoms) > 4 else ""
            width = None
            m = re.search(r"(?<!\\), f (\d+)$", body)
            if m:
                width, body = int(m.group(1)), body[:m.start()]
            box = Box(head[1], int(atoms[2]), int(atoms[3]), body, width)
            size_box(box, body.split())
            cur.boxes.append(box)
    return top
