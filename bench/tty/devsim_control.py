"""A client of devsim's control socket: one command line out, answer lines up to "ok"."""

import socket


class DevsimControl:
    def __init__(self, path):
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(10)
        self._socket.connect(path)
        self._pending = b""

    def close(self):
        self._socket.close()

    def command(self, line):
        """Sends one command; returns its answer lines, raises RuntimeError on "error: ..."."""
        self._socket.sendall(line.encode() + b"\n")
        lines = []
        while True:
            while b"\n" not in self._pending:
                chunk = self._socket.recv(65536)
                if not chunk:
                    raise RuntimeError(f"devsim closed its control socket during '{line}'")
                self._pending += chunk
            text, self._pending = self._pending.split(b"\n", 1)
            text = text.decode(errors="replace")
            if text == "ok":
                return lines
            if text.startswith("error:"):
                raise RuntimeError(f"devsim: '{line}': {text}")
            lines.append(text)

    def data_counters(self, port, reset=False):
        """The data counters of a serial port as a dict (received, sent, crc32, ...)."""
        answer = self.command(f"data {port}" + (" reset" if reset else ""))
        fields = dict(word.split("=", 1) for word in answer[0].split())
        return {
            "mode": fields["mode"],
            "received": int(fields["received"]),
            "sent": int(fields["sent"]),
            "crc32": int(fields["crc32"], 16),
            "connected": fields["connected"] == "1",
        }
