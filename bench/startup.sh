#!/usr/bin/env bash
# Start-up time and memory of the built app:
#   - time from process start to its window shown (signed out, and with a stored
#     sign-in), the median of several launches;
#   - resident memory after start, signed in (session checked by the server) and idle.
# Targets: under 0.5 s and under 100 MB.
#
#   bench/startup.sh [BUILD_DIR]      (default: build/run, else build)
#
# Needs an X display and a session bus with a keyring; without them it runs
# itself inside scripts/testenv.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-}
if [ -z "$BUILD" ]; then
  if [ -x "$ROOT/build/run/src/app/MirelvandostRecorder" ]; then BUILD=$ROOT/build/run; else BUILD=$ROOT/build; fi
fi
APP=$BUILD/src/app/MirelvandostRecorder
[ -x "$APP" ] || { echo "bench/startup.sh: no app at $APP (build it first, e.g. scripts/run)" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${MR_TEST_ENV:-}" ]; then
  exec "$ROOT/scripts/testenv" -- "$0" "$BUILD"
fi

RUNS=5
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mr-bench.XXXXXXXX")
SERVER_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -TERM "$APP_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

/usr/bin/python3 -B "$ROOT/devserver/server.py" --port 0 >"$WORK/devserver.log" 2>&1 &
SERVER_PID=$!
BASE=""
for _ in $(seq 100); do
  BASE=$(sed -n 's/^devserver listening on //p' "$WORK/devserver.log")
  [ -n "$BASE" ] && break
  sleep 0.1
done
[ -n "$BASE" ] || { echo "bench/startup.sh: the devserver did not start" >&2; cat "$WORK/devserver.log" >&2; exit 1; }

# The app's settings live under its own HOME here.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config
mkdir -p "$XDG_CONFIG_HOME/mirelvandost"
CONF=$XDG_CONFIG_HOME/mirelvandost/MirelvandostRecorder.conf

json() { /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
keyring() {  # keyring store|clear ACCOUNT [VALUE]
  if [ "$1" = store ]; then
    printf '%s' "$3" | secret-tool store --label="bench $2" xdg:schema com.mirelvandost.recorder account "$2"
  else
    secret-tool clear xdg:schema com.mirelvandost.recorder account "$2" 2>/dev/null || true
  fi
}

# One launch: LAST_TIME = seconds from process start to "✅ Window shown";
# leaves the app running as APP_PID.
launch() {
  local fifo=$WORK/out.$RANDOM
  mkfifo "$fifo"
  local t0 t1 line
  t0=$(date +%s%N)
  "$APP" >"$fifo" 2>/dev/null &
  APP_PID=$!
  exec 3<"$fifo"
  t1=""
  while IFS= read -r -t 20 line <&3; do
    if [[ "$line" == *"✅ Window shown"* ]]; then t1=$(date +%s%N); break; fi
  done
  # Keep draining the app's output so it never blocks on a full pipe.
  cat <&3 >/dev/null &
  exec 3<&-
  rm -f "$fifo"
  [ -n "$t1" ] || { echo "bench/startup.sh: the window did not show" >&2; exit 1; }
  LAST_TIME=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

stop_app() {
  kill -TERM "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Signed out.
printf '[General]\nmirelvandost_server=%s\n' "$BASE" >"$CONF"
keyring clear mirelvandost_token
keyring clear mirelvandost_refresh
times=()
for _ in $(seq "$RUNS"); do
  launch
  times+=("$LAST_TIME")
  stop_app
done
signed_out=$(printf '%s\n' "${times[@]}" | median)

# Signed in: a session issued by the server, stored as the app stores it.
session=$(curl -s -X POST "$BASE/_control/auth/session")
keyring store mirelvandost_token "$(json "d['token']" <<<"$session")"
keyring store mirelvandost_refresh "$(json "d['refresh_token']" <<<"$session")"
printf '[General]\nmirelvandost_server=%s\nmirelvandost_email=demo@mirelvandost.test\nmirelvandost_name=Demo User\n' \
  "$BASE" >"$CONF"
times=()
for i in $(seq "$RUNS"); do
  launch
  times+=("$LAST_TIME")
  if [ "$i" -lt "$RUNS" ]; then stop_app; fi
done
signed_in=$(printf '%s\n' "${times[@]}" | median)

# The last one stays: wait for its session check to be answered, then idle.
for _ in $(seq 100); do
  answered=$(curl -s "$BASE/_control/requests?method=GET&path=/api/auth/me" |
    json "sum(1 for r in d if r.get('status') == 200)")
  [ "$answered" -ge "$RUNS" ] && break
  sleep 0.1
done
[ "$answered" -ge "$RUNS" ] || { echo "bench/startup.sh: the stored sign-in was not checked ($answered of $RUNS)" >&2; exit 1; }
sleep 3
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$APP_PID/status")
stop_app
keyring clear mirelvandost_token
keyring clear mirelvandost_refresh

printf 'start to window shown, signed out: %s s (median of %d; target < 0.5 s)\n' "$signed_out" "$RUNS"
printf 'start to window shown, signed in:  %s s (median of %d; target < 0.5 s)\n' "$signed_in" "$RUNS"
awk -v kb="$rss_kb" 'BEGIN { printf "resident memory, signed in and idle: %.1f MB (target < 100 MB)\n", kb / 1024 }'
