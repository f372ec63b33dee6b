"""What the OBS tests share besides the harness: their command line, and their checks, each
printed as it is made, with the exit status they end on."""

import argparse


def parse_arguments(*required):
    """--install TREE --probe SO, the other options named (all required) and --work DIR."""
    ap = argparse.ArgumentParser()
    for option in ("--install", "--probe", *required, "--work"):
        ap.add_argument(option, required=True)
    return ap.parse_args()


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)
        return ok

    def obs_stopped(self, obs, rc, exits="OBS exits with 0 (got %r)"):
        """What OBS must leave behind once stopped: exit code 0 (rc) and no crash report."""
        self.expect(rc == 0, exits % (rc,))
        self.expect(not obs.crash_reports(), "no crash report")

    def exit_status(self, obs, log_lines=100, output_chars=0):
        """0 when every check held; else 1, after the end of OBS's log (all of it for log_lines
        None) and of its output."""
        if not self.failures:
            return 0
        lines = obs.log_lines()
        text = "\n--- OBS log ---\n" + "\n".join(lines if log_lines is None else lines[-log_lines:])
        if output_chars:
            text += "\n--- output ---\n" + obs.output()[-output_chars:]
        print(text)
        return 1
