#!/usr/bin/env bash
# The Debian packages as an administrator meets them: built from the plain build tree (build/,
# no second compile), linted, installed with apt-get, the installed vsplinkd started as its
# unit's ExecStart starts it (with the environment file) against devsim from the build tree, a
# port mapped with the installed ombmap (no --root) and opened by a throwaway member of the
# dialout group, then stopped and purged, and nothing left behind (checked). It touches /dev
# only through the one link it maps, /dev/COM250. Needs root (or sudo); refuses to run where
# vsplink is installed or its folders exist. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=PATH bash "$0" "$@"
fi

src=$PWD
build=$src/build
com=COM250
user=vsplink-ci-$$
packages=(vsplink vsplink-windows vsplink-converter)
# What the packages may leave anywhere: compared before and after.
leftovers() {
  find /etc /usr /lib /var/lib /run -xdev \( -path /var/lib/dpkg/info -prune \) -o \
    \( -iname '*vsplink*' -o -name 'ombmap*' -o -name 'ombconv*' -o -name 'ombtestbed*' \
    -o -name 'vspctl*' -o -name 'vspreg*' -o -name 'vsprun*' -o -name 'trpnpupg*' \
    -o -name 'devsim*' -o -name 'libvsptty*' \) -print 2>/dev/null | sort
}
fail() {
  echo "package-test: $*" >&2
  exit 1
}
# Polls a condition for up to 20 s.
eventually() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    fail "$p is installed here: this test installs and purges it, so it will not run"
  fi
done
for path in /var/lib/vsplink /run/vsplink "/dev/$com"; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path exists: left alone, test not run"; fi
done
getent group dialout >/dev/null || fail "no dialout group"
before=$(leftovers)

