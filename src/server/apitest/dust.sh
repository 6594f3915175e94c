# The dust endpoints against the real binary: the packed mask read back
# with numpy, its engine labels, a full-resolution mask written into the
# dust-mask cache from outside (Python: SHA-256 key, raw DEFLATE), the
# triage and hair-list answers, and the network engine with a dust file
# named by KV_DUST_MODEL, on the processors and on a pocl OpenCL device.
#   bash dust.sh BINARY
source "$(dirname "$0")/lib.sh"
need convert /usr/bin/python3
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "skipped: numpy missing"; exit 77; }

# Roll "r1": frame r1-001 (60x40, three dark specks, automatic dust
# removal on) and r1-002 (the same picture, a positive).
seed_frame() {  # ID MODE
  local id=$1 mode=$2 name="${1##*-}.JPG"
  convert -size 60x40 xc:'gray(80%)' -fill black \
    -draw 'point 10,10' -draw 'rectangle 30,20 31,21' -draw 'point 50,5' -quality 100 \
    "$lib/rolls/r1/raw/$name" || fail "convert"
  jq -n --arg id "$id" --arg name "$name" --arg mode "$mode" --argjson i "${id##*-}" \
    --argjson size "$(stat -c %s "$lib/rolls/r1/raw/$name")" \
    '{id: $id, rollId: "r1", index: $i, mode: "import", files: [{name: $name, size: $size}],
      params: {mode: $mode, stock: "c41", contrast: 1, saturation: 1,
               dust: {auto: true, sensitivity: 0.5, maxSize: 0, spots: null}}}' \
    > "$lib/rolls/r1/frames/$id.json"
}
mkdir -p "$lib/rolls/r1/raw" "$lib/rolls/r1/frames"
jq -n '{id: "r1", name: "Roll r1", stock: "c41"}' > "$lib/rolls/r1/roll.json"
seed_frame r1-001 c41
seed_frame r1-002 pos
start

# mask ID [QUERY]: fetches the mask into $T/mask and its headers into
# $T/headers; checks the layout with numpy against X-Count; sets got to
# "<X-Engine>|<X-Count>".
mask() {
  local code
  code=$(curl -sS -D "$T/headers" -o "$T/mask" -w '%{http_code}' "$base/api/frames/$1/dustmask${2:-}") || fail "curl"
  [[ $code == 200 ]] || fail "dustmask $1$2: status $code"
  local engine count
  engine=$(tr -d '\r' < "$T/headers" | sed -n 's/^X-Engine: //Ip')
  count=$(tr -d '\r' < "$T/headers" | sed -n 's/^X-Count: //Ip')
  tr -d '\r' < "$T/headers" | grep -qi '^Content-Type: application/octet-stream$' || fail "dustmask type"
  /usr/bin/python3 - "$T/mask" "$count" <<'EOF' || fail "dustmask $1$2 layout"
import sys, numpy as np
b = open(sys.argv[1], 'rb').read()
w, h = (int(v) for v in np.frombuffer(b[:8], '<u4'))
n = w * h
assert len(b) == 8 + (n + 7) // 8, (len(b), w, h)
bits = np.unpackbits(np.frombuffer(b[8:], np.uint8), bitorder='little')
assert not bits[n:].any(), "unused high bits set"
assert int(bits[:n].sum()) == int(sys.argv[2]), (bits[:n].sum(), sys.argv[2])
EOF
  got="$engine|$count"
}

# ----- Labels (no dust network is built in, so the automatic choice is the
# classic engine, and "ai" falls back to it) -----
# query | X-Engine (a pattern: the GPU's name follows "AI on")
while IFS='|' read -r q want; do
  [[ -z $q ]] && continue
  [[ $q == - ]] && q=
  mask r1-001 "$q"
  [[ ${got%|*} == $want ]] || fail "label $q: got '${got%|*}', want '$want'"
