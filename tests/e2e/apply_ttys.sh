#!/usr/bin/env bash
# The manager installs and removes real ports: `ombmap import FILE apply` (through trpnpupg and a
# running vsplinkd) makes COM5 and COM6 appear as ttys that carry data to devsim; removing them
# and applying again removes the ttys and frees the COM numbers in the device map.
# Usage: apply_ttys.sh BIN_DIR
set -euo pipefail
bin=$1
source "$(dirname "$0")/common.sh"

start_devsim 2
start_vsplinkd
apply_map 5 6

for com in COM5 COM6; do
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
