"""The side-by-side figures of one subject: throughput each way and the echo round trip, through a
tty opened by the bench and a devsim serial port at the other end."""

import errno
import os
import select
import statistics
import termios
import time
import tty
import zlib

from processes import cpu_seconds, own_cpu_seconds

MIB = 1 << 20
CHUNK = 65536
STALL_SECONDS = 10
# devsim's source sends 00 01 .. FF 00 ..; the bench writes the same sequence toward its sink.
PATTERN = bytes(range(256)) * (CHUNK // 256 + 1)


def open_tty(path):
    """Opens a tty raw, 8N1 at 921600 (the bridges do not pace by rate), non-blocking."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B921600
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


class CpuMeter:
    """CPU seconds spent by the bridge processes, devsim and this script between start and stop."""

    def __init__(self, bridge_pids, devsim_pid):
        self._bridge = bridge_pids
        self._devsim = devsim_pid

    def _read(self):
        return (sum(cpu_seconds(pid) for pid in self._bridge), cpu_seconds(self._devsim),
                own_cpu_seconds())

    def start(self):
        self._begin = self._read()

    def stop(self):
        end = self._read()
        return {key: end[i] - self._begin[i] for i, key in enumerate(("bridge", "devsim", "bench"))}


def drain(fd, seconds=0.2):
    """Reads and returns the count of whatever arrives on fd within `seconds` of quiet."""
    total = 0
    while select.select([fd], [], [], seconds)[0]:
        try:
            data = os.read(fd, CHUNK)
        except BlockingIOError:
            continue
        if not data:
            break
        total += len(data)
    return total


def _per_mib(cpu, moved):
    mib = moved / MIB
    return {f"{key}_cpu_s_per_mib": (value / mib if mib else None) for key, value in cpu.items()}


def tty_to_device(fd, control, port, size, meter):
    """Writes `size` bytes of the pattern to the tty; devsim's sink counts them and their CRC."""
    control.command(f"mode {port} sink")
    control.data_counters(port, reset=True)
    expected_crc = 0
    for offset in range(0, size, CHUNK):
        expected_crc = zlib.crc32(PATTERN[:min(CHUNK, size - offset)], expected_crc)
    view = memoryview(PATTERN)
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    meter.start()
    began = time.perf_counter()
    written = 0
    last_progress = began
    while written < size:
        start = written % 256
        try:
            written += os.write(fd, view[start:start + min(CHUNK, size - written)])
            last_progress = time.perf_counter()
        except BlockingIOError:
            poller.poll(1000)
            if time.perf_counter() - last_progress > STALL_SECONDS:
                break
    received, seen = 0, time.perf_counter()
    while True:
        counters = control.data_counters(port)
        now = time.perf_counter()
        if counters["received"] != received:
            received, seen = counters["received"], now
        if received >= written or now - seen > STALL_SECONDS:
            break
        time.sleep(0.002)
    seconds = time.perf_counter() - began
    cpu = meter.stop()
    time.sleep(0.2)  # anything beyond the count would show up here
    counters = control.data_counters(port)
    result = {
        "bytes": size, "written": written, "received": counters["received"],
        "lost": size - counters["received"], "seconds": seconds,
        "crc_ok": counters["received"] == size and counters["crc32"] == expected_crc,
        "mib_per_s": counters["received"] / MIB / seconds,
        "cpu_s": cpu,
    }
    result.update(_per_mib(cpu, counters["received"]))
    return result


def device_to_tty(fd, control, port, size, meter):
    """devsim's source sends `size` bytes of the pattern; the bench reads and checks every one."""
    control.command(f"mode {port} sink")
    drain(fd)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    meter.start()
    began = time.perf_counter()
    control.command(f"mode {port} source:0:{size}")
    got, first_bad, last_progress = 0, None, began
    while got < size:
        try:
            data = os.read(fd, CHUNK)
        except BlockingIOError:
            poller.poll(1000)
            if time.perf_counter() - last_progress > STALL_SECONDS:
                break
            continue
        except OSError as error:
            if error.errno != errno.EIO:
                raise
            break
        start = got % 256
        if first_bad is None and data != PATTERN[start:start + len(data)]:
            first_bad = got + next(i for i, b in enumerate(data) if b != (got + i) & 0xFF)
        got += len(data)
        last_progress = time.perf_counter()
    seconds = time.perf_counter() - began
    cpu = meter.stop()
    extra = drain(fd)
    control.command(f"mode {port} echo")
    result = {
        "bytes": size, "received": got + extra, "lost": size - got, "extra": extra,
        "seconds": seconds, "content_ok": first_bad is None and got == size and extra == 0,
        "first_bad_offset": first_bad, "mib_per_s": got / MIB / seconds, "cpu_s": cpu,
    }
    result.update(_per_mib(cpu, got))
    return result


def round_trips(fd, control, port, size, count, warmup):
    """Echo round trips of `size` bytes: write, then read until all have come back. Returns the
    median and 99th percentile in microseconds, and every sample (sorted)."""
    control.command(f"mode {port} echo")
    drain(fd)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    messages = [bytes((n + k) & 0xFF for k in range(size)) for n in range(256)]
    samples, wrong = [], 0
    for n in range(warmup + count):
        message = messages[n % 256]
        began = time.perf_counter_ns()
        os.write(fd, message)
        answer = b""
        while len(answer) < size:
            if not poller.poll(STALL_SECONDS * 1000):
                raise RuntimeError(f"no echo of {size} bytes within {STALL_SECONDS} s "
                                   f"(round trip {n})")
            try:
                answer += os.read(fd, size - len(answer))
            except BlockingIOError:
                pass
        elapsed = time.perf_counter_ns() - began
        wrong += answer != message
        if n >= warmup:
            samples.append(elapsed / 1000)
    samples.sort()
    return {
        "size": size, "count": count, "wrong": wrong,
        "median_us": statistics.median(samples),
        "p99_us": samples[min(len(samples) - 1, int(len(samples) * 0.99))],
        "min_us": samples[0], "max_us": samples[-1], "samples": samples,
    }
