"""Child processes of the bench and what /proc tells about them (CPU time, memory)."""

import os
import signal
import subprocess
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU seconds of a process, all its threads included."""
    with open(f"/proc/{pid}/stat") as stat:
        # The command name may hold spaces and parentheses: fields start after the last ')'.
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def own_cpu_seconds():
    times = os.times()
    return times.user + times.system


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def wait_for(condition, seconds, what):
    """Polls condition() until it is true; raises RuntimeError naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


class Children:
    """The processes a bench run starts; stop_all() ends every one still running."""

    def __init__(self):
        self._procs = []

    def start(self, name, argv, **kwargs):
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        except OSError as error:
            raise RuntimeError(f"cannot start {name} ({argv[0]}): {error}") from error
        proc.bench_name = name
        self._procs.append(proc)
        return proc

    def check_running(self, proc):
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.bench_name} exited with status {proc.returncode}")

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self._procs:
            self._procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self._procs)):
            self.stop(proc)
