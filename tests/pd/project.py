"""What the real-Pd runners know of the project itself: its version, as
project() in the top CMakeLists.txt sets it, and what loading prints."""
import os
import re

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BANNER = "\nQuillmoss Library                           \n"


def version(source=SOURCE):
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*Quillmoss\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1)


def credit_line(source=SOURCE):
    """The line loading prints after the banner."""
    return f"Quillmoss {version(source)}: comb~ delay~ allpass~ schroeder~"
