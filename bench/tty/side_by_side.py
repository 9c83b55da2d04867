"""The side-by-side figures, interleaved: every subject's tty is open at once, and each figure is
measured in rounds, the subjects taking turns within a round (the first of one round is the last of
the next). A machine whose speed drifts during the run (a virtual machine's host gets busy) then
shifts every subject alike, instead of whichever happened to run during the slow minute."""

import os
import statistics

from measure import MIB, CpuMeter, device_to_tty, open_tty, round_trips, tty_to_device

ECHO_SIZES = (1, 64)


def measure_interleaved(subjects, ports, control, devsim_pid, args, log):
    """`subjects`: name -> (bridge pid, tty path); `ports`: name -> devsim port; `log` takes the
    progress lines. Returns, per subject, the figures of all rounds together."""
    names = list(subjects)
    fds = {}
    try:
        for name, (_, path) in subjects.items():
            fds[name] = open_tty(path)
        meters = {name: CpuMeter([pid], devsim_pid) for name, (pid, _) in subjects.items()}
        parts = {name: {"up": [], "down": [], **{size: [] for size in ECHO_SIZES}}
                 for name in names}
        share = max(1, args.mib * MIB // args.rounds)
        count = max(1, args.round_trips // args.rounds)
        warmup = max(1, count // 10)
        for turn in range(args.rounds):
            order = names[turn % len(names):] + names[:turn % len(names)]
            log(f"== round {turn + 1} of {args.rounds}: {', '.join(order)}")
            for name in order:
                parts[name]["up"].append(
                    tty_to_device(fds[name], control, ports[name], share, meters[name]))
            for name in order:
                parts[name]["down"].append(
                    device_to_tty(fds[name], control, ports[name], share, meters[name]))
            for size in ECHO_SIZES:
                for name in order:
                    parts[name][size].append(
                        round_trips(fds[name], control, ports[name], size, count, warmup))
    finally:
        for fd in fds.values():
            os.close(fd)
    results = {}
    for name in names:
        results[name] = {
            "tty_to_device": combine_transfers(parts[name]["up"], "crc_ok"),
            "device_to_tty": combine_transfers(parts[name]["down"], "content_ok"),
            **{f"echo_{size}": combine_echoes(parts[name][size]) for size in ECHO_SIZES},
        }
        log_subject(name, subjects[name][1], results[name], log)
    return results


def combine_transfers(parts, check):
    """One transfer figure from the rounds' parts: bytes, time and CPU summed, checks all kept."""
    summed = ("bytes", "written", "received", "lost", "extra", "seconds")
    result = {key: sum(p[key] for p in parts) for key in summed if key in parts[0]}
    result[check] = all(p[check] for p in parts)
    bad = [(i, p["first_bad_offset"]) for i, p in enumerate(parts)
           if p.get("first_bad_offset") is not None]
    if "first_bad_offset" in parts[0]:
        # The offset counts from the start of the round's share where the first wrong byte was.
        result["first_bad_offset"] = {"round": bad[0][0], "offset": bad[0][1]} if bad else None
    moved = sum(p["mib_per_s"] * p["seconds"] for p in parts)  # MiB
    result["mib_per_s"] = moved / result["seconds"] if result["seconds"] else 0.0
    result["cpu_s"] = {key: sum(p["cpu_s"][key] for p in parts) for key in parts[0]["cpu_s"]}
    for key, value in result["cpu_s"].items():
        result[f"{key}_cpu_s_per_mib"] = value / moved if moved else None
    result["rounds_mib_per_s"] = [p["mib_per_s"] for p in parts]
    return result


def combine_echoes(parts):
    """One echo figure from the rounds' parts: the median and 99th percentile of all samples."""
    samples = sorted(s for p in parts for s in p["samples"])
    return {
        "size": parts[0]["size"], "count": len(samples), "wrong": sum(p["wrong"] for p in parts),
        "median_us": statistics.median(samples),
        "p99_us": samples[min(len(samples) - 1, int(len(samples) * 0.99))],
        "min_us": samples[0], "max_us": samples[-1],
        "rounds_median_us": [p["median_us"] for p in parts],
    }


def log_subject(name, path, result, log):
    up, down = result["tty_to_device"], result["device_to_tty"]
    log(f"== {name}: {path}")
    log(f"   tty -> device  {up['mib_per_s']:8.1f} MiB/s  lost {up['lost']}  "
        f"crc {'ok' if up['crc_ok'] else 'WRONG'}")
    log(f"   device -> tty  {down['mib_per_s']:8.1f} MiB/s  lost {down['lost']}  "
        f"content {'ok' if down['content_ok'] else 'WRONG'}")
    for size in ECHO_SIZES:
        echo = result[f"echo_{size}"]
        log(f"   echo {size:2} B      median {echo['median_us']:7.1f} us  "
            f"p99 {echo['p99_us']:7.1f} us")
