"""Starting what the bench measures: devsim as the device server, vsplinkd with ports mapped to it
by ombmap, socat bridging a pty to TCP, and the bare relay. Everything lives in one work folder and
listens on 127.0.0.1 only."""

import os
import subprocess
import time

from processes import wait_for

LOOPBACK = "127.0.0.1"


class Rig:
    def __init__(self, bin_dir, work, children):
        self.bin_dir = bin_dir
        self.work = work
        self.children = children
        self.root = os.path.join(work, "root")
        self.dev = os.path.join(work, "dev")
        self.run = os.path.join(work, "run")
        for folder in (self.root, self.dev, self.run):
            os.makedirs(folder, exist_ok=True)
        # vsplinkd, ombmap and trpnpupg find the root and the control socket here.
        self.env = dict(os.environ, VSPLINK_ROOT=self.root,
                        VSPLINK_SOCKET=os.path.join(self.run, "vsplinkd.sock"))

    def program(self, name):
        return os.path.join(self.bin_dir, name)

    def log_path(self, name):
        return os.path.join(self.work, name)

    def start_devsim(self, ports, modes=()):
        """Starts devsim with `ports` serial ports (echo unless `modes` says otherwise); returns
        (process, control socket path, {port: data TCP port}, {port: command TCP port})."""
        control = os.path.join(self.run, "devsim.sock")
        argv = [self.program("devsim"), "--listen", LOOPBACK, "--ports", str(ports),
                "--data-base", "0", "--command-base", "0", "--control", control,
                "--log", self.log_path("devsim.log"), "--quiet"]
        for mode in modes:
            argv += ["--mode", mode]
        out = open(self.log_path("devsim.out"), "w")
        err = open(self.log_path("devsim.err"), "w")
        proc = self.children.start("devsim", argv, stdout=out, stderr=err)
        wait_for(lambda: _has_line(self.log_path("devsim.out"), "ready") or proc.poll() is not None,
                 20, "devsim to be ready")
        self.children.check_running(proc)
        data, command = {}, {}
        with open(self.log_path("devsim.out")) as lines:
            for line in lines:
                words = line.split()
                # port N data ADDR:PORT command ADDR:PORT mode MODE
                if len(words) >= 6 and words[0] == "port":
                    data[int(words[1])] = int(words[3].rsplit(":", 1)[1])
                    command[int(words[1])] = int(words[5].rsplit(":", 1)[1])
        return proc, control, data, command

    def start_vsplinkd(self, mapping):
        """Starts vsplinkd and maps COM numbers to devsim ports with one `ombmap import FILE
        apply`. mapping: [(com, data TCP port, command TCP port)]. Returns the process once every
        <dev>/COMn exists."""
        proc = self.children.start(
            "vsplinkd", [self.program("vsplinkd"), "--root", self.root, "--dev-dir", self.dev],
            env=self.env, stdout=open(self.log_path("vsplinkd.out"), "w"),
            stderr=open(self.log_path("vsplinkd.err"), "w"))
        map_file = os.path.join(self.work, "map.ini")
        with open(map_file, "w") as ini:
            ini.write(f"[Parameters]\nTotal_Ports={len(mapping)}\n")
            for number, (com, data, command) in enumerate(mapping, 1):
                ini.write(f"[Port{number}]\nIP={LOOPBACK}\nDataPort={data}\n"
                          f"CommandPort={command}\nCOMNO={com}\n")
        # vsplinkd takes a moment before it accepts devices: apply until ombmap succeeds.
        deadline = time.monotonic() + 30
        while True:
            self.children.check_running(proc)
            result = subprocess.run([self.program("ombmap"), "import", map_file, "apply"],
                                    env=self.env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True)
            with open(self.log_path("ombmap.out"), "a") as log:
                log.write(result.stdout + result.stderr)
            if result.returncode == 0:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("ombmap import apply kept failing:\n" + result.stderr)
            time.sleep(0.2)
        links = [self.tty(com) for com, _, _ in mapping]
        try:
            wait_for(lambda: all(os.path.exists(link) for link in links) or proc.poll() is not None,
                     30 + len(links) / 10, f"{len(links)} tty links in {self.dev}")
        except RuntimeError:
            missing = [os.path.basename(link) for link in links if not os.path.exists(link)]
            raise RuntimeError(f"vsplinkd did not bring up {len(missing)} of {len(links)} ports: "
                               + " ".join(missing[:20])) from None
        self.children.check_running(proc)
        return proc

    def tty(self, com):
        return os.path.join(self.dev, f"COM{com}")

    def start_socat(self, data_port, name="socat-tty"):
        """socat bridging a pty (raw, no echo) to a devsim data channel; returns (process, link)."""
        link = os.path.join(self.run, name)
        proc = self.children.start(
            "socat", ["socat", f"PTY,link={link},raw,echo=0", f"TCP:{LOOPBACK}:{data_port}"],
            stdout=subprocess.DEVNULL, stderr=open(self.log_path("socat.err"), "a"))
        wait_for(lambda: os.path.exists(link) or proc.poll() is not None, 10, "socat's pty")
        self.children.check_running(proc)
        return proc, link

    def start_relay(self, data_port):
        """The bare pty-to-TCP relay on a devsim data channel; returns (process, link)."""
        link = os.path.join(self.run, "relay-tty")
        proc = self.children.start(
            "relay", [self.program("tty_bench_relay"), link, str(data_port)],
            stdout=open(self.log_path("relay.out"), "w"),
            stderr=open(self.log_path("relay.err"), "w"))
        wait_for(lambda: _has_line(self.log_path("relay.out"), "ready") or proc.poll() is not None,
                 10, "the relay")
        self.children.check_running(proc)
        return proc, link

    def vsplinkd_diagnostics(self, lines=30):
        """The tails of vsplinkd's event log and stderr, for a report of what went wrong."""
        text = []
        for path in (os.path.join(self.root, "log", "events.log"), self.log_path("vsplinkd.err")):
            text.append(f"--- {path} (last {lines} lines)")
            try:
                with open(path, errors="replace") as log:
                    text += log.read().splitlines()[-lines:]
            except OSError as error:
                text.append(f"(cannot read: {error.strerror})")
        return "\n".join(text)


def _has_line(path, wanted):
    try:
        with open(path) as lines:
            return any(line.strip() == wanted for line in lines)
    except OSError:
        return False
