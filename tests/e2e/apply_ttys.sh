#!/usr/bin/env bash
# The manager installs and removes real ports: `ombmap import FILE apply` (through trpnpupg and a
# running vsplinkd) makes COM5 and COM6 appear as ttys that carry data to devsim; removing them
# and applying again removes the ttys and frees the COM numbers in the device map.
# Usage: apply_ttys.sh BIN_DIR
set -euo pipefail
bin=$1
work=$(mktemp -d /tmp/vsp-e2e-XXXXXX)
root=$work/root
dev=$work/dev
mkdir -p "$root" "$dev"
export VSPLINK_ROOT=$root
export VSPLINK_SOCKET=$work/run/vsplinkd.sock
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Polls `condition` (a command) for up to 20 s.
eventually() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

"$bin/devsim" --ports 2 --data-base 0 --command-base 0 --control "$work/devsim.sock" \
  >"$work/devsim.out" 2>"$work/devsim.err" &
pids+=($!)
eventually grep -q '^ready' "$work/devsim.out" || fail "devsim did not start"
port_of() { awk -v n="$1" -v f="$2" '$1=="port" && $2==n {split($f, a, ":"); print a[2]}' "$work/devsim.out"; }

"$bin/vsplinkd" --root "$root" --dev-dir "$dev" 2>"$work/vsplinkd.err" &
pids+=($!)
eventually test -S "$VSPLINK_SOCKET" || fail "vsplinkd did not start: $(cat "$work/vsplinkd.err")"

cat >"$work/map.ini" <<MAP
[Parameters]
Total_Ports=2
[Port1]
IP=127.0.0.1
DataPort=$(port_of 1 4)
CommandPort=$(port_of 1 6)
COMNO=5
[Port2]
IP=127.0.0.1
DataPort=$(port_of 2 4)
CommandPort=$(port_of 2 6)
COMNO=6
MAP
"$bin/ombmap" import "$work/map.ini" apply || fail "ombmap import apply"

for com in COM5 COM6; do
  eventually test -e "$dev/$com" || fail "$dev/$com did not appear"
  "$bin/vspreg" query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' | grep -q "$com" ||
    fail "$com is not in the device map"
done

/usr/bin/python3 - "$dev/COM5" "$dev/COM6" <<'PY' || fail "no round trip through the ttys"
import serial, sys
for path in sys.argv[1:]:
    with serial.Serial(path, 9600, timeout=10) as port:
        line = ("through " + path + "\n").encode()
        port.write(line)
        back = port.read(len(line))
        assert back == line, (path, back)
PY

"$bin/ombmap" remove COM5 COM6 apply || fail "ombmap remove apply"
for com in COM5 COM6; do
  eventually test ! -e "$dev/$com" || fail "$dev/$com is still there"
done
if "$bin/vspreg" query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | grep -q 'REG_SZ *COM[0-9]'; then
  fail "the device map still holds a COM number"
fi
echo "ok"
