# The frame endpoints against the real binary: listing filters, edits with
# the stored record checked after each one ("rev", "srcRev"), deletion,
# analysis and copying settings.
#   bash frames.sh BINARY
source "$(dirname "$0")/lib.sh"
need convert

# A library seeded on disk before the server starts: roll "r1" with five
# small JPEG frames, roll "r2" with one.
seed_frame() {  # ROLL INDEX
  local roll=$1 i=$2 id name
  id=$(printf '%s-%03d' "$roll" "$i")
  name=$(printf '%03d.JPG' "$i")
  convert -size 48x32 gradient:orange-navy "$lib/rolls/$roll/raw/$name" || fail "convert"
  jq -n --arg id "$id" --arg roll "$roll" --argjson i "$i" --arg name "$name" \
    --argjson size "$(stat -c %s "$lib/rolls/$roll/raw/$name")" \
    '{id: $id, rollId: $roll, index: $i, mode: "import", files: [{name: $name, size: $size}],
      params: {mode: "c41", stock: "c41", contrast: 1, saturation: 1,
               dust: {auto: false, sensitivity: 0.5, maxSize: 0, spots: [{x: 0.5, y: 0.5, r: 0.01}]}}}' \
    > "$lib/rolls/$roll/frames/$id.json"
}
for roll in r1 r2; do
  mkdir -p "$lib/rolls/$roll/raw" "$lib/rolls/$roll/frames"
  jq -n --arg id "$roll" '{id: $id, name: ("Roll " + $id), stock: "c41"}' > "$lib/rolls/$roll/roll.json"
done
for i in 1 2 3 4 5; do seed_frame r1 "$i"; done
seed_frame r2 1
start

rec() { cat "$lib/rolls/${1%-*}/frames/$1.json"; }  # the stored record of frame $1
revs() { rec "$1" | jq -r '"\(.rev // 0) \(.srcRev // 0)"'; }

# patch ID BODY WANT_STATUS: sends the edit; prints the reply body.
patch() { expect_status "$3" PATCH "/api/frames/$1" -H 'Content-Type: application/json' -d "$2"; }

# ----- Edits of the marks, each followed by the stored record -----
# body | jq over the record | want | rev step | srcRev step
while IFS='|' read -r body filter want drev dsrc; do
  [[ -z $body ]] && continue
  before=($(revs r1-001))
  patch r1-001 "$body" 200 > /dev/null
  eq "$body: $filter" "$(rec r1-001 | jq -c "$filter")" "$want"
  after=($(revs r1-001))
  eq "$body: rev" "${after[0]}" "$((before[0] + drev))"
  eq "$body: srcRev" "${after[1]}" "$((before[1] + dsrc))"
done <<'EOF'
{"rating": 9}|.rating|5|1|0
{"rating": -2}|.rating|0|1|0
{"rating": 3, "heart": true, "label": "red"}|[.rating, .heart, .label]|[3,true,"red"]|1|0
{"tags": ["a", "b"], "notes": "harbour"}|[.tags, .notes]|[["a","b"],"harbour"]|1|0
{"tags": null, "rating": null, "label": null}|[.tags, .rating, .label]|[["a","b"],3,"red"]|1|0
{"tags": [], "label": ""}|[.tags, .label]|[null,""]|1|0
{"params": {"exposure": 0.3}}|.params.exposure|0.3|1|0
{"params": {"dust": {"sensitivity": 0.8}}}|.params.dust|{"auto":false,"sensitivity":0.8,"maxSize":0,"spots":[{"x":0.5,"y":0.5,"r":0.01}]}|1|1
{"params": {"dust": {"sensitivity": 0.8}}}|.params.dust.sensitivity|0.8|1|0
{"params": {"grain": 0.25}}|.params.grain|0.25|1|1
{"params": {"lens": {"model": "Old", "focal": 50}}}|.params.lens|{"model":"Old","focal":50,"zoom":[0,0],"dist":[0,0,0],"frameMM":[0,0]}|1|0
{"params": {"lens": {"maker": "X"}}}|.params.lens|{"maker":"X","zoom":[0,0],"dist":[0,0,0],"frameMM":[0,0]}|1|0
{"params": {"lens": null}}|.params.lens|null|1|0
{"params": {"base": [0.2, 0.3]}}|.params.base|[0.2,0.3,0]|1|0
{"params": {"crop": {"x": 0.1, "w": 0.5}}}|.params.crop|{"X":0.1,"Y":0,"W":0.5,"H":0}|1|0
{"params": {"style": {"name": "warm"}}}|.params.style.name|"warm"|1|0
{"params": {"style": null}}|.params.style|null|1|0
{"stock": "hp5"}|[.params.stock, .params.mode, .params.exposure, .params.crop.W, .params.dust.sensitivity, .params.dust.spots[0].x]|["hp5","bw",0,0.5,0.8,0.5]|1|0
EOF

