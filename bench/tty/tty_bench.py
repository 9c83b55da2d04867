#!/usr/bin/python3
"""tty bridges side by side on loopback: vsplinkd, socat and a bare pty-to-TCP relay.

Each subject offers a tty to the bench; devsim (one serial port per subject) is the far end on
127.0.0.1. For each subject the bench measures throughput tty -> device server and device server ->
tty (every byte counted and checked), the echo round trip with 1 and 64 bytes, and the CPU seconds
per MiB of the bridging process, in rounds where the subjects take turns. --scale instead opens
many ports of one vsplinkd (or of as many socat processes, --bridge socat) at once and sends a
paced, checked stream through each (README.md says what every figure means).

    bench/tty/tty_bench.py [--build DIR] [--mib 256] [--round-trips 2000] [--rounds 4] [--json FILE]
    bench/tty/tty_bench.py --scale [--bridge vsplinkd|socat] [--ports 256] [--seconds 60]

DIR holds bin/devsim, bin/vsplinkd, bin/ombmap, bin/trpnpupg and bin/tty_bench_relay (default:
build beside this repository's sources). socat must be on PATH.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devsim_control import DevsimControl  # noqa: E402
from processes import Children  # noqa: E402
from rigs import Rig  # noqa: E402
from scale import run_scale  # noqa: E402
from side_by_side import measure_interleaved  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIB = 1 << 20
# COM numbers run from 1 to 256 here: 256 ports take all of them.
FIRST_SCALE_COM = 1
SIDE_BY_SIDE_COM = 5
SUBJECTS = ("vsplinkd", "socat", "relay")


def log(text):
    print(text, file=sys.stderr, flush=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder with the programs in bin/ (default: %(default)s)")
    parser.add_argument("--json", metavar="FILE", help="also write the raw figures here")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs) at the end")
    side = parser.add_argument_group("side by side")
    side.add_argument("--mib", type=int, default=256, help="MiB moved each way (default 256)")
    side.add_argument("--round-trips", type=int, default=2000,
                      help="echo round trips per size, after a tenth as many for warm-up")
    side.add_argument("--rounds", type=int, default=4,
                      help="rounds the figures are measured in, the subjects taking turns "
                           "(default 4)")
    side.add_argument("--subjects", default=",".join(SUBJECTS),
                      help="comma-separated subset of " + ",".join(SUBJECTS))
    scale = parser.add_argument_group("scale")
    scale.add_argument("--scale", action="store_true", help="the many-port run instead")
    scale.add_argument("--bridge", choices=("vsplinkd", "socat"), default="vsplinkd",
                       help="what bridges the ports: one vsplinkd, or one socat per port")
    scale.add_argument("--ports", type=int, default=256, help="ports at once (1..256, default 256)")
    scale.add_argument("--seconds", type=float, default=60, help="traffic time (default 60)")
    scale.add_argument("--rate", type=int, default=92160,
                       help="bytes/s each way per port (default 92160: 921600 baud, 8N1)")
    scale.add_argument("--tick-ms", type=int, default=20, help="write round period (default 20)")
    args = parser.parse_args()
    args.subjects = [s for s in args.subjects.split(",") if s]
    if any(s not in SUBJECTS for s in args.subjects) or not args.subjects:
        parser.error(f"--subjects takes names among {','.join(SUBJECTS)}")
    if not 1 <= args.ports <= 256:
        parser.error("--ports must be 1..256")
    if args.mib <= 0 or args.round_trips <= 0 or args.seconds <= 0 or args.rate <= 0 \
            or args.tick_ms <= 0 or args.rounds <= 0:
        parser.error("sizes, counts, times and rates must be positive")
    return args


def check_programs(bin_dir, names):
    missing = [n for n in names if not os.access(os.path.join(bin_dir, n), os.X_OK)]
    if missing:
        sys.exit(f"tty_bench: {bin_dir} lacks {', '.join(missing)} (build them, or give --build)")


def raise_file_limit():
    """Lets this script and its children (vsplinkd above all) hold a descriptor per port."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def side_by_side(args, rig):
    wanted = args.subjects
    ports = {name: index + 1 for index, name in enumerate(wanted)}
    devsim, control_path, data, command = rig.start_devsim(len(wanted))
    control = DevsimControl(control_path)
    try:
        subjects = {}
        for name in wanted:
            port = ports[name]
            if name == "vsplinkd":
                proc = rig.start_vsplinkd([(SIDE_BY_SIDE_COM, data[port], command[port])])
                link = rig.tty(SIDE_BY_SIDE_COM)
            elif name == "socat":
                proc, link = rig.start_socat(data[port])
            else:
                proc, link = rig.start_relay(data[port])
            subjects[name] = (proc.pid, link)
        return measure_interleaved(subjects, ports, control, devsim.pid, args, log)
    finally:
        control.close()