done <<'EOF'
-|classic
?engine=classic|classic
?engine=ai|AI on *
?hair=faint|classic, + faint hairs
?hair=experimental|classic, experimental hair model
?engine=classic&hair=faint|classic, + faint hairs
?sensitivity=0.9&hair=other|classic
EOF
# The specks are found on the negative.
mask r1-001
[[ ${got#*|} -ge 3 ]] || fail "specks not found: $got"

# ----- A full-resolution mask in the cache -----
# Written as the cache stores it: "KVDM1", the key (SHA-256 of the
# settings' JSON text, 16 bytes in hex; the server has no dust network, so
# the model is "classic"), W, H, raw DEFLATE of one byte per pixel. One
# marked pixel at (7, 3).
size=$(stat -c %s "$lib/rolls/r1/raw/001.JPG")
mkdir -p "$lib/rolls/r1/cache/dust"
/usr/bin/python3 - "$lib/rolls/r1/cache/dust/r1-001.msk" "$size" <<'EOF' || fail "writing the mask"
import hashlib, json, struct, sys, zlib
path, size = sys.argv[1], int(sys.argv[2])
key_text = json.dumps({"Files": [{"name": "001.JPG", "size": size, "ev": 0}], "Flat": False, "FlatRev": 0,
                       "Dust": {"auto": True, "sensitivity": 0.5, "maxSize": 0, "spots": None},
                       "Mode": "c41", "Model": "classic"}, separators=(',', ':'))
key = hashlib.sha256(key_text.encode()).hexdigest()[:32]
w, h = 60, 40
m = bytearray(w * h)
m[3 * w + 7] = 1
c = zlib.compressobj(1, zlib.DEFLATED, -15)
open(path, 'wb').write(b'KVDM1' + key.encode() + struct.pack('<II', w, h) + c.compress(bytes(m)) + c.flush())
EOF
mask r1-001
eq "cached mask" "$got" "classic, full resolution|1"
/usr/bin/python3 - "$T/mask" <<'EOF' || fail "cached mask pixel"
import sys, numpy as np
b = open(sys.argv[1], 'rb').read()
bits = np.unpackbits(np.frombuffer(b[8:], np.uint8), bitorder='little')[:60 * 40].reshape(40, 60)
assert bits[3, 7] == 1 and bits.sum() == 1
EOF
mask r1-001 '?engine=&hair=&sensitivity=x'
eq "same settings" "$got" "classic, full resolution|1"
mask r1-001 '?sensitivity=0.9'
eq "other sensitivity" "${got%|*}" "classic"
# A positive never takes the cached mask.
cp "$lib/rolls/r1/cache/dust/r1-001.msk" "$lib/rolls/r1/cache/dust/r1-002.msk"
mask r1-002
eq "positive" "${got%|*}" "classic"

# ----- Unknown frames, triage and hair candidates -----
eq "unknown" "$(api GET /api/frames/r9-001/dustmask | jq -r .error; status)" "$(printf 'no such frame\n404')"
# body | status | error text
while IFS='|' read -r body want err; do
  [[ -z $body ]] && continue
  eq "triage $body" "$(api POST /api/frames/r1-001/dust/triage -H 'Content-Type: application/json' -d "$body" \
    | jq -r .error; status)" "$(printf '%s\n%s' "$err" "$want")"
done <<'EOF'
{}|400|draw a box or trace a line
{"path": [[0.5, 0.5]], "width": 0.01}|400|draw a box or trace a line
EOF
[[ $(api POST /api/frames/r1-001/dust/triage -d '{"box":'; status) == *400 ]] || fail "undecodable triage body"
# 10,001 points are refused before the source is read; 10,000 are searched.
jq -cn '{path: [range(10001) | [(. % 2) * 0.001 + 0.1, 0.5]], width: 0.01}' > "$T/long.json"
eq "10001 points" "$(api POST /api/frames/r1-001/dust/triage -d @"$T/long.json" | jq -r .error; status)" \
  "$(printf 'path has too many points\n400')"
jq -c '.path |= .[:10000]' "$T/long.json" > "$T/ok.json"
eq "10000 points" "$(api POST /api/frames/r1-001/dust/triage -d @"$T/ok.json" >/dev/null; status)" "200"
# Answers: the keys in order; a line over clean film is traced.
for body in '{"path": [[0.1, 0.9], [0.9, 0.9]], "width": 0}' '{"box": {"X": 0.1, "Y": 0.1, "W": 0.5, "H": 0.5}}'; do
  got=$(api POST /api/frames/r1-001/dust/triage -d "$body")
  eq "triage $body" "$(status)" 200
  eq "triage keys $body" "$(jq -c 'keys_unsorted' <<<"$got")" '["spots","pixels","traced"]'
done
eq "traced line" "$(api POST /api/frames/r1-001/dust/triage -d '{"path": [[0.1, 0.9], [0.9, 0.9]], "width": 0}' \
  | jq -c '[.traced, (.spots | length > 0)]')" '[true,true]'
# The hair list is an array; the frame's own automatic removal covers its
# specks, so none is listed.
got=$(api POST /api/frames/r1-001/dust/hairs -d 'ignored')
eq "hairs" "$(status)" 200
eq "hairs array" "$(jq -r '.candidates | type' <<<"$got")" array
eq "hairs covered" "$(jq -c . <<<"$got")" '{"candidates":[]}'
eq "hairs unknown" "$(api POST /api/frames/r9-001/dust/hairs | jq -r .error; status)" "$(printf 'no such frame\n404')"
# ----- The network engine with a dust file -----
# A dust-shaped network (a U-Net, three channels in and one out) written
# with the runtime's PyTorch test nets: every weight and bias 0 but the last
# bias, 5, so it is sure of every pixel and marks the whole 60 x 40 picture
# when it runs, where the classic engine marks a few specks.
if /usr/bin/python3 -c 'import torch' 2>/dev/null; then
  /usr/bin/python3 - "$T/dust.kvnn" "$(dirname "$0")/../../nn/testing" <<'EOF' || fail "writing the dust network"
import sys
import torch
sys.path.insert(0, sys.argv[2])
import torchnets
net = torchnets.UNet(3, 1, [2, 2])
with torch.no_grad():
    for conv in net.convs:
        conv.weight.zero_()
        conv.bias.zero_()
    net.convs[-1].bias.fill_(5)
open(sys.argv[1], 'wb').write(torchnets.kvnn(net.header("dust", 3, 1), net))
EOF
  rm -f "$lib"/rolls/r1/cache/dust/*.msk
  stop
  # No GPU: the automatic choice stays classic; "ai" runs the network on
  # the processors.
  export KV_DUST_MODEL=$T/dust.kvnn
  start
  mask r1-001
  [[ ${got%|*} == classic && ${got#*|} -lt 2400 ]] || fail "file without device: $got"
  mask r1-001 '?engine=ai'
  eq "ai without device" "$got" "AI on CPU|2400"
  mask r1-001 '?engine=ai&hair=faint'
  eq "ai without device, faint hairs" "$got" "AI on CPU, + faint hairs|2400"
  stop
  # A processor OpenCL device (pocl) opted in: the network is available,
  # the automatic choice takes it and the label names the device as the
  # OpenCL driver reports it.
  if [[ -e /etc/OpenCL/vendors/pocl.icd ]] && command -v clinfo >/dev/null; then
    device=$(PELORIN_OPENCL_CPU=1 clinfo -l 2>/dev/null | sed -n 's/^.*Device #0: //p' | head -1)
    [[ -n $device ]] || fail "clinfo names no pocl device"
    export PELORIN_OPENCL_CPU=1
    start
    mask r1-001
    eq "ai on pocl" "$got" "AI on $device|2400"
    mask r1-001 '?engine=classic'
    [[ ${got%|*} == classic && ${got#*|} -lt 2400 ]] || fail "classic with a device: $got"
    stop
    unset PELORIN_OPENCL_CPU
  else
    echo "dust: no pocl OpenCL driver (or no clinfo); the device label is not checked"
  fi
  unset KV_DUST_MODEL
else
  echo "dust: python3-torch missing; the network engine is not checked"
fi
echo "dust: ok"