# Only the exposure changed with the exposure edit: everything else of the
# recipe is as before (a first edit writes the seeded record out in full).
patch r1-002 '{"notes": ""}' 200 > /dev/null
before=$(rec r1-002 | jq -c '.params | del(.exposure)')
patch r1-002 '{"params": {"exposure": -1}}' 200 > /dev/null
eq "exposure only" "$(rec r1-002 | jq -c '.params | del(.exposure)')" "$before"
eq "exposure" "$(rec r1-002 | jq -c .params.exposure)" "-1"

# The reply is the changed frame, as stored.
eq "reply is the record" "$(patch r1-002 '{"notes": "n"}' 200 | jq -S -c .)" "$(rec r1-002 | jq -S -c .)"

# ----- Edit failures: the record stays as it was -----
while IFS='|' read -r id body want_status want_error; do
  [[ -z $id ]] && continue
  before=$(rec r1-003)
  got=$(patch "$id" "$body" "$want_status")
  eq "$body: error" "$(jq -r .error <<<"$got" | cut -c1-${#want_error})" "$want_error"
  eq "$body: record" "$(rec r1-003)" "$before"
done <<'EOF'
nope|{"rating": 1}|404|no such frame
r1-003|{"rating": "x"}|400|json: cannot unmarshal string
r1-003|not json|400|invalid character
r1-003|{"heart": true, "params": {"exposure": "x"}}|400|json: cannot unmarshal string
EOF

# A record that cannot be written answers 500, not "no such frame".
mv "$lib/rolls/r1/frames/r1-004.json" "$T/r1-004.json"
mkdir -p "$lib/rolls/r1/frames/r1-004.json/blocker"
patch r1-004 '{"rating": 2}' 500 > /dev/null
rm -rf "$lib/rolls/r1/frames/r1-004.json"
mv "$T/r1-004.json" "$lib/rolls/r1/frames/r1-004.json"

# ----- Two simultaneous edits of different keys both survive -----
for n in $(seq 1 15); do
  curl -sS -o /dev/null -X PATCH "$base/api/frames/r1-005" -d "{\"params\": {\"exposure\": $n}}" &
  a=$!
  curl -sS -o /dev/null -X PATCH "$base/api/frames/r1-005" -d "{\"notes\": \"n$n\", \"params\": {\"contrast\": $n}}" &
  b=$!
  wait "$a" "$b"
  eq "concurrent $n" "$(rec r1-005 | jq -c '[.params.exposure, .params.contrast, .notes]')" "[$n,$n,\"n$n\"]"
  eq "concurrent $n rev" "$(rec r1-005 | jq .rev)" "$((2 * n))"
done

# ----- Listing -----
patch r1-001 '{"label": "red"}' 200 > /dev/null
patch r1-002 '{"rating": 5}' 200 > /dev/null
patch r1-003 '{"rating": 4, "heart": true}' 200 > /dev/null
patch r2-001 '{"rating": 4, "heart": true}' 200 > /dev/null
# r1-001: rating 3, heart, label red, notes harbour; r1-002: 5; r1-003: 4 +
# heart; r1-004, r1-005: 0; r2-001: 4 + heart.
while IFS='|' read -r query want; do
  [[ -z $query ]] && continue
  eq "GET ?$query" "$(expect_status 200 GET "/api/frames?$query" | jq -c '[(. // [])[].id] | sort')" "$want"
done <<'EOF'
roll=r1&stars=3&hearts=1|["r1-001","r1-003"]
roll=r1&stars=4&hearts=1|["r1-003"]
roll=r1&stars=abc|["r1-001","r1-002","r1-003","r1-004","r1-005"]
roll=r1&stars=4|["r1-002","r1-003"]
roll=r1&stars=%2B4|["r1-002","r1-003"]
roll=r1&stars=4.5|["r1-001","r1-002","r1-003","r1-004","r1-005"]
roll=r1&hearts=yes|["r1-001","r1-002","r1-003","r1-004","r1-005"]
stars=4&hearts=1|["r1-003","r2-001"]
label=red|["r1-001"]
q=HARBOUR|["r1-001"]
EOF
eq "empty list" "$(expect_status 200 GET '/api/frames?roll=none')" "null"

