#!/usr/bin/env bash
# The README's Programs table and the programs agree: every program answers --help with exit
# code 0 and names each option the table gives it; each of those options is accepted (given
# before --help, with a value when it takes one); a program the README does not give --root
# refuses it; and the window programs without a display say so in one line with exit code 1.
# Usage: program_options.sh BIN_DIR README
set -euo pipefail
bin=$1
readme=$2
work=$(mktemp -d /tmp/vsp-options-XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$bin" "$readme" "$work" <<'PY'
import os, re, subprocess, sys

bin_dir, readme, work = sys.argv[1:]
# A value for each placeholder the table uses.
values = {"DIR": work, "PATH": os.path.join(work, "socket"), "MS": "100", "N": "1",
          "MODEL,CODE,MAC[,IP]": "A20,1,00:11:22:33:44:55"}
env = dict(os.environ, VSPLINK_ROOT=work, QT_QPA_PLATFORM="offscreen")
for name in ("DISPLAY", "WAYLAND_DISPLAY", "OMBTESTBED_QUIT_AFTER_MS", "OMBMAP_QUIT_AFTER_MS"):
    env.pop(name, None)

def run(args, environment=env):
    try:
        done = subprocess.run(args, env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
    except OSError as e:
        return 127, str(e)
    return done.returncode, done.stdout + done.stderr

rows = {}
in_table = False
for line in open(readme):
    if line.startswith("## Programs"):
        in_table = True
    elif line.startswith("## "):
        in_table = False
    if not in_table or not line.startswith("| `"):
        continue
    cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
    program = cells[0].strip("`")
    options = []
    for code in re.findall(r"`([^`]*)`", cells[-1]):
        m = re.fullmatch(r"(--[a-z-]+)(?: (.+))?", code)
        if m:
            options.append((m.group(1), (m.group(2) or "").replace("\\|", "|")))
    rows[program] = options

failures = []
expected = {"vsplinkd", "trpnpupg", "vsprun", "vspctl", "vspreg", "ombmap", "ombconv",
            "ombtestbed", "devsim"}
if set(rows) != expected:
    failures.append("the table lists %s, not %s" % (sorted(rows), sorted(expected)))

for program, options in sorted(rows.items()):
    path = os.path.join(bin_dir, program)
    code, text = run([path, "--help"])
    if code != 0:
        failures.append("%s --help: exit code %d" % (program, code))
    for option, placeholder in options:
        if option not in text:
            failures.append("%s --help does not name %s" % (program, option))
        args = [path, option]
        if placeholder:
            value = values.get(placeholder, placeholder.split("|")[0])
            args.append(value)
        code, said = run(args + ["--help"])
        if code != 0:
            failures.append("%s refuses %s (exit code %d): %s" % (program, " ".join(args[1:]),
                                                                  code, said.strip()))
    # --root only where the table gives it (ombconv's takes it and ignores it).
    if "--root" not in [o for o, _ in options] and program != "ombconv":
        code, said = run([path, "--root", work, "--help"])
        if code == 0:
            failures.append("%s accepts --root, which the README does not give it" % program)

# The window programs without any display.
bare = {k: v for k, v in env.items() if k != "QT_QPA_PLATFORM"}
for args in (["ombmap", "--root", work], ["ombtestbed"]):
    code, said = run([os.path.join(bin_dir, args[0])] + args[1:], bare)
    lines = said.strip().splitlines()
    if code != 1 or len(lines) != 1 or "no display" not in said:
        failures.append("%s without a display: exit code %d, %r" % (args[0], code, said))

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print("ok: %d programs, %d options" % (len(rows), sum(len(o) for o in rows.values())))
PY
