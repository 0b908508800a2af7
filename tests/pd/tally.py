"""The pass and fail count the real-Pd runners share: one line per check,
and the closing 'N passed, N failed' line."""


class Tally:
    def __init__(self):
        self.failures = 0
        self.passed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print(f"ok    {what}")
        else:
            self.failures += 1
            print(f"FAIL  {what}")

    def summary(self):
        print(f"{self.passed} passed, {self.failures} failed")
        return 1 if self.failures else 0
