#!/usr/bin/env bash
# ombconv on a recording past the AVI 1.0 limit: 3.3 GB of Motion JPEG frames and mu-law
# samples made by pesgen, converted in each of the three modes. Each AVI file must give ffprobe
# the right frame count and duration, decode in full with ffmpeg, be read to its end by
# GStreamer's avidemux, and give back, copied out, exactly the frames and samples put in.
#
#   ombconv_past_avi1.sh BIN_DIR       (BIN_DIR holds ombconv and pesgen; exit 77: skipped)
#
# The frames are small pictures padded with application segments to 65,000 bytes: few frames
# for the size, so decoding them all stays cheap, in packets with a length field.
set -euo pipefail
bin=$1
base=${TMPDIR:-/tmp}
need_gib=15
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((need_gib * 1024 * 1024)) ]; then
  echo "SKIP: $((free_kib / 1024 / 1024)) GiB free in $base; this test needs $need_gib GiB"
  exit 77
fi
work=$(mktemp -d "$base/ombconv-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "$(date +%T) $*"; }

# Digests of what is written to fifo `$1`, into `$1.sum`; `digesters` collects the readers.
digesters=()
digest_fifo() {
  rm -f "$1" "$1.sum"
  mkfifo "$1"
  md5sum <"$1" | cut -d' ' -f1 >"$1.sum" &
  digesters+=($!)
}
wait_digests() {
  wait "${digesters[@]}"
  digesters=()
}

# The recording, and the digests of the raw streams it holds.
step "pesgen"
digest_fifo "$work/video.in"
digest_fifo "$work/audio.in"
"$bin/pesgen" --out "$work/rec.pes" --codec mjpeg --size 176x144 --distinct 30 --quality 3 \
  --frame-bytes 65000 --megabytes 3300 --video-out "$work/video.in" \
  --audio-out "$work/audio.in" >"$work/pesgen.out" || fail "pesgen"
wait_digests
read -r frames samples < <(sed -E 's/.* ([0-9]+) frames, ([0-9]+) samples/\1 \2/' "$work/pesgen.out")
[ "$frames" -gt 0 ] && [ "$samples" -gt 0 ] || fail "pesgen said: $(cat "$work/pesgen.out")"
echo "recording: $(stat -c %s "$work/rec.pes") bytes, $frames frames, $samples samples"
video_duration=$(awk -v f="$frames" 'BEGIN { printf "%.6f", f / 30 }')

# Checks that what a reader wrote into `$work/video.out` and `$work/audio.out` is what was put
# into the recording.
same_streams() {
  wait_digests
  if [ "$video" = 1 ] && ! cmp -s "$work/video.out.sum" "$work/video.in.sum"; then
    fail "$mode: the frames $1 gave differ from those put in"
  fi
  if [ "$audio" = 1 ] && ! cmp -s "$work/audio.out.sum" "$work/audio.in.sum"; then
    fail "$mode: the samples $1 gave differ from those put in"
  fi
}

for mode in av video audio; do
  step "ombconv --mode $mode"
  rm -f "$work/rec.avi"
  "$bin/ombconv" --convert --mode "$mode" "$work/rec.pes" >"$work/ombconv.out" ||
    fail "ombconv --mode $mode: $(cat "$work/ombconv.out")"
  grep -q "^OK " "$work/ombconv.out" || fail "ombconv --mode $mode: $(cat "$work/ombconv.out")"
  avi=$work/rec.avi
  size=$(stat -c %s "$avi")
  video=0
  audio=0
  [ "$mode" != audio ] && video=1
  [ "$mode" != video ] && audio=1
  if [ $video = 1 ] && [ "$size" -le $((2 * 1024 * 1024 * 1024)) ]; then
    fail "$mode: $size bytes is not past the AVI 1.0 limit"
  fi
  echo "$mode: $size bytes"

  # ffprobe: the frame count and duration of the video, the samples of the audio.
  probe=$(ffprobe -v error -show_entries stream=codec_type,duration,nb_frames \
    -show_entries format=duration -of default=nw=1 "$avi")
  want=()
  [ $video = 1 ] && want+=("duration=$video_duration" "nb_frames=$frames")
  [ $audio = 1 ] && want+=("nb_frames=$samples")
  for line in "${want[@]}"; do
    grep -qx "$line" <<<"$probe" || fail "$mode: ffprobe says $probe; want $line"
  done

  # ffmpeg, in one reading: every frame decoded, and the streams copied out.
  step "ffmpeg: decoding every frame, copying the streams out"
  outputs=()
  if [ $video = 1 ]; then
    digest_fifo "$work/video.out"
    outputs+=(-map 0:v -c copy -f mjpeg "$work/video.out")
  fi
  if [ $audio = 1 ]; then
    digest_fifo "$work/audio.out"
    outputs+=(-map 0:a -c copy -f mulaw "$work/audio.out")
  fi
  ffmpeg -nostdin -v error -y -i "$avi" "${outputs[@]}" -map 0 -f null -progress "$work/progress" - \
    2>"$work/ffmpeg.err" || fail "ffmpeg on $mode: $(head -5 "$work/ffmpeg.err")"
  [ -s "$work/ffmpeg.err" ] && fail "ffmpeg on $mode: $(head -5 "$work/ffmpeg.err")"
  same_streams "ffmpeg -c copy"
  if [ $video = 1 ]; then
    decoded=$(grep '^frame=' "$work/progress" | tail -1)
    [ "$decoded" = "frame=$frames" ] || fail "$mode: ffmpeg decoded $decoded of $frames frames"
  fi

  # GStreamer's avidemux to the end, each stream into a file sink.
  step "GStreamer avidemux"
  pipeline=(filesrc location="$avi" ! avidemux name=d)
  if [ $video = 1 ]; then
    digest_fifo "$work/video.out"
    pipeline+=(d.video_0 ! queue ! filesink location="$work/video.out")
  fi
  if [ $audio = 1 ]; then
    digest_fifo "$work/audio.out"
    pipeline+=(d.audio_0 ! queue ! filesink location="$work/audio.out")
  fi
  gst-launch-1.0 "${pipeline[@]}" >"$work/gst.out" 2>&1 ||
    fail "gst-launch on $mode: $(tail -5 "$work/gst.out")"
  grep -q "Got EOS" "$work/gst.out" || fail "avidemux did not reach the end of the $mode file"
  same_streams "avidemux"
done
step "all modes passed"
