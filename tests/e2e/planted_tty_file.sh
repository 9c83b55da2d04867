#!/usr/bin/env bash
# A file somebody left where a port's tty link goes: the manager's apply fails (exit status 1)
# with trpnpupg's one-line reason on its error output, the COM number stays out of the device
# map and the file stays as it was.
# Usage: planted_tty_file.sh BIN_DIR
set -euo pipefail
bin=$1
source "$(dirname "$0")/common.sh"

start_vsplinkd
echo "somebody's file" >"$dev/COM7"
printf '[Parameters]\nTotal_Ports=1\n[Port1]\nIP=127.0.0.1\nDataPort=4001\nCommandPort=4002\nCOMNO=7\n' \
  >"$work/map.ini"
if "$bin/ombmap" import "$work/map.ini" apply >"$work/ombmap.out" 2>"$work/ombmap.err"; then
  fail "ombmap applied a port whose tty cannot be made"
fi
reason="vsplinkd: COM7: no tty: $dev/COM7 exists and is not a symbolic link: left alone"
grep -qF "$reason" "$work/ombmap.err" || fail "the reason did not reach ombmap: $(cat "$work/ombmap.err")"
[ "$(cat "$dev/COM7")" = "somebody's file" ] || fail "the planted file changed"
if "$bin/vspreg" query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | grep -q COM7; then
  fail "COM7 is in the device map"
fi
echo "ok"
