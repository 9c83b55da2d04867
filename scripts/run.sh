#!/usr/bin/env bash
# Main job: set-up and build, then run the driver host on an example root in demo/ with one
# installed port device (COM5, device server 127.0.0.1, data port 950, command port 966).
# Serves until Ctrl+C; --once stops after showing the started port.
set -euo pipefail
cd "$(dirname "$0")/.."
once=0
[ "${1:-}" = "--once" ] && once=1

bash scripts/setup.sh
bin=$PWD/build/bin
root=$PWD/demo/root
dev=$PWD/demo/dev
mkdir -p "$root" "$dev"
export VSPLINK_ROOT=$root

instance='HKLM\SYSTEM\CurrentControlSet\Enum\Root\PORTS\0000'
"$bin/vspreg" add "$instance" /v HardwareID /t REG_MULTI_SZ /d 'VSPLINKPort000' /f >/dev/null
"$bin/vspreg" add "$instance" /v Service /t REG_SZ /d vsplink /f >/dev/null
for value in IPAddress=0x7F000001 COMNO=5 DataPort=950 CommandPort=966; do
  "$bin/vspreg" add "$instance\\Device Parameters" /v "${value%%=*}" /t REG_DWORD \
    /d "${value#*=}" /f >/dev/null
done

"$bin/vsplinkd" --root "$root" --dev-dir "$dev" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' INT TERM

for _ in $(seq 100); do
  "$bin/vspreg" query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | grep -q COM5 && break
  sleep 0.1
done
echo "== device map"
"$bin/vspreg" query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'

if [ "$once" = 1 ]; then
  kill -TERM "$pid"
else
  echo "== vsplinkd runs (pid $pid); Ctrl+C stops it"
fi
status=0
wait "$pid" || status=$?
# A Ctrl+C interrupts the first wait; wait again for the host's own exit status.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
echo "== event log ($root/log/events.log)"
cat "$root/log/events.log" 2>/dev/null || echo "(empty)"
exit "$status"
