#!/usr/bin/env python3
"""Throughput of `ombconv --convert` beside ffmpeg's stream copy, on the same content.

Makes a recording of Motion JPEG frames (720 x 480) and mu-law samples with the tests'
generator (pesgen), and a Matroska file holding the very same frames and samples. Then,
alternating, converts the recording with `ombconv --convert` and remuxes the Matroska file to
AVI with `ffmpeg -c copy`, each on a warm cache, and prints both throughputs (input bytes per
second of wall time, median of the runs), their ratio and the peak memory (maximum resident
set) of each. Two cases: a recording of --megabytes (an AVI 1.0 file), and one of
--big-megabytes (default 3300, past the AVI 1.0 limit: an OpenDML file; 0 skips it). The big
case needs about five times its size in free disk space. Needs ffmpeg, ffprobe and GNU time.

    bench/converter/convert_vs_ffmpeg.py [--build DIR] [--megabytes 200] [--runs 7]
                                         [--big-megabytes 3300] [--big-runs 2] [--keep]

DIR is a build folder holding bin/ombconv and bin/pesgen (default: build-conv beside this
repository's sources; build them with `cmake --build DIR --target ombconv pesgen`).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"  # GNU time (Debian package "time")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_measured(argv):
    """Runs argv under GNU time; returns (seconds of wall time, peak resident set in KiB).

    The peak comes from GNU time, a small process: the resource usage that Python itself gets
    for a child it starts counts Python's own memory, the child being forked from it."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        proc = subprocess.run([TIME, "-o", report.name, "-f", "%M"] + argv,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{argv[0]} failed ({proc.returncode}):\n{proc.stderr}")
        rss = report.read().split()[-1]
    return seconds, int(rss)


def check(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def video_packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def warm(*paths):
    """Writes back what earlier runs left dirty and reads the inputs into the page cache."""
    os.sync()
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-conv"))
    ap.add_argument("--megabytes", type=float, default=200)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--big-megabytes", type=float, default=3300)
    ap.add_argument("--big-runs", type=int, default=2)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()

    ombconv = os.path.join(args.build, "bin", "ombconv")
    pesgen = os.path.join(args.build, "bin", "pesgen")
    for tool in (ombconv, pesgen):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} missing: cmake --build {args.build} --target ombconv pesgen")
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not on PATH")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} missing: apt-get install time")

    bench_case(ombconv, pesgen, args.megabytes, args.runs, args.keep)
    if args.big_megabytes > 0:
        print()
        bench_case(ombconv, pesgen, args.big_megabytes, args.big_runs, args.keep)


def bench_case(ombconv, pesgen, megabytes, runs, keep):
    work = tempfile.mkdtemp(prefix="ombconv-bench-")
    try:
        rec = os.path.join(work, "rec.pes")
        frames = os.path.join(work, "frames.mjpeg")
        samples = os.path.join(work, "audio.ul")
        mkv = os.path.join(work, "ref.mkv")
        print(f"making {megabytes:.0f} MB of Motion JPEG 720x480 + mu-law in {work} ...")
        check([pesgen, "--out", rec, "--codec", "mjpeg", "--size", "720x480", "--distinct",
               "150", "--quality", "2", "--megabytes", str(megabytes), "--video-out",
               frames, "--audio-out", samples])
        check(["ffmpeg", "-nostdin", "-v", "error", "-f", "mjpeg", "-framerate", "30", "-i",
               frames, "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", samples, "-map", "0",
               "-map", "1", "-c", "copy", "-y", mkv])
        os.remove(frames)
        os.remove(samples)
        rec_bytes = os.path.getsize(rec)
        mkv_bytes = os.path.getsize(mkv)

        ours_avi = os.path.join(work, "rec.avi")
        theirs_avi = os.path.join(work, "ffmpeg.avi")
        ours, theirs = [], []
        for i in range(runs):
            for avi in (ours_avi, theirs_avi):
                if os.path.exists(avi):
                    os.remove(avi)
            warm(rec, mkv)
            ours.append(run_measured([ombconv, "--convert", rec]))
            warm(rec, mkv)
            theirs.append(run_measured(["ffmpeg", "-nostdin", "-v", "error", "-i", mkv,
                                        "-map", "0", "-c", "copy", "-y", theirs_avi]))
            print(f"run {i + 1}: ombconv {ours[-1][0]:.3f} s, ffmpeg -c copy {theirs[-1][0]:.3f} s")

        frames_ours, frames_theirs = video_packets(ours_avi), video_packets(theirs_avi)
        if frames_ours != frames_theirs:
            sys.exit(f"outputs differ: {frames_ours} vs {frames_theirs} video packets")

        def summary(name, size, results):
            t = statistics.median(r[0] for r in results)
            best = min(r[0] for r in results)
            rss = max(r[1] for r in results) / 1024
            rate = size / t / 1e6
            print(f"{name:<26} {size / 1e6:6.1f} MB: median {t:6.3f} s = {rate:7.1f} MB/s "
                  f"(best {size / best / 1e6:7.1f} MB/s), peak memory {rss:5.1f} MiB")
            return rate

        print()
        print(f"same content: {frames_ours} Motion JPEG frames and their mu-law samples; "
              f"AVI files of {os.path.getsize(ours_avi) / 1e6:.1f} MB (ombconv) and "
              f"{os.path.getsize(theirs_avi) / 1e6:.1f} MB (ffmpeg)")
        a = summary("ombconv --convert (.pes)", rec_bytes, ours)
        b = summary("ffmpeg -c copy (.mkv)", mkv_bytes, theirs)
        print(f"throughput ratio ombconv / ffmpeg: {a / b:.2f}")
    finally:
        if keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
