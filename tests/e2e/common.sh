# Set-up shared by the end-to-end scripts, sourced with `bin` set to the folder of the programs:
# a work folder (`work`, with `root` and `dev`) removed at exit together with every program
# started here, and the steps that bring up devsim, vsplinkd and a port map applied by ombmap.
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

# Says what failed, with what devsim's first port received and what vsplinkd said, and ends.
fail() {
  echo "FAIL: $*" >&2
  if [ -S "$work/devsim.sock" ]; then
    echo "--- devsim's frames:" >&2
    "$bin/devsim" --control "$work/devsim.sock" log 1 >&2 || true
  fi
  if [ -s "$work/vsplinkd.err" ]; then
    echo "--- vsplinkd:" >&2
    cat "$work/vsplinkd.err" >&2
  fi
  exit 1
}

# Runs the command given until it succeeds, for up to 20 s.
eventually() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

# devsim with `$1` serial ports on ports of the system's choosing, and its control socket.
start_devsim() {
  "$bin/devsim" --ports "$1" --data-base 0 --command-base 0 --control "$work/devsim.sock" \
    >"$work/devsim.out" 2>"$work/devsim.err" &
  pids+=($!)
  eventually grep -q '^ready' "$work/devsim.out" || fail "devsim did not start"
}

# The TCP port of devsim's serial port `$1`: field 4 is its data channel, field 6 its command one.
port_of() {
  awk -v n="$1" -v f="$2" '$1=="port" && $2==n {split($f, a, ":"); print a[2]}' "$work/devsim.out"
}

start_vsplinkd() {
  "$bin/vsplinkd" --root "$root" --dev-dir "$dev" 2>"$work/vsplinkd.err" &
  pids+=($!)
  eventually test -S "$VSPLINK_SOCKET" || fail "vsplinkd did not start"
}

# Maps devsim's ports 1, 2, … to the COM numbers given, applies the map with ombmap and waits
# for the ttys.
apply_map() {
  {
    echo "[Parameters]"
    echo "Total_Ports=$#"
    local n=0 com
    for com in "$@"; do
      n=$((n + 1))
      printf '[Port%d]\nIP=127.0.0.1\nDataPort=%s\nCommandPort=%s\nCOMNO=%s\n' \
        "$n" "$(port_of "$n" 4)" "$(port_of "$n" 6)" "$com"
    done
  } >"$work/map.ini"
  "$bin/ombmap" import "$work/map.ini" apply >/dev/null || fail "ombmap import apply"
  for com in "$@"; do
    eventually test -e "$dev/COM$com" || fail "$dev/COM$com did not appear"
  done
}
