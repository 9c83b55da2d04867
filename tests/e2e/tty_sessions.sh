#!/usr/bin/env bash
# A port's tty across sessions, as a serial port: vsplinkd lists its ttys for every user beside
# its socket; a fresh port opens at the settings the manager records (9600,n,8,1); data bits and
# parity set with `stty` under vsprun stay for the next program; under vsprun an open of a port
# whose server cannot be reached fails with ECONNREFUSED (without vsprun it succeeds and the tty
# hangs up later); the list goes when vsplinkd stops.
# Usage: tty_sessions.sh BIN_DIR
set -euo pipefail
bin=$1
source "$(dirname "$0")/common.sh"

start_devsim 1
start_vsplinkd
host_pid=${pids[-1]}
# COM5 on devsim; COM6 on a loopback port where nothing listens.
closed=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[Parameters]\nTotal_Ports=2\n[Port1]\nIP=127.0.0.1\nDataPort=%s\nCommandPort=%s\nCOMNO=5\n[Port2]\nIP=127.0.0.1\nDataPort=%s\nCommandPort=%s\nCOMNO=6\n' \
  "$(port_of 1 4)" "$(port_of 1 6)" "$closed" "$closed" >"$work/map.ini"
"$bin/ombmap" import "$work/map.ini" apply >/dev/null || fail "ombmap import apply"
for com in 5 6; do eventually test -e "$dev/COM$com" || fail "$dev/COM$com did not appear"; done
devsim() { "$bin/devsim" --control "$work/devsim.sock" "$@"; }
setting() { devsim settings 1 | sed -n "s/^$1=//p"; }

# --- the list of ttys -------------------------------------------------------------------------
ports=$work/run/ports
[ "$(stat -c %a "$ports")" = 644 ] || fail "the list of ttys is not 0644: $(stat -c %a "$ports")"
for com in 5 6; do
  tty=$(readlink "$dev/COM$com")
  want="$((16#$(stat -L -c %t "$tty"))) $((16#$(stat -L -c %T "$tty"))) COM$com $tty"
  grep -qx "$want" "$ports" || fail "no '$want' in the list: $(cat "$ports")"
done

# --- a fresh port opens at its recorded 9600,n,8,1 ---------------------------------------------
/usr/bin/python3 - "$dev/COM5" "$bin/devsim" "$work/devsim.sock" <<'PY' || fail "the first open"
import os, subprocess, sys, time
path, devsim, control = sys.argv[1:4]
fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
for _ in range(200):
    settings = subprocess.run([devsim, "--control", control, "settings", "1"], check=True,
                              capture_output=True, text=True).stdout.split()
    if "baud=9600" in settings and "data-bits=8" in settings and "parity=none" in settings:
        break
    time.sleep(0.1)
else:
    sys.exit("the device has %s" % settings)
os.close(fd)
PY
[ "$(stty -F "$dev/COM5" speed)" = 9600 ] || fail "the tty shows $(stty -F "$dev/COM5" speed)"
echo "a fresh port opened at 9600,n,8,1"

# --- stty cs7 parenb under vsprun lasts beyond the program ---------------------------------------
"$bin/vsprun" stty -F "$dev/COM5" cs7 parenb -parodd 19200 || fail "vsprun stty cs7 parenb"
shown=$("$bin/vsprun" stty -F "$dev/COM5" -a) || fail "vsprun stty -a"
echo "$shown" | grep -qw cs7 && echo "$shown" | grep -qw parenb && echo "$shown" | grep -qw 19200 ||
  fail "a second program reads: $shown"
"$bin/vspctl" COM5 line | grep -q '^7E1' || fail "vspctl COM5 line: $("$bin/vspctl" COM5 line)"
devsim clear 1 >/dev/null
/usr/bin/python3 -c 'import os, sys, time; fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY); time.sleep(1)' "$dev/COM5"
[ "$(setting data-bits) $(setting parity) $(setting baud)" = "7 even 19200" ] ||
  fail "the next open gave the device $(setting data-bits) $(setting parity) $(setting baud)"
echo "stty cs7 parenb 19200 under vsprun: kept for the next programs"

# --- an unreachable server ---------------------------------------------------------------------
/usr/bin/python3 - "$dev/COM6" "$bin/vsprun" <<'PY' || fail "opening COM6"
import errno, os, subprocess, sys
path, vsprun = sys.argv[1:3]
opener = "import os, sys\ntry:\n os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n print('opened')\nexcept OSError as e:\n print(e.errno)\n"
under = subprocess.run([vsprun, "/usr/bin/python3", "-c", opener, path], capture_output=True,
                       text=True, timeout=60).stdout.strip()
assert under == str(errno.ECONNREFUSED), "under vsprun the open gave %r" % under
plain = subprocess.run(["/usr/bin/python3", "-c", opener, path], capture_output=True, text=True,
                       timeout=60).stdout.strip()
assert plain == "opened", "without vsprun the open gave %r" % plain
PY
echo "an unreachable server: ECONNREFUSED under vsprun, an open tty without it"

# --- the list goes with the host ---------------------------------------------------------------
kill -TERM "$host_pid"
wait "$host_pid" || true
[ ! -e "$ports" ] || fail "the list of ttys outlived vsplinkd"
echo "e2e: tty sessions: ok"
