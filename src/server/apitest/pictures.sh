# The picture endpoints against the real binary: thumbnails and renders
# (decoded with djpeg), revalidation with ETags, the half-float proxy
# (read with numpy), originals with byte ranges (compared with dd),
# frames whose originals are archived away, an id handed out again after
# a delete, and the export refusals.
#   bash pictures.sh BINARY
source "$(dirname "$0")/lib.sh"
need convert djpeg dd cmp /usr/bin/python3
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "skipped: numpy missing"; exit 77; }

# A library seeded on disk before the server starts: roll "r1" with a
# 64x48 JPEG frame, two archived frames (one with kept previews, one
# without) and a last frame that is deleted and replaced below.
seed_frame() {  # ID NAME [OFFLINE]
  local id=$1 name=$2 offline=${3:-false}
  jq -n --arg id "$id" --arg name "$name" --argjson offline "$offline" \
    --argjson size "$(stat -c %s "$lib/rolls/r1/raw/$name")" \
    --argjson i "${id##*-}" \
    '{id: $id, rollId: "r1", index: $i, mode: "import", files: [{name: $name, size: $size}],
      captured: "2026-03-01T10:00:00Z", offline: $offline,
      params: {mode: "c41", stock: "c41", contrast: 1, saturation: 1}}' \
    > "$lib/rolls/r1/frames/$id.json"
}
mkdir -p "$lib/rolls/r1/raw" "$lib/rolls/r1/frames" "$lib/rolls/r1/thumbs"
jq -n '{id: "r1", name: "Roll r1", stock: "c41"}' > "$lib/rolls/r1/roll.json"
convert -size 64x48 gradient:orange-navy -quality 95 "$lib/rolls/r1/raw/001.JPG" || fail "convert"
convert -size 64x48 gradient:white-black "$lib/rolls/r1/raw/002.JPG"
convert -size 64x48 gradient:white-black "$lib/rolls/r1/raw/003.JPG"
convert -size 40x30 gradient:red-blue "$lib/rolls/r1/raw/004.JPG"
seed_frame r1-001 001.JPG
seed_frame r1-002 002.JPG true
seed_frame r1-003 003.JPG true
seed_frame r1-004 004.JPG
convert -size 24x16 xc:green "$lib/rolls/r1/thumbs/r1-002.jpg"
convert -size 48x32 xc:blue "$lib/rolls/r1/thumbs/r1-002-view.jpg"
start

# get PATH [curl args...]: GET with the headers to $T/headers and the body
# to $T/body; prints the status.
get() {
  local p=$1
  shift
  rm -f "$T/body"
  curl -sS -D "$T/headers" -o "$T/body" -w '%{http_code}' "$@" "$base$p" || fail "curl GET $p"
}
header() { tr -d '\r' < "$T/headers" | sed -n "s/^$1: //Ip" | head -1; }
# dims FILE: "width height" of a JPEG, as djpeg decodes it.
dims() { djpeg -pnm "$1" | head -c 64 | sed -n 2p; }

