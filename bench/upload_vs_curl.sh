#!/usr/bin/env bash
# Uploads a 1 GiB recording with the recorder's upload path (bench/tools/upload_bench:
# staging, then the libcurl transport from the body file) and with `curl -F`, in
# the same run against the same sink (bench/tools/upload_sink, which throws the
# body away far faster than either client sends it), and prints for each the
# best time, throughput and client CPU per GiB (user + system), the ratios, and
# the recorder's peak memory growth. Fails when the throughput ratio is below
# 0.95, the CPU ratio above 1.2 or the growth above 32 MiB.
#
# The recorder copies the recording into its body file before it sends, and curl
# does not; that copy and the body's removal are printed on their own. On the
# 15-core build VM (ext4, quiet), per GiB: curl's whole upload 0.62 s CPU and
# 0.63 s; the body copy and removal alone 0.35 s CPU (0.56x curl) and the copy
# 0.28 s; the recorder's send and the rest 0.42 s CPU (0.68x curl) and 0.43 s.
# The copy alone thus takes the CPU ratio to about 1.25 and the throughput ratio
# to about 0.9 when the machine is quiet; the targets are met only when curl's
# own send is slowed by load (sockets contended), as it often is on a shared
# machine. A round whose copy lands in memory the VM's host had taken back costs
# up to 1-2 s more CPU; the best round counts.
#
#   bench/upload_vs_curl.sh [build dir]        (default: build; use a build without sanitizers)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build}
TOOL=$BUILD/bench/upload_bench
SINK=$BUILD/bench/upload_sink
SIZE_MIB=${MR_BENCH_UPLOAD_MIB:-1024}
ROUNDS=${MR_BENCH_ROUNDS:-3}

for program in "$TOOL" "$SINK"; do
  [ -x "$program" ] || { echo "upload_vs_curl: $program is missing; build the bench targets first" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "upload_vs_curl: curl is missing" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mr-upload-bench.XXXXXX")
chmod 700 "$WORK"
SINK_PID=""
cleanup() {
  if [ -n "$SINK_PID" ]; then kill -TERM "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/staging"
chmod 700 "$WORK/staging"
"$SINK" >"$WORK/sink.log" 2>&1 &
SINK_PID=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$WORK/sink.log" | head -n1)
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "upload_vs_curl: the sink did not start" >&2; cat "$WORK/sink.log" >&2; exit 1; }
BASE="http://127.0.0.1:$PORT"

RECORDING=$WORK/mirelvandost_1700000000.wav
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$RECORDING"

/usr/bin/python3 - "$BASE" "$RECORDING" "$TOOL" "$WORK" "$SIZE_MIB" "$ROUNDS" <<'PY'
import os, re, sys

base, recording, tool, work, size_mib, rounds = sys.argv[1:]
size_gib, rounds = float(size_mib) / 1024, int(rounds)
staging = os.path.join(work, "staging")
output = os.path.join(work, "out.txt")

def measured(argv):
    """Runs argv; its standard output and the user + system CPU seconds of the process."""
    pid = os.fork()
    if pid == 0:
        out = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(out, 1)
        os.dup2(out, 2)
        os.execvp(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    with open(output) as f:
        text = f.read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"upload_vs_curl: {argv[0]} failed: {text.strip()}")
    return text, usage.ru_utime + usage.ru_stime

best = {"curl": (1e9, 1e9), "recorder": (1e9, 1e9)}
growth = 0.0
copy_cpu = 1e9
for round_ in range(1, rounds + 1):
    text, cpu = measured(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                          "-F", f"file=@{recording};type=audio/wav", f"{base}/api/upload"])
    seconds, code = text.split()
    if code != "200":
        sys.exit(f"upload_vs_curl: curl got HTTP {code}")
    curl = (float(seconds), cpu)
    text, cpu = measured([tool, base, recording, "bench-token", staging])
    fields = dict(re.findall(r"(\w+)=([0-9.]+)", text))
    ours = (float(fields["seconds"]), cpu)
    growth = max(growth, float(fields["peak_growth_mib"]))
    copy_cpu = min(copy_cpu, float(fields["copy_cpu_seconds"]))
    print(f"round {round_}: curl {curl[0]:.3f} s, {curl[1]:.3f} s CPU; recorder {ours[0]:.3f} s "
          f"(staging {float(fields['staging_seconds']):.3f} s), {ours[1]:.3f} s CPU "
          f"(body copy and removal {float(fields['copy_cpu_seconds']):.3f} s)")
    best["curl"] = tuple(min(a, b) for a, b in zip(best["curl"], curl))
    best["recorder"] = tuple(min(a, b) for a, b in zip(best["recorder"], ours))

rate = {k: float(size_mib) / v[0] for k, v in best.items()}
cpu_per_gib = {k: v[1] / size_gib for k, v in best.items()}
throughput_ratio = rate["recorder"] / rate["curl"]
cpu_ratio = cpu_per_gib["recorder"] / cpu_per_gib["curl"]
print(f"curl -F:  {best['curl'][0]:.3f} s  {rate['curl']:.1f} MiB/s  {cpu_per_gib['curl']:.3f} CPU s/GiB")
print(f"recorder: {best['recorder'][0]:.3f} s  {rate['recorder']:.1f} MiB/s  {cpu_per_gib['recorder']:.3f} CPU s/GiB"
      " (staging included)")
print(f"body copy and removal alone: {copy_cpu / size_gib:.3f} CPU s/GiB, {copy_cpu / best['curl'][1]:.2f}x curl's whole upload")
print(f"throughput ratio recorder/curl: {throughput_ratio:.3f} (target >= 0.95)")
print(f"CPU per GiB ratio recorder/curl: {cpu_ratio:.3f} (target <= 1.2)")
print(f"peak memory growth: {growth:.1f} MiB (target <= 32)")
ok = throughput_ratio >= 0.95 and cpu_ratio <= 1.2 and growth <= 32
print("upload_vs_curl: " + ("targets met" if ok else "TARGETS MISSED"))
sys.exit(0 if ok else 1)
PY
