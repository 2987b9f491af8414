#!/usr/bin/env bash
# CPU time of recording audio only: the app's recorder with its window hidden (microphone and
# the default output's monitor mixed into a WAV) against ffmpeg capturing the same two sources
# through PulseAudio into a WAV, both at the same time in one private test environment with a
# 440 Hz tone on the microphone and a 1000 Hz tone playing. Prints both and the ratio.
#
#   bench/audio_vs_ffmpeg.sh [build-dir] [seconds]     (defaults: build, 60)
# Use an optimised build without sanitizers.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
seconds="${2:-60}"
bin="$build/bench/audio_record_bench"
[ -x "$bin" ] || { echo "build $bin first (ninja -C $build audio_record_bench)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

if [ -z "${MR_TEST_MIC_FIFO:-}" ]; then
  exec "$here/scripts/testenv" -- "$0" "$build" "$seconds"
fi

work=$(mktemp -d)
feeds=()
cleanup() {
  for pid in "${feeds[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The tones: played into the default output, and written in real time into the microphone's FIFO.
sox -n -r 48000 -c 1 -b 32 -e floating-point -t raw "$work/speakers.raw" synth $((seconds + 10)) sine 1000 vol 0.3
pacat --playback --raw --format=float32le --rate=48000 --channels=1 "$work/speakers.raw" &
feeds+=("$!")
/usr/bin/python3 - "$MR_TEST_MIC_FIFO" <<'PY' &
import math, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
chunk = b"".join(struct.pack("<f", 0.3 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(4800))
due = time.monotonic()
while True:
    try:
        os.write(fd, chunk)
    except BlockingIOError:
        pass
    due += 0.1
    time.sleep(max(0.0, due - time.monotonic()))
PY
feeds+=("$!")
sleep 2.5  # the output plays steadily

TIMEFORMAT='%U %S'
{ time ffmpeg -nostdin -loglevel error -f pulse -i mic -f pulse -i speakers.monitor \
    -filter_complex amix=inputs=2 -ac 1 -ar 48000 -c:a pcm_f32le -t "$seconds" -y "$work/ffmpeg.wav" ; } \
  2>"$work/ffmpeg.time" &
ffmpeg_job=$!
ours=$("$bin" "$seconds" | tail -n1)
wait "$ffmpeg_job"

read -r fu fs < <(tail -n1 "$work/ffmpeg.time")
ffmpeg_cpu=$(echo "$fu + $fs" | bc -l)
engine_cpu=$(sed -n 's/.*cpu_seconds=\([0-9.]*\).*/\1/p' <<<"$ours")
echo "recorder: $ours"
echo "ffmpeg: cpu_seconds=$ffmpeg_cpu seconds=$seconds"
printf 'ratio recorder/ffmpeg: %.2f\n' "$(echo "$engine_cpu / $ffmpeg_cpu" | bc -l)"
