#!/usr/bin/env python3
"""No busy loop may outlive run-bench, however it ends.

    python3 bench/busy_test.py

Each case runs two loops for a moment; none leaves a loop behind, or it fails.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

sys.dont_write_bytecode = True
BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
import busy  # noqa: E402

# A stand-in for run-bench: loops in a with block, pids on stdout, then waits.
HOLDER = textwrap.dedent(f"""
    import sys, time
    sys.path.insert(0, {BENCH!r})
    import busy
    busy.raise_on_signals()
    try:
        with busy.BusyLoops(2) as loops:
            print(*loops.pids(), flush=True)
            time.sleep(60)
    except busy.Stopped as e:
        sys.exit(128 + e.signum)
""")


def spinning(pid):
    """Whether pid is still one of our loops (not reaped, not reused)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return b"while :" in cmdline and state != "Z"


def wait_gone(pids, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(spinning(p) for p in pids):
            return True
        time.sleep(0.02)
    return False


class BusyLoopsTest(unittest.TestCase):
    def test_loops_spin_inside_the_block_and_stop_on_any_exit(self):
        for exit_by in (None, ValueError, SystemExit):
            with self.subTest(exit_by=exit_by):
                pids = []
                try:
                    with busy.BusyLoops(2) as loops:
                        pids = loops.pids()
                        self.assertEqual(len(pids), 2)
                        self.assertTrue(all(spinning(p) for p in pids))
                        if exit_by is not None:
                            raise exit_by(1)
                except (ValueError, SystemExit):
                    pass
                self.assertFalse(any(spinning(p) for p in pids))

    def test_zero_loops_start_nothing(self):
        with busy.BusyLoops(0) as loops:
            self.assertEqual(loops.pids(), [])

    def test_a_signalled_holder_leaves_no_loop(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129),
                            (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(signal=sig.name):
                holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True)
                pids = []
                try:
                    pids = [int(p) for p in holder.stdout.readline().split()]
                    self.assertEqual(len(pids), 2)
                    self.assertTrue(all(spinning(p) for p in pids))
                    holder.send_signal(sig)
                    self.assertEqual(holder.wait(10), status)
                    self.assertTrue(wait_gone(pids), f"a loop survived {sig.name}")
                finally:
                    holder.kill()
                    holder.wait()
                    holder.stdout.close()
                    # A failed case must not leave its loops spinning.
                    for p in pids:
                        if spinning(p):
                            os.kill(p, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