# ----- One frame -----
got=$(expect_status 200 GET /api/frames/r1-001)
eq "frame id" "$(jq -r .frame.id <<<"$got")" "r1-001"
eq "camToSRGB" "$(jq -c .camToSRGB <<<"$got")" "[1,0,0,0,1,0,0,0,1]"
eq "meta keys" "$(jq -c '.meta | has("FullW") and has("Make") and has("CamToSRGB")' <<<"$got")" "true"
eq "unknown frame" "$(expect_status 404 GET /api/frames/nope | jq -r .error)" "no such frame"

# ----- Copying settings -----
patch r1-001 '{"params": {"exposure": 0.7, "contrast": 1.4, "whitePoint": 0.2, "black": 0.1, "saturation": 1.6, "dust": {"auto": true, "sensitivity": 0.9}}}' 200 > /dev/null
patch r1-004 '{"notes": ""}' 200 > /dev/null  # the record written out in full
src=$(rec r1-001)
before=$(rec r1-004)
before_src=$(rec r1-001 | jq -c .params)
before_other=$(rec r1-003 | jq .rev)
got=$(expect_status 200 POST /api/frames/r1-001/copyto -d '{"ids": ["r1-001", "r1-004", "nope"], "tone": true}')
eq "copyto reply" "$got" '{"ok":true}'
eq "tone copied" "$(rec r1-004 | jq -c '.params | [.exposure, .contrast, .whitePoint, .black]')" "[0.7,1.4,0.2,0.1]"
eq "only tone" "$(rec r1-004 | jq -c '.params | del(.exposure, .contrast, .whitePoint, .black)')" \
  "$(jq -c '.params | del(.exposure, .contrast, .whitePoint, .black)' <<<"$before")"
eq "tone rev" "$(rec r1-004 | jq -c '[.rev, .srcRev]')" "$(jq -c '[.rev + 1, .srcRev]' <<<"$before")"
eq "source untouched" "$(rec r1-001 | jq -c .params)" "$before_src"
eq "others untouched" "$(rec r1-003 | jq .rev)" "$before_other"

before=$(rec r1-004)
expect_status 200 POST /api/frames/r1-001/copyto -d '{"ids": ["r1-004"], "dust": true}' > /dev/null
eq "dust copied, spots kept" "$(rec r1-004 | jq -c .params.dust)" \
  '{"auto":true,"sensitivity":0.9,"maxSize":0,"spots":[{"x":0.5,"y":0.5,"r":0.01}]}'
eq "dust is a source change" "$(rec r1-004 | jq -c '[.rev, .srcRev]')" "$(jq -c '[.rev + 1, .srcRev + 1]' <<<"$before")"

expect_status 200 POST /api/frames/r1-001/copyto -d '{"ids": ["r1-004"], "colour": true}' > /dev/null
eq "colour copied" "$(rec r1-004 | jq -c '.params | [.saturation, .stock, .levelsLocked]')" \
  "$(jq -c '.params | [.saturation, .stock, true]' <<<"$src")"

eq "copyto unknown source" "$(expect_status 404 POST /api/frames/nope/copyto -d '{"ids": []}' | jq -r .error)" "no such frame"
expect_status 400 POST /api/frames/r1-001/copyto -d '{"ids": 5}' > /dev/null

# ----- Analysis -----
eq "analyze unknown" "$(expect_status 500 POST /api/frames/nope/analyze | jq -r .error)" "no such frame"
got=$(expect_status 200 POST /api/frames/r1-002/analyze -d '{"keepGeometry": true}')
eq "analyzed" "$(jq .analyzed <<<"$got")" "true"
eq "analyzed stored" "$(rec r1-002 | jq .analyzed)" "true"
expect_status 200 POST /api/frames/r1-003/analyze -d 'not json' > /dev/null

# ----- Deletion -----
eq "delete" "$(expect_status 200 DELETE /api/frames/r1-005)" '{"ok":true}'
[[ ! -e $lib/rolls/r1/frames/r1-005.json ]] || fail "record still there"
eq "delete again" "$(expect_status 404 DELETE /api/frames/r1-005 | jq -r .error)" "no such frame"
eq "edit deleted" "$(patch r1-005 '{"rating": 1}' 404 | jq -r .error)" "no such frame"

stop
echo PASS
