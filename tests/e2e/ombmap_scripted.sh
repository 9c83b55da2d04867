#!/usr/bin/env bash
# ombmap driven from a script against the real vsplinkd, trpnpupg and devsim: `add … apply`,
# `set`, `list --json` (read back as JSON), a chained `remove COM5 import b.ini apply`, and an
# apply killed part-way (kill -9) that the same command, run again, completes: every port of
# the file mapped once, none twice.
# Usage: ombmap_scripted.sh BIN_DIR
set -euo pipefail
bin=$1
source "$(dirname "$0")/common.sh"

start_devsim 6
start_vsplinkd

# Checks `ombmap list --json` with a python expression over `ports` (the list of objects).
check_list() {
  "$bin/ombmap" list --json >"$work/list.json" || fail "ombmap list --json"
  /usr/bin/python3 - "$work/list.json" "$1" <<'PY' || fail "list --json: $1 (got $(cat "$work/list.json"))"
import json, sys
ports = json.load(open(sys.argv[1]))["ports"]
assert eval(sys.argv[2]), ports
PY
}

# Port sections mapping devsim's ports to COM numbers: "N:COM N:COM …".
write_map() {
  local file=$1 n=0 pair
  shift
  {
    echo "[Parameters]"
    echo "Total_Ports=$#"
    for pair in "$@"; do
      n=$((n + 1))
      printf '[Port%d]\nIP=127.0.0.1\nDataPort=%s\nCommandPort=%s\nCOMNO=%s\n' \
        "$n" "$(port_of "${pair%%:*}" 4)" "$(port_of "${pair%%:*}" 6)" "${pair##*:}"
    done
  } >"$file"
}

# Counts of port devices in the hive and of COM numbers in the device map.
count_devices() {
  "$bin/vspreg" query 'HKLM\System\CurrentControlSet\Enum\Root\PORTS' 2>/dev/null |
    grep -ci 'Enum\\Root\\PORTS\\' || true
}
count_device_map() {
  "$bin/vspreg" query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | grep -c 'REG_SZ *COM' || true
}

# add and set, applied.
"$bin/ombmap" add 127.0.0.1 "$(port_of 1 4)" "$(port_of 1 6)" COM5 FIFO=1 apply >"$work/add.out" ||
  fail "ombmap add apply: $(cat "$work/add.out")"
grep -q ' -> COM5: added' "$work/add.out" || fail "add did not say what it did: $(cat "$work/add.out")"
eventually test -e "$dev/COM5" || fail "$dev/COM5 did not appear"
"$bin/ombmap" set COM5 NetworkTimeout=8000 Reconnection=0 apply >/dev/null || fail "ombmap set apply"
check_list "len(ports) == 1 and ports[0]['COMNO'] == 5 and ports[0]['FIFO'] == 1 and \
ports[0]['NetworkTimeout'] == 8000 and ports[0]['Reconnection'] == 0 and \
ports[0]['state'] == 'mapped' and ports[0]['HardwareID'].startswith('VSPLINKPort')"
"$bin/vspreg" query 'HKLM\System\CurrentControlSet\Enum\Root\PORTS' /s | grep -q 'NetTimeOut.*0x1f40' ||
  fail "the device does not hold NetTimeOut 8000"

# One run: COM5 goes, b.ini maps devsim's ports 2 and 3 to COM5 and COM6.
write_map "$work/b.ini" 2:5 3:6
"$bin/ombmap" remove COM5 import "$work/b.ini" apply >"$work/chain.out" 2>&1 ||
  fail "remove COM5 import b.ini apply: $(cat "$work/chain.out")"
check_list "sorted((p['COMNO'], p['DataPort']) for p in ports) == \
[(5, $(port_of 2 4)), (6, $(port_of 3 4))]"
eventually test -e "$dev/COM6" || fail "$dev/COM6 did not appear"
test "$(count_devices)" = 2 || fail "$(count_devices) port devices after the chained run, not 2"

# Importing the same file again changes nothing and says so.
"$bin/ombmap" import "$work/b.ini" apply >"$work/again.out" || fail "importing b.ini again"
grep -q '0 imported, 2 already mapped' "$work/again.out" || fail "$(cat "$work/again.out")"

# An apply of six ports killed after two of them; the same command again completes it.
"$bin/ombmap" remove COM5 COM6 apply >/dev/null || fail "ombmap remove apply"
write_map "$work/six.ini" 1:11 2:12 3:13 4:14 5:15 6:16
"$bin/ombmap" import "$work/six.ini" apply >"$work/killed.out" 2>&1 &
victim=$!
eventually test -e "$dev/COM12" || fail "the first ports of six.ini did not appear"
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
# A setup program started by the killed run finishes on its own (it leads its own process group).
eventually sh -c "! pgrep -f '^$bin/trpnpupg ' >/dev/null" || fail "trpnpupg did not end"
echo "killed with $(ls "$dev" | grep -c '^COM') of 6 ttys up"
"$bin/ombmap" import "$work/six.ini" apply >"$work/rerun.out" 2>&1 ||
  fail "the second run did not complete the apply: $(cat "$work/rerun.out")"
for com in 11 12 13 14 15 16; do
  eventually test -e "$dev/COM$com" || fail "$dev/COM$com did not appear after the second run"
done
check_list "sorted(p['COMNO'] for p in ports) == [11, 12, 13, 14, 15, 16] and \
len(set(p['DataPort'] for p in ports)) == 6 and all(p['state'] == 'mapped' for p in ports)"
test "$(count_devices)" = 6 || fail "$(count_devices) port devices, not 6: $("$bin/vspreg" query 'HKLM\System\CurrentControlSet\Enum\Root\PORTS' /s)"
eventually test "$(count_device_map)" = 6 || fail "$(count_device_map) COM numbers in the device map, not 6"

/usr/bin/python3 - "$dev"/COM1[1-6] <<'PY' || fail "no round trip through the ttys"
import serial, sys
for path in sys.argv[1:]:
    with serial.Serial(path, 9600, timeout=10) as port:
        line = ("through " + path + "\n").encode()
        port.write(line)
        assert port.read(len(line)) == line, path
PY
echo "ok"
