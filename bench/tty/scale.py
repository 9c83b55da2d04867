"""The scale run: many ttys of one vsplinkd at once, each carrying a paced byte stream that devsim
echoes back, written and checked by one epoll loop."""

import os
import random
import select
import time

from measure import open_tty
from processes import cpu_seconds, memory_kib, own_cpu_seconds

READ_SIZE = 16384
# Every port sends its own stretch of one pseudo-random sequence of prime length, so a lost, added
# or reordered byte shows up in the content, not only in the count.
CYCLE = 65521
_SEQUENCE = random.Random(921600).randbytes(CYCLE)
_DOUBLED = _SEQUENCE * 2


class PortStream:
    def __init__(self, com, fd, index):
        self.com = com
        self.fd = fd
        self.start = (index * 7919) % CYCLE
        self.sent = 0
        self.received = 0
        self.first_bad = None  # offset of the first byte that came back wrong
        self.bad_bytes = 0
        self.refused = 0  # writes the tty did not take in full (back-pressure)

    def expected(self, offset, size):
        begin = (self.start + offset) % CYCLE
        return _DOUBLED[begin:begin + size]

    def write_due(self, due):
        want = due - self.sent
        if want <= 0:
            return
        try:
            self.sent += os.write(self.fd, self.expected(self.sent, min(want, CYCLE)))
        except BlockingIOError:
            self.refused += 1

    def read_available(self):
        try:
            data = os.read(self.fd, READ_SIZE)
        except BlockingIOError:
            return
        if data != self.expected(self.received, len(data)):
            wanted = self.expected(self.received, len(data))
            wrong = sum(1 for a, b in zip(data, wanted) if a != b)
            if self.first_bad is None:
                self.first_bad = self.received + next(
                    i for i, (a, b) in enumerate(zip(data, wanted)) if a != b)
            self.bad_bytes += wrong
        self.received += len(data)


def bridge_cpu_seconds(pids):
    return sum(cpu_seconds(pid) for pid in pids)


def bridge_memory_kib(pids):
    """(VmRSS, VmHWM) summed over the processes, in KiB."""
    sizes = [memory_kib(pid) for pid in pids]
    return sum(rss for rss, _ in sizes), sum(hwm for _, hwm in sizes)


class Sampler:
    """Samples the processes' summed VmRSS once a second, keeping the peak."""

    def __init__(self, pids):
        self.pids = pids
        self.peak_rss = 0
        self.next = 0.0

    def sample(self, now):
        if now >= self.next:
            self.peak_rss = max(self.peak_rss, bridge_memory_kib(self.pids)[0])
            self.next = now + 1.0


def run_scale(coms, tty_path, bridge_pids, devsim_pid, rate, seconds, tick_ms, log):
    """Opens the tty of every COM number (tty_path(com)), sends `rate` bytes/s into each for
    `seconds` and checks the echo. bridge_pids: the processes whose CPU and memory count (summed)."""
    streams = []
    epoll = select.epoll()
    for index, com in enumerate(coms):
        stream = PortStream(com, open_tty(tty_path(com)), index)
        streams.append(stream)
        epoll.register(stream.fd, select.EPOLLIN)
    by_fd = {stream.fd: stream for stream in streams}
    log(f"opened {len(streams)} ttys; {rate} bytes/s each way per port for {seconds} s")
    time.sleep(1.0)  # let every link come up before the clock starts

    memory = Sampler(bridge_pids)
    cpu_begin = (bridge_cpu_seconds(bridge_pids), cpu_seconds(devsim_pid), own_cpu_seconds())
    tick = tick_ms / 1000
    began = time.monotonic()
    next_tick = began
    max_lateness = 0.0
    late_ticks = 0
    ticks = 0
    next_report = began + 10
    while True:
        now = time.monotonic()
        if now >= next_tick:
            elapsed = min(now - began, seconds)
            lateness = now - next_tick
            max_lateness = max(max_lateness, lateness)
            late_ticks += lateness > tick
            due = int(rate * elapsed)
            for stream in streams:
                stream.write_due(due)
            ticks += 1
            if elapsed >= seconds:
                break
            next_tick += tick
            if next_tick < now:  # skip rounds rather than bunch them up; the lateness says so
                next_tick = now + tick
            memory.sample(now)
            if now >= next_report:
                log(f"  {now - began:4.0f} s: sent {sum(s.sent for s in streams)}, "
                    f"received {sum(s.received for s in streams)}")
                next_report += 10
        for fd, _ in epoll.poll(max(0.0, next_tick - time.monotonic())):
            by_fd[fd].read_available()
    traffic_seconds = time.monotonic() - began
    cpu_end = (bridge_cpu_seconds(bridge_pids), cpu_seconds(devsim_pid), own_cpu_seconds())
    memory.sample(time.monotonic() + 1)

    # Collect the echo of what is still in flight; stop once nothing has come for 5 s.
    last_progress = time.monotonic()
    while any(s.received < s.sent for s in streams) and time.monotonic() - last_progress < 5:
        events = epoll.poll(0.5)
        for fd, _ in events:
            by_fd[fd].read_available()
        if events:
            last_progress = time.monotonic()
    drain_seconds = time.monotonic() - began - traffic_seconds
    for fd, _ in epoll.poll(0.3):
        by_fd[fd].read_available()
    vm_rss, vm_hwm = bridge_memory_kib(bridge_pids)
    for stream in streams:
        os.close(stream.fd)
    epoll.close()

    target = int(rate * seconds)
    faulty = [s for s in streams if s.received != s.sent or s.first_bad is not None]
    return {
        "ports": len(streams), "rate_bytes_per_s": rate, "seconds": seconds, "tick_ms": tick_ms,
        "traffic_seconds": traffic_seconds, "drain_seconds": drain_seconds,
        "bytes_target": target * len(streams),
        "bytes_sent": sum(s.sent for s in streams),
        "bytes_received": sum(s.received for s in streams),
        "bytes_lost": sum(max(0, s.sent - s.received) for s in streams),
        "bytes_extra": sum(max(0, s.received - s.sent) for s in streams),
        "bytes_corrupted": sum(s.bad_bytes for s in streams),
        "ports_short_of_target": [s.com for s in streams if s.sent < target],
        "refused_writes": sum(s.refused for s in streams),
        "faulty_ports": [{"com": s.com, "sent": s.sent, "received": s.received,
                          "first_bad_offset": s.first_bad, "bad_bytes": s.bad_bytes}
                         for s in faulty],
        "bridge_cores": (cpu_end[0] - cpu_begin[0]) / traffic_seconds,
        "devsim_cores": (cpu_end[1] - cpu_begin[1]) / traffic_seconds,
        "bench_cores": (cpu_end[2] - cpu_begin[2]) / traffic_seconds,
        "bridge_vmrss_peak_kib": max(memory.peak_rss, vm_rss),
        "bridge_vmhwm_kib": vm_hwm,
        "write_rounds": ticks,
        "max_lateness_ms": max_lateness * 1000,
        "late_rounds": late_ticks,
    }