def print_side_by_side(results):
    names = list(results)
    rows = [
        ("tty -> device  MiB/s", lambda r: f"{r['tty_to_device']['mib_per_s']:.1f}"),
        ("device -> tty  MiB/s", lambda r: f"{r['device_to_tty']['mib_per_s']:.1f}"),
        ("bytes lost / wrong (both ways)", lambda r: lost_text(r)),
        ("echo 1 B median us", lambda r: f"{r['echo_1']['median_us']:.1f}"),
        ("echo 1 B p99 us", lambda r: f"{r['echo_1']['p99_us']:.1f}"),
        ("echo 64 B median us", lambda r: f"{r['echo_64']['median_us']:.1f}"),
        ("echo 64 B p99 us", lambda r: f"{r['echo_64']['p99_us']:.1f}"),
        ("bridge CPU s/MiB tty -> device",
         lambda r: f"{r['tty_to_device']['bridge_cpu_s_per_mib'] * 1000:.2f} m"),
        ("bridge CPU s/MiB device -> tty",
         lambda r: f"{r['device_to_tty']['bridge_cpu_s_per_mib'] * 1000:.2f} m"),
        ("devsim CPU s/MiB (both ways)", lambda r: f"{both_ways(r, 'devsim') * 1000:.2f} m"),
        ("bench CPU s/MiB (both ways)", lambda r: f"{both_ways(r, 'bench') * 1000:.2f} m"),
    ]
    width = max(len(label) for label, _ in rows)
    print(f"{'':{width}}" + "".join(f"{name:>14}" for name in names))
    for label, cell in rows:
        print(f"{label:{width}}" + "".join(f"{cell(results[name]):>14}" for name in names))
    print("(m = milli: CPU milliseconds per MiB)")


def lost_text(result):
    up, down = result["tty_to_device"], result["device_to_tty"]
    wrong = (not up["crc_ok"]) + (not down["content_ok"]) + result["echo_1"]["wrong"] \
        + result["echo_64"]["wrong"]
    return f"{up['lost'] + down['lost']} / {wrong}"


def both_ways(result, key):
    up, down = result["tty_to_device"], result["device_to_tty"]
    moved = (up["received"] + down["received"]) / MIB
    return (up["cpu_s"][key] + down["cpu_s"][key]) / moved if moved else float("nan")


def scale_run(args, rig):
    devsim, _, data, command = rig.start_devsim(args.ports)
    coms = [FIRST_SCALE_COM + i for i in range(args.ports)]
    if args.bridge == "socat":
        log(f"== {args.ports} socat processes")
        bridges, ttys = [], {}
        for i, com in enumerate(coms):
            proc, ttys[com] = rig.start_socat(data[i + 1], f"socat-COM{com}")
            bridges.append(proc)
        result = run_scale(coms, ttys.get, [p.pid for p in bridges], devsim.pid, args.rate,
                           args.seconds, args.tick_ms, log)
        for proc in bridges:
            rig.children.check_running(proc)
    else:
        log(f"== vsplinkd with {args.ports} ports COM{coms[0]}..COM{coms[-1]}")
        vsplinkd = rig.start_vsplinkd([(com, data[i + 1], command[i + 1])
                                       for i, com in enumerate(coms)])
        result = run_scale(coms, rig.tty, [vsplinkd.pid], devsim.pid, args.rate, args.seconds,
                           args.tick_ms, log)
        rig.children.check_running(vsplinkd)
        if result["bytes_lost"] or result["bytes_corrupted"] or result["bytes_extra"]:
            result["diagnostics"] = rig.vsplinkd_diagnostics()
    result["bridge"] = args.bridge
    return result


