#!/usr/bin/env bash
# An unmodified pyserial program on a port's tty, with and without vsprun: under vsprun its 7E1
# reaches the device server as line-control byte 0x0A and tcgetattr shows CS7|PARENB, DTR off is
# opcode 18 with DTR 0, a break is 33 then 34, and a status report that raises CTS shows in
# pyserial's CTS and wakes a TIOCMIWAIT waiter; vspctl reads the same port. Without vsprun the
# program still gets its data, rate, stop bits and flow control.
# Usage: serial_under_vsprun.sh BIN_DIR
set -euo pipefail
bin=$1
source "$(dirname "$0")/common.sh"

start_devsim 1
start_vsplinkd
apply_map 5

# The frames devsim received on its command channel, one per line ("10 02 0C 0A | ...").
frames() { "$bin/devsim" --control "$work/devsim.sock" log 1 | cut -d'|' -f1 | sed 's/ *$//'; }

# --- under vsprun -----------------------------------------------------------------------------
"$bin/devsim" --control "$work/devsim.sock" clear 1 >/dev/null
"$bin/vsprun" /usr/bin/python3 - "$dev/COM5" "$bin/devsim" "$work/devsim.sock" <<'PY' ||
import fcntl, serial, struct, subprocess, sys, termios, threading, time
path, devsim, control = sys.argv[1:4]
with serial.Serial(path, 9600, bytesize=7, parity="E", stopbits=1, timeout=5) as port:
    cflag = termios.tcgetattr(port.fd)[2]
    assert cflag & termios.CSIZE == termios.CS7, "tcgetattr does not show 7 data bits: %o" % cflag
    assert cflag & termios.PARENB and not cflag & termios.PARODD, "tcgetattr does not show even parity"
    port.write(b"7E1 data\n")
    port.flush()  # tcdrain: until the device server has it all
    assert port.readline() == b"7E1 data\n", "no echo"
    port.dtr = False
    port.send_break(0.25)
    assert not port.cts, "CTS is on before the report"
    woke = []
    def wait():
        fcntl.ioctl(port.fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)
        woke.append(time.monotonic())
    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    time.sleep(0.5)
    assert not woke, "TIOCMIWAIT returned before CTS changed"
    subprocess.run([devsim, "--control", control, "status", "1", "cts=1"], check=True,
                   stdout=subprocess.DEVNULL)
    waiter.join(10)
    assert woke, "TIOCMIWAIT did not return when CTS rose"
    assert port.cts, "pyserial does not see CTS"
    assert port.out_waiting == 0
print("vsprun: 7E1, DTR, break, CTS and TIOCMIWAIT as a serial port")
PY
  fail "the program under vsprun"

eventually sh -c "'$bin/devsim' --control '$work/devsim.sock' ports | grep -q 'command-peer=none'"
log=$(frames)
echo "$log" | grep -Eq '^10 02 [0-9A-F]{2} 0A$' || fail "no line control 0x0A (7E1) in: $log"
echo "$log" | grep -q '^12 02 00 ' || fail "no DTR-off command (18 with DTR 0) in: $log"
echo "$log" | grep -A1 '^21' | grep -q '^22' || fail "no break on (33) followed by off (34) in: $log"

# --- vspctl on the same port, which nobody holds now ------------------------------------------
"$bin/vspctl" ports | grep -q 'COM5' || fail "vspctl ports does not list COM5"
"$bin/vspctl" COM5 line | grep -q '^7E1' || fail "the port did not keep its 7E1 after the close: $("$bin/vspctl" COM5 line)"
"$bin/devsim" --control "$work/devsim.sock" clear 1 >/dev/null
"$bin/vspctl" COM5 rts off >/dev/null || fail "vspctl COM5 rts off"
frames | grep -q '^12 02 ' || fail "vspctl's RTS change did not reach the device"

# --- who may: the tty's owner, group and mode decide (root: dialout, 0660) ----------------------
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && getent group dialout >/dev/null; then
  chmod 755 "$work"
  dialout=$(getent group dialout | cut -d: -f3)
  as_nobody() { setpriv --reuid=65534 --regid=65534 "$@"; }
  out=$(as_nobody --clear-groups "$bin/vspctl" COM5 modem 2>&1) && fail "a stranger used COM5: $out"
  echo "$out" | grep -q "permission denied" || fail "a stranger was told: $out"
  as_nobody --clear-groups "$bin/vspctl" ports | grep -q "no ports" || fail "a stranger sees COM5 listed"
  as_nobody --groups="$dialout" "$bin/vspctl" COM5 modem >/dev/null || fail "a dialout member could not use COM5"
  echo "permissions: strangers refused, dialout served"
fi

# --- without vsprun ---------------------------------------------------------------------------
"$bin/devsim" --control "$work/devsim.sock" clear 1 >/dev/null
/usr/bin/python3 - "$dev/COM5" <<'PY' || fail "the program without vsprun"
import serial, sys
with serial.Serial(sys.argv[1], 19200, bytesize=7, parity="E", stopbits=2, rtscts=True, timeout=5) as port:
    port.write(b"plain pty\n")
    assert port.readline() == b"plain pty\n", "no echo"
print("plain: data, 19200, two stop bits, RTS/CTS")
PY
eventually sh -c "'$bin/devsim' --control '$work/devsim.sock' ports | grep -q 'command-peer=none'"
log=$(frames)
# 19200 with two stop bits; data bits and parity are what the port kept from the program under
# vsprun (a pty carries none): 0x0E = 7E2.
echo "$log" | grep -Eq '^10 02 [0-9A-F]{2} 0E$' || fail "no 7E2 line control in: $log"
echo "$log" | grep -q '^11 ' || fail "no flow-control command (17) in: $log"
echo "e2e: serial requests under vsprun and without it: ok"