work=$(mktemp -d /tmp/vsplink-package-test.XXXXXX)
pids=()
installed=0
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
  fi
  # The link is removed by vsplinkd; a killed one leaves it pointing at its pty.
  if [ -L "/dev/$com" ] && [[ $(readlink "/dev/$com") == /dev/pts/* ]]; then rm -f "/dev/$com"; fi
  rm -rf /run/vsplink
  userdel "$user" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== man pages: lint (mandoc) and render (man -l) without a warning"
for page in docs/man/*.[1-8]; do
  mandoc -T lint -W warning "$page" || fail "mandoc finds faults in $page"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
done

echo "== packages from build/ (cpack)"
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  >/dev/null
cmake --build "$build" --target vsp_installed >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=()
for p in "${packages[@]}"; do
  deb=$(ls "$build/packages/${p}_"*.deb)
  debs+=("$deb")
  echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "== lintian"
lintian_status=0
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$work/lintian.out" 2>&1 ||
  lintian_status=$?
grep -v 'running with root privileges is not recommended' "$work/lintian.out" || true
[ "$lintian_status" -eq 0 ] || fail "lintian finds errors or warnings"

echo "== apt-get install ./*.deb"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }
[ -d /var/lib/vsplink ] || fail "the state folder /var/lib/vsplink was not made"
[ "$(readlink -f /usr/bin/ombmap)" = /usr/lib/vsplink/ombmap-window ] ||
  fail "/usr/bin/ombmap is not the window's ombmap: $(readlink -f /usr/bin/ombmap)"
for program in /usr/sbin/vsplinkd /usr/bin/ombmap /usr/bin/vspctl /usr/bin/vspreg \
  /usr/bin/vsprun /usr/bin/ombconv /usr/bin/ombtestbed /usr/lib/vsplink/trpnpupg \
  /usr/lib/vsplink/devsim /usr/lib/vsplink/ombmap; do
  "$program" --version | grep -qx "$(basename "$program") [0-9.]*" || fail "$program --version"
done
for page in vsplinkd ombmap vspctl vspreg vsprun trpnpupg devsim ombconv ombtestbed \
  vsplink-mapping; do
  man -w "$page" >/dev/null || fail "no installed man page for $page"
done
# Nothing is enabled or started unasked.
[ ! -e /etc/systemd/system/multi-user.target.wants/vsplinkd.service ] ||
  fail "installing enabled vsplinkd.service"
for exe in /proc/[0-9]*/exe; do
  [ "$(readlink "$exe" 2>/dev/null)" != /usr/sbin/vsplinkd ] || fail "installing started vsplinkd"
done

echo "== systemd-analyze verify vsplinkd.service"
unit=/lib/systemd/system/vsplinkd.service
verify=$(systemd-analyze verify "$unit" 2>&1) || { echo "$verify"; fail "the unit does not verify"; }
[ -z "$verify" ] || { echo "$verify"; fail "systemd-analyze verify warns"; }

echo "== bash completion"
completes() {  # completes "WORDS..." "EXPECTED": the candidates for the last word
  local line=$1 expected=$2
  got=$(bash -c 'source /usr/share/bash-completion/bash_completion
    line=$1; COMP_LINE=$line; COMP_POINT=${#line}; read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _completion_loader "${COMP_WORDS[0]}"
    $(complete -p "${COMP_WORDS[0]}" | sed "s/.*-F \([^ ]*\) .*/\1/") "${COMP_WORDS[0]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$line")
  [ "$got" = "$expected " ] || fail "completion of '$line': '$got', not '$expected'"
}
completes "ombmap im" "import"
completes "ombmap --windows-generation n" "nt4 nt5 nt6"
completes "vspctl COM5 dtr " "off on"
completes "vspctl COM5 wait cts,d" "cts,dcd cts,dsr"
completes "vspctl ports " "--json"
completes "vspreg query HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\E" \
  "HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\Enum\\\\Root\\\\PORTS"

echo "== devsim (echo) from the build tree, on loopback"
"$build/bin/devsim" --data-base 0 --command-base 0 --control "$work/devsim.sock" \
  >"$work/devsim.out" 2>"$work/devsim.err" &
pids+=($!)
eventually grep -q '^ready' "$work/devsim.out" || fail "devsim did not start"
data=$(awk '$1=="port" && $2==1 {split($4, a, ":"); print a[2]}' "$work/devsim.out")
command=$(awk '$1=="port" && $2==1 {split($6, a, ":"); print a[2]}' "$work/devsim.out")

echo "== the installed vsplinkd, started as ExecStart starts it"
# What systemd gives the service: its runtime folder, the unit's Environment= lines, then the
# environment file, and the notification socket.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ -f "$env_file" ] || fail "no environment file $env_file"
install -d -m 0755 /run/vsplink
/usr/bin/python3 - "$work/notify" >"$work/notify.out" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(60)
while True:
    message = s.recv(4096).decode()
    print(message.replace("\n", " "), flush=True)
    if "STOPPING=1" in message:
        break
PY
pids+=($!)
eventually test -S "$work/notify" || fail "no notification socket"
(
  set -a
  while IFS= read -r assignment; do eval "$assignment"; done \
    < <(sed -n 's/^Environment=//p' "$unit")
  # shellcheck disable=SC1090
  . "$env_file"
  set +a
  export NOTIFY_SOCKET=$work/notify
  eval "exec $exec_start"
) >"$work/vsplinkd.out" 2>"$work/vsplinkd.err" &
vsplinkd=$!
pids+=("$vsplinkd")
eventually grep -q 'READY=1' "$work/notify.out" ||
  { cat "$work/vsplinkd.err"; fail "vsplinkd did not report READY=1"; }
echo "   notified: $(head -1 "$work/notify.out")"

echo "== ombmap import map.ini apply (installed, no --root): $com"
cat >"$work/map.ini" <<MAP
[Parameters]
Total_Ports=1
[Port1]
IP=127.0.0.1
DataPort=$data
CommandPort=$command
COMNO=${com#COM}
MAP
env -u VSPLINK_ROOT -u VSPLINK_SOCKET ombmap import "$work/map.ini" apply
eventually test -L "/dev/$com" || fail "/dev/$com did not appear"
tty=$(readlink "/dev/$com")
echo "   /dev/$com -> $tty: $(stat -c '%U:%G %a' "$tty")"
[ "$(stat -c '%G %a' "$tty")" = "dialout 660" ] || fail "$tty is not dialout 0660"

echo "== $user (in dialout) opens /dev/$com: a line out and its echo back, and 7E1 under vsprun"
useradd --system --no-create-home --shell /usr/sbin/nologin --groups dialout "$user"
as_user() { runuser -u "$user" -- env -u VSPLINK_SOCKET "$@"; }
as_user /usr/bin/python3 - "/dev/$com" <<'PY'
import serial, sys
with serial.Serial(sys.argv[1], 9600, timeout=10) as port:
    port.write(b"through the installed vsplinkd\n")
    echo = port.readline()
    assert echo == b"through the installed vsplinkd\n", echo
    print("   echo:", echo)
PY
as_user vsprun /usr/bin/python3 - "/dev/$com" <<'PY'
import serial, sys, termios
with serial.Serial(sys.argv[1], 9600, bytesize=7, parity="E", timeout=10) as port:
    cflag = termios.tcgetattr(port.fd)[2]
    assert cflag & termios.CSIZE == termios.CS7 and cflag & termios.PARENB, cflag
    print("   vsprun: 7 data bits, even parity")
PY
as_user vspctl ports --json | grep -q "\"port\": \"$com\"" || fail "vspctl ports --json"
as_user vspctl metrics | grep -q "^vsplink_port_received_bytes_total{port=\"$com\"} [1-9]" ||
  fail "vspctl metrics shows no bytes received on $com"

echo "== stop: the port goes, vsplinkd says STOPPING=1"
env -u VSPLINK_ROOT ombmap remove "$com" apply >/dev/null
eventually test ! -L "/dev/$com" || fail "/dev/$com is still there after the removal"
kill -TERM "$vsplinkd"
wait "$vsplinkd" || fail "vsplinkd exited with $?"
eventually grep -q 'STOPPING=1' "$work/notify.out" || fail "vsplinkd did not report STOPPING=1"
userdel "$user"
rm -rf /run/vsplink

echo "== apt-get purge, and nothing left behind"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get purge failed"; }
installed=0
after=$(leftovers)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  fail "the packages left files behind"
fi
[ ! -e /var/lib/dpkg/alternatives/ombmap ] || fail "the ombmap alternative is left"
echo "== packages: built, linted, installed, served $com, purged clean"
