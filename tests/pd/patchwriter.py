"""Writes Pd patch files for the tests that build their patches in code: a
canvas of boxes laid out in rows, numbered in the order they are added (as
Pd numbers them for "connect" messages), with subpatches and connections."""


class Canvas:
    def __init__(self, name=None):
        self.name = name
        self.lines = []
        self.count = 0
        self.connections = []
        self.x, self.y = 10, 10

    def _place(self):
        at = (self.x, self.y)
        self.x += 140
        if self.x > 1200:
            self.x, self.y = 10, self.y + 30
        return at

    def row(self):
        """Starts a new row of boxes."""
        self.x, self.y = 10, self.y + 40

    def obj(self, text):
        x, y = self._place()
        self.lines.append(f"#X obj {x} {y} {text};")
        self.count += 1
        return self.count - 1

    def msg(self, text):
        x, y = self._place()
        self.lines.append(f"#X msg {x} {y} {text};")
        self.count += 1
        return self.count - 1

    def sub(self, canvas):
        """Adds canvas as a subpatch [pd name]."""
        x, y = self._place()
        self.lines.append(f"#N canvas 0 50 800 600 {canvas.name} 0;")
        self.lines += canvas.body()
        self.lines.append(f"#X restore {x} {y} pd {canvas.name};")
        self.count += 1
        return self.count - 1

    def connect(self, src, outlet, dst, inlet):
        self.connections.append(f"#X connect {src} {outlet} {dst} {inlet};")

    def body(self):
        return self.lines + self.connections

    def write(self, path):
        with open(path, "w") as f:
            f.write("#N canvas 0 50 1300 800 12;\n")
            f.write("\n".join(self.body()) + "\n")