def print_scale(result):
    ports, seconds, bridge = result["ports"], result["seconds"], result["bridge"]
    lines = [
        ("ports", f"{ports} at {result['rate_bytes_per_s']} bytes/s each way, {seconds:g} s"),
        ("bytes sent", f"{result['bytes_sent']} (target {result['bytes_target']})"),
        ("bytes received", f"{result['bytes_received']}"),
        ("bytes lost", f"{result['bytes_lost']}"),
        ("bytes corrupted / extra", f"{result['bytes_corrupted']} / {result['bytes_extra']}"),
        ("ports short of target", f"{len(result['ports_short_of_target'])} "
                                  f"(writes refused by a full tty: {result['refused_writes']})"),
        (f"{bridge} CPU", f"{result['bridge_cores']:.3f} cores (average over the run)"),
        (f"{bridge} memory", f"VmHWM {result['bridge_vmhwm_kib']} KiB, "
                             f"VmRSS peak {result['bridge_vmrss_peak_kib']} KiB"
                             + (" (sums over the processes)" if bridge == "socat" else "")),
        ("devsim CPU", f"{result['devsim_cores']:.3f} cores"),
        ("bench CPU", f"{result['bench_cores']:.3f} cores"),
        ("bench lag", f"max {result['max_lateness_ms']:.1f} ms late, "
                      f"{result['late_rounds']} of {result['write_rounds']} rounds "
                      f"more than a round late"),
        ("echo drain after the run", f"{result['drain_seconds']:.2f} s"),
    ]
    width = max(len(label) for label, _ in lines)
    for label, text in lines:
        print(f"{label:{width}}  {text}")
    kept_pace = not result["ports_short_of_target"] or result["refused_writes"]
    if result["max_lateness_ms"] > 100 and not result["refused_writes"]:
        print("NOTE: the bench fell behind its own pace (lag above); the run is not valid.")
    elif not kept_pace:
        print("NOTE: the bench did not reach the target; the run is not valid.")
    if result["faulty_ports"]:
        print("Ports with lost or wrong bytes:")
        for port in result["faulty_ports"][:40]:
            print(f"  COM{port['com']}: sent {port['sent']} received {port['received']} "
                  f"first wrong byte at {port['first_bad_offset']} ({port['bad_bytes']} wrong)")
        print(result.get("diagnostics", ""))


def main():
    args = parse_arguments()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    needed = ["devsim", "vsplinkd", "ombmap", "trpnpupg"]
    if not args.scale and "relay" in args.subjects:
        needed.append("tty_bench_relay")
    check_programs(bin_dir, needed)
    wants_socat = args.bridge == "socat" if args.scale else "socat" in args.subjects
    if wants_socat and shutil.which("socat") is None:
        sys.exit("tty_bench: socat is not installed (Debian package socat)")
    raise_file_limit()
    # SIGTERM ends the run like Ctrl+C: through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    work = tempfile.mkdtemp(prefix="tty_bench.")
    children = Children()
    rig = Rig(bin_dir, work, children)
    status = 0
    try:
        if args.scale:
            result = scale_run(args, rig)
            print_scale(result)
            bad = result["bytes_lost"] or result["bytes_corrupted"] or result["bytes_extra"]
            status = 1 if bad else 0
        else:
            result = side_by_side(args, rig)
            print_side_by_side(result)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(result, out, indent=2)
    except RuntimeError as error:
        log(f"tty_bench: {error}")
        if os.path.exists(os.path.join(rig.root, "log")) or os.path.exists(
                rig.log_path("vsplinkd.err")):
            log(rig.vsplinkd_diagnostics())
        status = 1
    except KeyboardInterrupt:
        status = 130
    finally:
        children.stop_all()
        if args.keep or status not in (0, 130):
            log(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
