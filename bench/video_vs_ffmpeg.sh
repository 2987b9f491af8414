#!/usr/bin/env bash
# CPU time per recorded second of a 1920x1080 display at 30 fps: the screen
# recorder against ffmpeg's x11grab with libx264 at the same settings, one after
# the other on one private Xvfb showing moving bars. Prints both and the ratio,
# then the frame rate kept for the display and for a covered window.
#
#   bench/video_vs_ffmpeg.sh [build-dir] [seconds]     (defaults: build, 10)
#   IDLE=1 bench/video_vs_ffmpeg.sh                    a still screen instead
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
seconds="${2:-10}"
bin="$build/bench/bench_video_recorder"
[ -x "$bin" ] || { echo "build $bin first (ninja -C $build bench_video_recorder)" >&2; exit 1; }

xvfb_pid=""
animator_pid=""
cleanup() {
  [ -n "$animator_pid" ] && kill "$animator_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A free display number: Xvfb writes it to the descriptor it is given.
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display_number <&3
export DISPLAY=":$display_number"

if [ -z "${IDLE:-}" ]; then
  "$bin" --animate &
  animator_pid=$!
  sleep 1
fi

"$bin" --seconds "$seconds" --benchmark_counters_tabular=true
