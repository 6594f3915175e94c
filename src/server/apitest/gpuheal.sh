# A dust-only export healed on the device, against the real binary on a
# pocl OpenCL device (PELORIN_OPENCL_CPU=1): a 6000 x 4000 frame with two
# manual spots is exported with "dustOnly"; the heal runs on the card (the
# count of finished GPU heals, logged with PELORIN_TEST_COUNTERS=1, goes
# from nothing to 1), the spots are gone from the 16-bit TIFF, and tiffinfo
# (libtiff-tools) reads it. The GPU mask loads the dust network even for
# manual spots alone, and none is built in: a dust-shaped U-Net of zero
# weights is named by KV_DUST_MODEL (it never runs: detection is off).
#   bash gpuheal.sh BINARY
source "$(dirname "$0")/lib.sh"
need convert tiffinfo /usr/bin/python3
[[ -e /etc/OpenCL/vendors/pocl.icd ]] || { echo "skipped: no pocl OpenCL driver"; exit 77; }

# Roll "r1", frame r1-001: mid grey with two black discs, each under a
# manual spot (automatic detection off, so no dust network is needed).
mkdir -p "$lib/rolls/r1/raw" "$lib/rolls/r1/frames"
jq -n '{id: "r1", name: "Roll r1", stock: "c41"}' > "$lib/rolls/r1/roll.json"
convert -size 6000x4000 xc:'gray(60%)' -fill black -draw 'circle 1500,1000 1512,1000' \
  -draw 'circle 4500,3000 4512,3000' -quality 95 "$lib/rolls/r1/raw/001.JPG" || fail "convert"
jq -n --argjson size "$(stat -c %s "$lib/rolls/r1/raw/001.JPG")" \
  '{id: "r1-001", rollId: "r1", index: 1, mode: "import", files: [{name: "001.JPG", size: $size}],
    params: {mode: "c41", stock: "c41", contrast: 1, saturation: 1,
             dust: {auto: false, sensitivity: 0.5, maxSize: 0,
                    spots: [{x: 0.25, y: 0.25, r: 0.004}, {x: 0.75, y: 0.75, r: 0.004}]}}}' \
  > "$lib/rolls/r1/frames/r1-001.json"

# The network file: "KVNN1", three zero bytes, the header's length (u32,
# little-endian), the JSON header, then each convolution's weights and
# biases as float32.
/usr/bin/python3 - "$T/dust.kvnn" <<'EOF' || fail "writing the dust network"
import json, struct, sys
ch, pairs = [2, 2], [[3, 2], [2, 2], [2, 2], [2, 2], [4, 2], [2, 2], [2, 1]]
header = json.dumps({"name": "dust", "arch": "unet", "cin": 3, "cout": 1, "ch": ch, "convs": pairs}).encode()
floats = sum(ci * co * 9 + co for ci, co in pairs)
open(sys.argv[1], 'wb').write(b'KVNN1\0\0\0' + struct.pack('<I', len(header)) + header + bytes(4 * floats))
EOF

export PELORIN_OPENCL_CPU=1 PELORIN_TEST_COUNTERS=1 KV_DUST_MODEL=$T/dust.kvnn
start
heals() { grep -c 'test counter: gpu heals' "$T/server.err"; }
eq "heals before" "$(heals)" 0

job=$(expect_status 200 POST /api/export -H 'Content-Type: application/json' \
  -d "{\"ids\": [\"r1-001\"], \"dustOnly\": true, \"dir\": \"$T/out\"}" | jq -r .id)
[[ $job =~ ^[0-9]+$ ]] || fail "export answered no job: $(cat "$T/body")"
finished() { api GET /api/jobs | jq -e ".[] | select(.id == $job and .finished)" > /dev/null; }
# Decoding, the heal on pocl and the 144 MB TIFF take a while on a busy
# machine: up to 200 s.
for _ in $(seq 10); do finished && break; sleep 20 & wait $!; done
finished || fail "the export did not finish: $(cat "$T/body")"
api GET /api/jobs | jq -e ".[] | select(.id == $job) | .error // empty" > /dev/null &&
  fail "the export failed: $(cat "$T/body")"
out=$(api GET /api/jobs | jq -r ".[] | select(.id == $job) | .output[0]")
[[ -f $out ]] || fail "no exported file: $out"

eq "heals after" "$(heals)" 1
grep -q 'test counter: gpu heals 1$' "$T/server.err" || fail "heal count: $(cat "$T/server.err")"
tiffinfo "$out" > "$T/tiffinfo" 2>&1 || fail "tiffinfo: $(cat "$T/tiffinfo")"
grep -q 'Image Width: 6000 Image Length: 4000' "$T/tiffinfo" || fail "tiffinfo size: $(cat "$T/tiffinfo")"
grep -q 'Bits/Sample: 16' "$T/tiffinfo" || fail "tiffinfo depth: $(cat "$T/tiffinfo")"
# The spot centres were black; healed, they are grey like the rest (a 16-bit
# sample well above black).
for at in 1500,1000 4500,3000; do
  v=$(convert "$out" -format "%[fx:int(65535*p{$at}.g)]" info:) || fail "reading $at"
  [[ $v -gt 20000 ]] || fail "spot at $at not healed: $v"
done
stop
echo "gpuheal: ok"
