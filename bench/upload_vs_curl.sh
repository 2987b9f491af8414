#!/usr/bin/env bash
# Uploads a 1 GiB recording to the devserver with the recorder's upload path
# (bench/tools/upload_bench) and with `curl -F`, in the same run against the
# same server, and prints both times, the throughput ratio and the recorder's
# peak memory growth. Fails when the ratio is below 0.8 or the growth above
# 32 MiB.
#
#   bench/upload_vs_curl.sh [build dir]        (default: build)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build}
TOOL=$BUILD/bench/upload_bench
SIZE_MIB=${MR_BENCH_UPLOAD_MIB:-1024}
ROUNDS=${MR_BENCH_ROUNDS:-3}
MIN_RATIO=0.8
MAX_GROWTH_MIB=32

[ -x "$TOOL" ] || { echo "upload_vs_curl: $TOOL is missing; build the bench targets first" >&2; exit 2; }
command -v curl >/dev/null || { echo "upload_vs_curl: curl is missing" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mr-upload-bench.XXXXXX")
chmod 700 "$WORK"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/uploads" "$WORK/staging"
chmod 700 "$WORK/staging"
/usr/bin/python3 -B "$ROOT/devserver/server.py" --port 0 --upload-dir "$WORK/uploads" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  BASE=$(sed -n 's/^devserver listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$WORK/server.log" | head -n1)
  [ -n "$BASE" ] && break
  sleep 0.1
done
[ -n "${BASE:-}" ] || { echo "upload_vs_curl: the devserver did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }

RECORDING=$WORK/mirelvandost_1700000000.wav
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$RECORDING"

token() {
  curl -s -X POST "$BASE/_control/auth/session" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}
reset() { curl -s -o /dev/null -X POST "$BASE/_control/reset"; }

best_curl=""
best_ours=""
growth=""
for round in $(seq "$ROUNDS"); do
  reset
  t=$(token)
  curl_s=$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $t" \
    -F "file=@$RECORDING;type=audio/wav" "$BASE/api/upload")
  reset
  t=$(token)
  line=$("$TOOL" "$BASE" "$RECORDING" "$t" "$WORK/staging")
  ours_s=$(sed -n 's/.*seconds=\([0-9.]*\) staging.*/\1/p' <<<"$line")
  g=$(sed -n 's/.*peak_growth_mib=\([0-9.]*\).*/\1/p' <<<"$line")
  echo "round $round: curl ${curl_s}s, recorder ${ours_s}s ($line)"
  best_curl=$(/usr/bin/python3 -c "print(min(x for x in [$curl_s, ${best_curl:-1e9}]))")
  best_ours=$(/usr/bin/python3 -c "print(min(x for x in [$ours_s, ${best_ours:-1e9}]))")
  growth=$(/usr/bin/python3 -c "print(max(x for x in [$g, ${growth:-0}]))")
done
reset

/usr/bin/python3 - "$SIZE_MIB" "$best_curl" "$best_ours" "$growth" "$MIN_RATIO" "$MAX_GROWTH_MIB" <<'PY'
import sys
size, curl_s, ours_s, growth, min_ratio, max_growth = (float(v) for v in sys.argv[1:])
curl_rate, ours_rate = size / curl_s, size / ours_s
ratio = ours_rate / curl_rate
print(f"curl -F:  {curl_s:.3f} s  {curl_rate:.1f} MiB/s")
print(f"recorder: {ours_s:.3f} s  {ours_rate:.1f} MiB/s (staging included)")
print(f"throughput ratio recorder/curl: {ratio:.3f} (target >= {min_ratio})")
print(f"peak memory growth: {growth:.1f} MiB (target <= {max_growth:.0f})")
ok = ratio >= min_ratio and growth <= max_growth
print("upload_vs_curl: " + ("targets met" if ok else "TARGETS MISSED"))
sys.exit(0 if ok else 1)
PY
