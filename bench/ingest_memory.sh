#!/usr/bin/env bash
# Peak resident memory of the whole application while it ingests 24 MP
# scans: bench/ingest_memory.sh [BINARY] [FRAMES]
#
# Starts the binary (default build/default/src/cmd/pelorin/pelorin) on a
# free port with a scratch configuration and library, writes one 6000 x 4000
# 16-bit RGB TIFF with numpy and tifffile (the scan of bench/scan.h), imports
# FRAMES (default 6) copies of it into a new roll through the API, waits for
# every "ingested" event and then until the process has been idle for two
# seconds (the dust masks computed after "ingested" belong to the ingest),
# and prints the process's VmHWM, also as a multiple of one decoded picture
# at full size (6000 x 4000 pixels of three 32-bit floats: 288,000,000
# bytes) and of its resident size just before the import.
#
# Needs curl, jq and python3 with numpy and tifffile. The scratch folder
# (about 150 MB per frame) is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/default/src/cmd/pelorin/pelorin}
frames=${2:-6}
for t in curl jq /usr/bin/python3; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 2; }; done

work=$(mktemp -d)
pid=
events=
cleanup() {
  [[ -n $events ]] && kill "$events" 2>/dev/null || true
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/scans"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY PELORIN_DESKTOP

/usr/bin/python3 - "$work/scans/s0.tif" <<'EOF'
import sys, numpy as np, tifffile
rng = np.random.default_rng(1)
h, w = 4000, 6000
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
base = 0.25 + 0.5 * (x / w) * (y / h)
grain = rng.normal(0, 0.03, size=(h // 2, w // 2)).astype(np.float32)
grain = np.repeat(np.repeat(grain, 2, 0), 2, 1)
rgb = np.stack([base * 0.9, base * 0.7, base * 0.5], -1) + grain[..., None]
a = (np.clip(rgb, 0, 1) * 65535).astype(np.uint16)
tifffile.imwrite(sys.argv[1], a, photometric='rgb')
EOF
for i in $(seq 1 $((frames - 1))); do ln "$work/scans/s0.tif" "$work/scans/s$i.tif"; done

"$bin" -listen 127.0.0.1:0 -no-browser -library "$work/lib" >"$work/out" 2>"$work/err" &
pid=$!
url=
for _ in $(seq 200); do
  url=$(sed -n 's/^Pelorin AI .* running at \(http[^ ]*\)$/\1/p' "$work/out")
  [[ -n $url ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $url ]] || { cat "$work/out" "$work/err" >&2; echo "did not start" >&2; exit 1; }
url=${url%/}

curl -sN "$url/api/events" >"$work/events" 2>/dev/null &
events=$!
sleep 0.5
before=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")

roll=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"name":"Memory"}' "$url/api/rolls" | jq -r .id)
paths=$(ls "$work"/scans/*.tif | jq -R . | jq -sc .)
curl -sf -X POST -H 'Content-Type: application/json' -d "{\"paths\":$paths}" "$url/api/rolls/$roll/import" >/dev/null

start=$(date +%s)
while :; do
  done_=$(grep -c '^event: ingested' "$work/events" || true)
  failed=$(grep -c '^event: frameError' "$work/events" || true)
  ((done_ + failed >= frames)) && break
  (($(date +%s) - start > 1800)) && { echo "timed out after $done_ frames" >&2; exit 1; }
  sleep 0.2
done
# Idle: no CPU time spent over two seconds.
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
last=$(ticks)
while sleep 2; do
  now=$(ticks)
  [[ $now == "$last" ]] && break
  last=$now
done
elapsed=$(($(date +%s) - start))

hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
/usr/bin/python3 - "$hwm" "$before" "$frames" "$done_" "$failed" "$elapsed" <<'EOF'
import sys
hwm, before, frames, ok, failed, secs = map(int, sys.argv[1:])
pic = 6000 * 4000 * 3 * 4
print(f"frames {frames}: ingested {ok}, failed {failed}, {secs} s")
print(f"VmRSS before import {before / 1024:.0f} MiB; VmHWM {hwm / 1024:.0f} MiB")
print(f"VmHWM = {hwm * 1024 / pic:.2f} x one decoded 24 MP picture ({pic} bytes); "
      f"above the start: {(hwm - before) * 1024 / pic:.2f} x")
EOF
