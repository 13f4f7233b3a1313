"""Busy loops that load the machine while run-bench times, and never outlive it.

Three guards, since a loop left spinning spoils every later benchmark here:
- BusyLoops is a context manager: leaving the block by any path kills them;
- raise_on_signals() turns SIGTERM and SIGHUP into an exception like SIGINT's,
  so that those paths run the block's exit too;
- each loop asks the kernel for SIGKILL when run-bench dies (PR_SET_PDEATHSIG),
  which covers a SIGKILL of run-bench, where no Python code runs at all.
"""

import ctypes
import os
import signal
import subprocess

LOOP = ["sh", "-c", "while :; do :; done"]
PR_SET_PDEATHSIG = 1
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """A stop signal arrived; raised where the main thread was."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    def __str__(self):
        return signal.Signals(self.signum).name


def raise_on_signals():
    """Makes SIGINT, SIGTERM and SIGHUP raise Stopped, once: a second signal
    during the clean-up that the first started is ignored, so it cannot cut
    the clean-up short."""
    stopping = False

    def handler(signum, frame):
        nonlocal stopping
        if stopping:
            return
        stopping = True
        raise Stopped(signum)

    for s in STOP_SIGNALS:
        signal.signal(s, handler)


def _die_with_parent(parent):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        os._exit(127)
    # The parent may have died before prctl took effect.
    if os.getppid() != parent:
        os._exit(0)


class BusyLoops:
    """`with BusyLoops(n):` runs n shell busy loops at the caller's priority."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        try:
            parent = os.getpid()
            for _ in range(self.count):
                self.procs.append(subprocess.Popen(LOOP, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL,
                                                   preexec_fn=lambda: _die_with_parent(parent)))
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        # Signals wait until every loop is reaped; one that came meanwhile is
        # raised when they are unblocked.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
            for p in self.procs:
                p.wait()
            self.procs = []
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
