#!/usr/bin/python3
"""An application on a port's tty, driven line by line from stdin by the end-to-end tests.

    tty_client.py serial PATH [baudrate=N] [stopbits=N] [rtscts=0|1] [xonxoff=0|1]
        opens PATH with pyserial (raw mode, as most serial programs run)
    tty_client.py plain PATH
        opens PATH with os.open and keeps the tty's termios (line editing on)

Then, one command a line, one answer line each ("error ..." when the command failed):
    view                        rate=.. cstopb=.. crtscts=.. ixon=.. ixoff=.. icanon=.. extproc=..
    set KEY=VALUE...            serial: pyserial attributes; plain: rate=N icanon=0|1 echo=0|1
    write N                     N bytes of the test pattern -> "wrote N crc=XXXXXXXX"
    read N [SECONDS]            up to N bytes -> "read COUNT crc=XXXXXXXX hex=.." (hex when short)
    source N [SECONDS]          N bytes that must run 00 01 .. FF 00 .. -> "source ok" or where not
    echo N [SECONDS]            writes N pattern bytes while reading them back -> "echo ok"
    line [SECONDS]              one read (a line while line editing is on) -> "line 'repr'"
    quiet SECONDS               "quiet" when nothing is readable for that long, else "readable"
    flush in|out|both           tcflush
    close                       closes the tty
    reopen                      closes the tty and opens it again at once -> "reopened"
    quit
"""
import fcntl
import os
import select
import struct
import sys
import termios
import threading
import time
import zlib

TCGETS2 = 0x802C542A
TCSETS2 = 0x402C542B
TERMIOS2 = "IIIIB19sII"
EXTPROC = 0o200000
CRTSCTS = 0o20000000000
BOTHER = 0o010000
CBAUD = 0o010017


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def get2(fd):
    raw = fcntl.ioctl(fd, TCGETS2, b"\0" * struct.calcsize(TERMIOS2))
    return list(struct.unpack(TERMIOS2, raw))


def view(fd):
    iflag, oflag, cflag, lflag, line, cc, ispeed, ospeed = get2(fd)
    flag = lambda word, bit: 1 if word & bit else 0
    return ("rate=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d icanon=%d extproc=%d vstart=%02X vstop=%02X"
            % (ospeed, flag(cflag, termios.CSTOPB), flag(cflag, CRTSCTS),
               flag(iflag, termios.IXON), flag(iflag, termios.IXOFF),
               flag(lflag, termios.ICANON), flag(lflag, EXTPROC),
               cc[termios.VSTART], cc[termios.VSTOP]))


class Plain:
    """The tty through the file descriptor, termios as the tty has them."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)

    def fileno(self):
        return self.fd

    def set(self, pairs):
        t = get2(self.fd)
        for key, value in pairs:
            if key == "rate":
                # 0 is the hang-up rate, B0
                t[2] = (t[2] & ~CBAUD) | (BOTHER if int(value) else 0)
                t[6] = t[7] = int(value)
            elif key == "crtscts":
                t[2] = t[2] | CRTSCTS if value == "1" else t[2] & ~CRTSCTS
            elif key in ("icanon", "echo"):
                bit = termios.ICANON if key == "icanon" else termios.ECHO
                t[3] = t[3] | bit if value == "1" else t[3] & ~bit
            else:
                raise ValueError("unknown setting " + key)
        fcntl.ioctl(self.fd, TCSETS2, struct.pack(TERMIOS2, *t))

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def read(self, n, seconds):
        got = b""
        deadline = time.monotonic() + seconds
        while len(got) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            chunk = os.read(self.fd, n - len(got))
            if not chunk:
                raise OSError("end of file: the tty hung up")
            got += chunk
        return got

    def flush(self, which):
        os_which = {"in": termios.TCIFLUSH, "out": termios.TCOFLUSH, "both": termios.TCIOFLUSH}
        termios.tcflush(self.fd, os_which[which])

    def close(self):
        os.close(self.fd)

    def reopen(self):
        os.close(self.fd)
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)


class Serial:
    """The tty through pyserial."""

    def __init__(self, path, options):
        import serial
        kwargs = {key: int(value) for key, value in options}
        self.port = serial.Serial(path, **kwargs)

    def fileno(self):
        return self.port.fileno()

    def set(self, pairs):
        for key, value in pairs:
            setattr(self.port, key, int(value))

    def write(self, data):
        self.port.write(data)

    def read(self, n, seconds):
        self.port.timeout = seconds
        got = b""
        deadline = time.monotonic() + seconds
        while len(got) < n and time.monotonic() < deadline:
            self.port.timeout = max(0.0, deadline - time.monotonic())
            got += self.port.read(n - len(got))
        return got

    def flush(self, which):
        if which in ("in", "both"):
            self.port.reset_input_buffer()
        if which in ("out", "both"):
            self.port.reset_output_buffer()

    def close(self):
        self.port.close()

    def reopen(self):
        self.port.close()
        self.port.open()


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run(tty, words):
    command, args = words[0], words[1:]
    if command == "view":
        return view(tty.fileno())
    if command == "set":
        tty.set([arg.split("=", 1) for arg in args])
        return "set"
    if command == "write":
        data = pattern(int(args[0]))
        tty.write(data)
        return "wrote %d crc=%08X" % (len(data), zlib.crc32(data))
    if command == "read":
        got = tty.read(int(args[0]), float(args[1]) if len(args) > 1 else 10)
        hex_part = " hex=" + got.hex() if len(got) <= 64 else ""
        return "read %d crc=%08X%s" % (len(got), zlib.crc32(got), hex_part)
    if command == "source":
        n = int(args[0])
        got = tty.read(n, float(args[1]) if len(args) > 1 else 30)
        for i, byte in enumerate(got):
            if byte != i & 0xFF:
                return "source bad at %d: %02X" % (i, byte)
        return "source ok" if len(got) == n else "source short: %d" % len(got)
    if command == "echo":
        data = pattern(int(args[0]))
        failure = []

        def writer():
            try:
                tty.write(data)
            except Exception as error:  # reported below
                failure.append(error)

        thread = threading.Thread(target=writer)
        thread.start()
        got = tty.read(len(data), float(args[1]) if len(args) > 1 else 60)
        thread.join()
        if failure:
            raise failure[0]
        if got == data:
            return "echo ok"
        same = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), len(data)))
        return "echo bad: %d of %d bytes, first difference at %d" % (len(got), len(data), same)
    if command == "line":
        seconds = float(args[0]) if args else 10
        if not select.select([tty.fileno()], [], [], seconds)[0]:
            return "line none"
        return "line " + repr(os.read(tty.fileno(), 4096))
    if command == "quiet":
        readable = select.select([tty.fileno()], [], [], float(args[0]))[0]
        return "readable" if readable else "quiet"
    if command == "flush":
        tty.flush(args[0])
        return "flushed"
    if command == "close":
        tty.close()
        return "closed"
    if command == "reopen":
        tty.reopen()
        return "reopened"
    raise ValueError("unknown command " + command)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    try:
        if kind == "serial":
            tty = Serial(path, [arg.split("=", 1) for arg in sys.argv[3:]])
        else:
            tty = Plain(path)
    except Exception as error:
        answer("error %s: %s" % (type(error).__name__, error))
        return 1
    answer("open")
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            answer(run(tty, words))
        except Exception as error:
            answer("error %s: %s" % (type(error).__name__, error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
