# Learned styles against the real binary: edits uploaded as PNG, JPEG
# (imagemagick) and HEIC (heif-enc) each give a style; styles.json is read
# by jq and its one-space indent checked by Python; pngcheck passes the
# example pair's PNG and jq -S leaves its JSON unchanged; refusals of a
# cut JPEG, an upload over 200 MiB and a huge PNG header (with the peak
# memory of the server); a damaged styles.json kept byte for byte.
#   bash styles.sh BINARY [CASE]    CASE: learn, refuse, damaged
source "$(dirname "$0")/lib.sh"
need convert heif-enc pngcheck cmp /usr/bin/python3

mkdir -p "$lib/rolls/r1/raw" "$lib/rolls/r1/frames"
jq -n '{id: "r1", name: "Styles", stock: "c41", defaults: {mode: "c41", stock: "c41"}}' > "$lib/rolls/r1/roll.json"
start

# A frame from a textured scan, and our own render of it as the "edit".
convert -size 900x600 plasma:fractal -blur 0x2 -quality 95 "$T/scan.jpg"
id=$(expect_status 200 POST /api/rolls/r1/upload -F "f=@$T/scan.jpg" | jq -r '.[0].id')
[[ -n $id && $id != null ]] || fail "no frame"
api GET "/api/frames/$id/render?size=1200" > "$T/render.jpg"
[[ $(status) == 200 ]] || fail "render: status $(status)"
convert "$T/render.jpg" -modulate 110,120 "$T/edit.png"
convert "$T/edit.png" -quality 92 "$T/edit.jpg"
heif-enc -q 90 -o "$T/edit.heic" "$T/edit.png" > /dev/null || fail "heif-enc"
styles=$lib/styles/styles.json

learn() { expect_status "$1" POST "/api/frames/$id/style/learn$3" --data-binary "@$2" -H 'Content-Type: text/plain'; }

if runs learn; then
  eq "learn: empty list" "$(expect_status 200 GET /api/styles | jq -c .)" '{"styles":[],"pairs":0}'
  n=0
  for f in edit.png edit.jpg edit.heic; do
    s=$(learn 200 "$T/$f" "?name=x") || exit 1
    eq "learn $f: name" "$(jq -r .name <<< "$s")" "x"
    [[ $(jq -r .id <<< "$s") =~ ^s[0-9]+$ ]] || fail "learn $f: id $(jq -r .id <<< "$s")"
    eq "learn $f: curves" "$(jq -c '.curves | map(length)' <<< "$s")" "[33,33,33]"
    n=$((n + 1))
    sleep 1.1
  done
  jq . "$styles" > /dev/null || fail "learn: jq cannot read styles.json"
  eq "learn: saved" "$(jq length "$styles")" 3
  /usr/bin/python3 - "$styles" << 'PY' || fail "learn: not the one-space layout"
import json, sys
text = open(sys.argv[1]).read()
sys.exit(0 if text == json.dumps(json.loads(text), indent=1, ensure_ascii=False) else 1)
PY
  list=$(expect_status 200 GET /api/styles)
  eq "learn: pairs" "$(jq .pairs <<< "$list")" 3
  ids=$(jq -r '.styles[].id' <<< "$list")
  eq "learn: newest first" "$ids" "$(jq -r '.[].id' "$styles" | sort -r)"
  eq "learn: newest is the HEIC's" "$(head -1 <<< "$ids")" "$(jq -r '.[2].id' "$styles")"
  for png in "$lib"/styles/pairs/*.png; do pngcheck -q "$png" > /dev/null || fail "pngcheck $png"; done
  for js in "$lib"/styles/pairs/*.json; do
    cmp -s <(jq -S --indent 1 . "$js") "$js" || fail "pair $js: keys not sorted"
  done
  # Rename and delete.
  first=$(head -1 <<< "$ids")
  eq "rename: blank" "$(expect_status 400 POST "/api/styles/$first/name" -d '{"name":" "}' | jq -r .error)" "name required"
  expect_status 200 POST "/api/styles/$first/name" -d '{"name":" Warm "}' > /dev/null
  eq "rename" "$(jq -r --arg id "$first" '.[] | select(.id == $id) | .name' "$styles")" "Warm"
  eq "delete unknown" "$(expect_status 200 DELETE /api/styles/nope)" '{"ok":true}'
  expect_status 200 DELETE "/api/styles/$first" > /dev/null
  eq "delete" "$(jq length "$styles")" 2
  # The default name, in the server's local time.
  s=$(learn 200 "$T/edit.png" "")
  eq "learn: default name" "$(jq -r .name <<< "$s")" "My style ($(date +%-d) $(LC_ALL=C date +%b))"
fi

if runs refuse; then
  # The huge header first, while the server's peak is still that of the
  # learning above.
  head -c $(( $(stat -c %s "$T/edit.jpg") / 2 )) "$T/edit.jpg" > "$T/cut.jpg"
  learn 400 "$T/cut.jpg" "" > "$T/r.json"
  [[ $(jq -r .error "$T/r.json") == "could not read the image: "* ]] || fail "cut: $(cat "$T/r.json")"
  eq "unknown frame" "$(expect_status 404 POST /api/frames/nope/style/learn --data-binary "@$T/edit.png" | jq -r .error)" \
    "no such frame"
  # A PNG header of 100,000 x 100,000 pixels.
  /usr/bin/python3 - "$T/huge.png" << 'PY'
import struct, sys, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100000, 100000, 8, 2, 0, 0, 0))
data += chunk(b'IDAT', zlib.compress(b'\0' * 300001)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(data)
PY
  hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
  before=$(hwm)
  eq "huge" "$(learn 400 "$T/huge.png" "" | jq -r .error)" \
    "could not read the image: the picture is too large (100000x100000)"
  after=$(hwm)
  echo "huge: peak memory $((before / 1024)) MiB before, $((after / 1024)) MiB after"
  (( (after - before) / 1024 < 100 )) || fail "huge: peak memory rose by $(((after - before) / 1024)) MiB"
  # 201 MiB: the picture's end lies beyond what is read.
  { head -c 1000 "$T/edit.jpg"; head -c $((201 * 1024 * 1024)) /dev/zero; tail -c +1001 "$T/edit.jpg"; } > "$T/big.jpg"
  learn 400 "$T/big.jpg" "" > /dev/null
fi

if runs damaged; then
  mkdir -p "$lib/styles"
  head -c 3000 /dev/urandom > "$T/garbage"
  cp "$T/garbage" "$styles"
  learn 200 "$T/edit.png" "" > /dev/null
  cmp "$T/garbage" "$styles.damaged" || fail "damaged: not kept byte for byte"
  eq "damaged: new list" "$(jq length "$styles")" 1
fi
echo ok
