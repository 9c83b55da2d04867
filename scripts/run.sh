#!/usr/bin/env bash
# Main job: set-up and build, then a round trip through a virtual COM port. devsim (echo) plays
# the device server on loopback; ombmap maps COM5 to it and applies the mapping (trpnpupg asks
# the running vsplinkd to start the port); vsplinkd shows COM5 as a tty in demo/dev; python3's
# serial module opens it at 9600 8N1, writes a line and reads the echo; devsim's log shows what
# its command channel received. Then serves until Ctrl+C; --once stops after the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
once=0
[ "${1:-}" = "--once" ] && once=1

bash scripts/setup.sh
bin=$PWD/build/bin
demo=$PWD/demo
root=$demo/root
dev=$demo/dev
rm -rf "$demo"
mkdir -p "$root" "$dev"
export VSPLINK_ROOT=$root
# The control socket: in the demo's own runtime folder, so a system-wide vsplinkd is not disturbed.
export VSPLINK_SOCKET=$demo/run/vsplinkd.sock

pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT
trap 'exit 130' INT TERM
# Polls a condition for up to 20 s.
eventually() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

"$bin/devsim" --data-base 0 --command-base 0 --control "$demo/devsim.sock" --log "$demo/devsim.log" \
  >"$demo/devsim.out" 2>/dev/null &
pids+=($!)
eventually grep -q '^ready' "$demo/devsim.out"
data=$(awk '$1=="port" && $2==1 {split($4, a, ":"); print a[2]}' "$demo/devsim.out")
command=$(awk '$1=="port" && $2==1 {split($6, a, ":"); print a[2]}' "$demo/devsim.out")
echo "== devsim (echo) listens on 127.0.0.1: data $data, command $command"

"$bin/vsplinkd" --root "$root" --dev-dir "$dev" &
pids+=($!)
eventually test -S "$VSPLINK_SOCKET"

cat >"$demo/map.ini" <<MAP
[Parameters]
Total_Ports=1
[Port1]
IP=127.0.0.1
DataPort=$data
CommandPort=$command
COMNO=5
MAP
echo "== ombmap import map.ini apply"
"$bin/ombmap" import "$demo/map.ini" apply
eventually test -e "$dev/COM5"
echo "== $dev/COM5 -> $(readlink "$dev/COM5")"

echo "== python3-serial: 9600 8N1, a line out and its echo back"
/usr/bin/python3 - "$dev/COM5" <<'PY'
import serial, sys
with serial.Serial(sys.argv[1], 9600, bytesize=8, parity="N", stopbits=1, timeout=10) as port:
    line = b"Hello through COM5\n"
    port.write(line)
    print("   wrote:    ", line)
    print("   read back:", port.readline())
PY

# The tty's close takes the link down once the device has drained.
eventually sh -c "'$bin/devsim' --control '$demo/devsim.sock' ports | grep -q 'command-peer=none'"
echo "== what devsim's command channel received (open, 9600 8N1, close)"
"$bin/devsim" --control "$demo/devsim.sock" log 1

echo "== vsprun: the same program at 7E1 (a pty alone keeps 8N1) with DTR dropped; vspctl lists the port"
"$bin/vsprun" /usr/bin/python3 - "$dev/COM5" <<'PY'
import serial, sys, termios
with serial.Serial(sys.argv[1], 9600, bytesize=7, parity="E", stopbits=1, timeout=10) as port:
    cflag = termios.tcgetattr(port.fd)[2]
    bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    print("   tcgetattr: %d data bits, parity %s" % (bits, "on" if cflag & termios.PARENB else "off"))
    port.dtr = False
    print("   DTR:", port.dtr, " CTS:", port.cts, " DSR:", port.dsr)
PY
"$bin/vspctl" ports

if [ "$once" = 1 ]; then
  exit 0
fi
echo "== serving COM5 at $dev/COM5 (vsplinkd, devsim); Ctrl+C stops"
wait
