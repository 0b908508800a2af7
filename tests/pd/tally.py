"""The pass and fail count the real-Pd runners share: one line per check,
a line for each check that does not apply to the Pd at hand, and the
closing 'N passed, N failed' line."""


class Tally:
    def __init__(self):
        self.failures = 0
        self.passed = 0
        self.left_out = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print(f"ok    {what}")
        else:
            self.failures += 1
            print(f"FAIL  {what}")

    def check_exit(self, what, rc, console):
        """Pd ended with status 0; when it did not, the status and the last
        lines it printed, so that a crash in a run can be told from a patch
        that quit early."""
        tail = "" if rc == 0 else f" (status {rc}; its last lines: {console.splitlines()[-5:]})"
        self.check(rc == 0, f"{what}: pd exits 0{tail}")

    def not_applicable(self, what, why):
        self.left_out += 1
        print(f"n/a   {what}: {why}")

    def summary(self):
        left_out = f", {self.left_out} not applicable" if self.left_out else ""
        print(f"{self.passed} passed, {self.failures} failed{left_out}")
        return 1 if self.failures else 0