# ----- Thumbnail: decodes, revalidates, changes with an edit -----
eq "thumb" "$(get /api/frames/r1-001/thumb)" 200
eq "thumb type" "$(header Content-Type)" "image/jpeg"
eq "thumb cache" "$(header Cache-Control)" "private, max-age=0, must-revalidate"
djpeg -pnm "$T/body" > /dev/null || fail "thumb does not decode"
tag=$(header ETag)
[[ $tag =~ ^\"t[0-9]+-proxy-0-0-[0-9-]+\"$ ]] || fail "thumb tag $tag"
# The first picture records the frame's size ("rev" + 1): ask again.
get /api/frames/r1-001/thumb > /dev/null
tag=$(header ETag)
cp "$T/body" "$T/thumb1"
eq "thumb 304" "$(get /api/frames/r1-001/thumb -H "If-None-Match: $tag")" 304
eq "304 body" "$(cat "$T/body" 2>/dev/null | wc -c)" 0
eq "304 tag" "$(header ETag)" "$tag"
eq "weak tag" "$(get /api/frames/r1-001/thumb -H "If-None-Match: W/$tag")" 200
expect_status 200 PATCH /api/frames/r1-001 -H 'Content-Type: application/json' -d '{"rating": 4}' > /dev/null
eq "after edit" "$(get /api/frames/r1-001/thumb -H "If-None-Match: $tag")" 200
[[ $(header ETag) != "$tag" ]] || fail "tag unchanged after a rating change"
djpeg -pnm "$T/body" > /dev/null || fail "thumb after edit does not decode"

# ----- Render: size and colour space in the tag, decodable JPEG -----
rev=$(jq .rev "$lib/rolls/r1/frames/r1-001.json")
# query | size in the tag | colour space in the tag | long edge decoded ("" not checked)
while IFS='|' read -r q size cs edge; do
  [[ -z $q ]] && continue
  eq "render $q" "$(get "/api/frames/r1-001/render$q")" 200
  eq "render $q type" "$(header Content-Type)" "image/jpeg"
  t=$(header ETag)
  [[ $t =~ ^\"r$rev-$size-$cs-proxy-0-0-[0-9-]+\"$ ]] || fail "render $q: tag $t"
  djpeg -pnm "$T/body" > /dev/null || fail "render $q does not decode"
  if [[ -n $edge ]]; then
    read -r w h <<< "$(dims "$T/body")"
    eq "render $q edge" "$((w > h ? w : h))" "$edge"
  fi
  eq "render $q 304" "$(get "/api/frames/r1-001/render$q" -H "If-None-Match: $t")" 304
done <<'EOF'
?size=40|40|srgb|40
?size=32&cs=p3|32|p3|32
?size=800|800|srgb|
?size=0|2000|srgb|
?size=-5|2000|srgb|
?size=5000|2000|srgb|
?size=x|2000|srgb|
|2000|srgb|
?size=40&cs=bogus|40|srgb|40
?size=40&cs=%22%0d%0aX-Evil:%201|40|srgb|40
EOF
get '/api/frames/r1-001/render?size=40&cs=%22%0d%0aX-Evil:%201' > /dev/null
[[ -z $(header X-Evil) ]] || fail "query text reached the headers"

# ----- Proxy: half floats, checked by numpy -----
eq "proxy" "$(get /api/frames/r1-001/proxy)" 200
eq "proxy type" "$(header Content-Type)" "application/octet-stream"
ptag=$(header ETag)
[[ $ptag =~ ^\"proxy-0-0-[0-9-]+\"$ ]] || fail "proxy tag $ptag"
/usr/bin/python3 - "$T/body" <<'EOF' || fail "proxy file"
import sys, numpy as np
b = open(sys.argv[1], 'rb').read()
assert b[:4] == b'KVH1', b[:4]
w, h = np.frombuffer(b[4:12], '<u4')
assert (w, h) == (64, 48), (w, h)
assert len(b) == 12 + 6 * w * h, len(b)
px = np.frombuffer(b[12:], '<f2').reshape(h, w, 3)
assert np.isfinite(px).all() and px.max() > 0
EOF
eq "proxy 304" "$(get /api/frames/r1-001/proxy -H "If-None-Match: $ptag")" 304

# ----- Originals: download, ranges, exact names only -----
eq "raw" "$(get /api/frames/r1-001/raw/001.JPG)" 200
cmp -s "$T/body" "$lib/rolls/r1/raw/001.JPG" || fail "raw bytes differ"
eq "raw disposition" "$(header Content-Disposition)" "attachment; filename=\"001.JPG\"; filename*=UTF-8''001.JPG"
eq "raw type" "$(header Content-Type)" "image/jpeg"
eq "range" "$(get /api/frames/r1-001/raw/001.JPG -r 100-199)" 206
dd if="$lib/rolls/r1/raw/001.JPG" bs=1 skip=100 count=100 status=none > "$T/dd"
cmp -s "$T/body" "$T/dd" || fail "range differs from dd"
lm=$(get /api/frames/r1-001/raw/001.JPG > /dev/null; header Last-Modified)
eq "if-modified-since" "$(get /api/frames/r1-001/raw/001.JPG -H "If-Modified-Since: $lm")" 304
for name in ..%2F..%2Fetc%2Fpasswd passwd 001.jpg 002.JPG; do
  eq "raw $name" "$(get "/api/frames/r1-001/raw/$name" --path-as-is)" 404
  eq "raw $name body" "$(jq -r .error "$T/body")" "no such file"
done

# ----- Unknown frames -----
for p in thumb render proxy raw/001.JPG; do
  eq "unknown $p" "$(get "/api/frames/r9-001/$p")" 404
  eq "unknown $p body" "$(jq -r .error "$T/body")" "no such frame"
done

# ----- Archived frames (marked by hand in the records) -----
# id | path | status | file the body equals, or the error text
while IFS='|' read -r id p want what; do
  [[ -z $id ]] && continue
  eq "$id $p" "$(get "/api/frames/$id/$p")" "$want"
  if [[ $want == 200 ]]; then
    cmp -s "$T/body" "$lib/rolls/r1/thumbs/$what" || fail "$id $p: not the kept preview"
    eq "$id $p archived" "$(header X-Archived)" 1
    eq "$id $p type" "$(header Content-Type)" "image/jpeg"
  else
    eq "$id $p body" "$(jq -r .error "$T/body")" "$what"
  fi
done <<'EOF'
r1-002|thumb|200|r1-002.jpg
r1-002|render?size=300|200|r1-002-view.jpg
r1-002|proxy|409|archived: bring the frame back to edit it
r1-003|thumb|404|no preview kept for this archived frame
r1-003|render|404|no preview kept for this archived frame
r1-003|proxy|409|archived: bring the frame back to edit it
EOF

# ----- A deleted frame's id handed out again -----
get /api/frames/r1-004/thumb > /dev/null
get /api/frames/r1-004/thumb > /dev/null
oldtag=$(header ETag)
cp "$T/body" "$T/old4"
expect_status 200 DELETE /api/frames/r1-004 > /dev/null
convert -size 30x60 gradient:yellow-green "$T/new.jpg"
expect_status 200 POST /api/rolls/r1/upload -F "f=@$T/new.jpg" > /dev/null
[[ -f $lib/rolls/r1/frames/r1-004.json ]] || fail "the upload did not reuse r1-004"
eq "reused id" "$(get /api/frames/r1-004/thumb -H "If-None-Match: $oldtag")" 200
[[ $(header ETag) != "$oldtag" ]] || fail "reused id got the old tag"
cmp -s "$T/body" "$T/old4" && fail "reused id got the old thumbnail"
djpeg -pnm "$T/body" > /dev/null || fail "new thumbnail does not decode"

# ----- Export refusals -----
while IFS='|' read -r body want err; do
  [[ -z $body ]] && continue
  eq "export $body" "$(api POST /api/export -H 'Content-Type: application/json' -d "$body"; status)" \
    "$(printf '{"error":"%s"}\n%s' "$err" "$want")"
done <<'EOF'
{"ids": []}|400|nothing selected
{}|400|nothing selected
EOF
[[ $(api POST /api/export -d 'nope'; status) == *400 ]] || fail "undecodable export body"
echo "pictures: ok"
