"""One timed run of a command: wall time, processor time and peak RSS."""

import os
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass

TIME = "/usr/bin/time"


@dataclass
class Sample:
    wall_s: float
    user_s: float
    sys_s: float
    maxrss_kib: int
    status: int
    out: str
    err: str

    @property
    def cpu_s(self):
        return self.user_s + self.sys_s


def run(argv, keep_stdout=True):
    """Runs argv under /usr/bin/time and returns its Sample.

    Wall time is taken here around the whole launch. User and system time come
    from wait4 on /usr/bin/time, which counts the command and every child it
    waited for, in microseconds (time's own -f figures have only hundredths);
    they include time's own start, a few milliseconds. The peak RSS comes from
    time's %M: a child forked from this process would inherit Python's
    high-water mark through exec, and wait4 would report that instead.

    The command runs in a process group of its own, which is killed if this
    call is interrupted, so that a stopped run-bench leaves nothing running."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out, \
            tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", rss.name] + argv, stdin=subprocess.DEVNULL,
                                stdout=out if keep_stdout else subprocess.DEVNULL, stderr=err,
                                process_group=0)
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        except BaseException:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            raise
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        words = rss.read().split()
        # time writes "Command exited with non-zero status N" before %M.
        return Sample(wall, usage.ru_utime, usage.ru_stime, int(words[-1]) if words else -1,
                      proc.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"))
