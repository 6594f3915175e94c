# The roll endpoints against the real binary: creation, changes (each
# followed by jq on the stored record), deletion, the flat field without a
# camera, and the shared levels of rolls of 4 and 11 frames. Flat captures
# with a camera are checked in process (rollapi_test.cpp).
#   bash rolls.sh BINARY
source "$(dirname "$0")/lib.sh"

# ----- A library seeded on disk: rolls "s4" and "s11" whose frames carry
# density levels, plus one frame without levels each; roll "bare" with a
# frame that was never analysed. -----
seed_roll() {  # ID
  mkdir -p "$lib/rolls/$1/raw" "$lib/rolls/$1/frames"
  jq -n --arg id "$1" '{id: $id, name: ("Roll " + $id), stock: "c41", created: "2024-05-01T10:00:00Z",
                        defaults: {mode: "c41", stock: "c41", exposure: 0.25}}' > "$lib/rolls/$1/roll.json"
}
seed_frame() {  # ROLL INDEX BASE DLO DHI (JSON lists)
  local id
  id=$(printf '%s-%03d' "$1" "$2")
  jq -n --arg id "$id" --arg roll "$1" --argjson i "$2" --argjson b "$3" --argjson lo "$4" --argjson hi "$5" \
    '{id: $id, rollId: $roll, index: $i, mode: "import", files: [],
      params: {mode: "c41", stock: "c41", base: $b, dlo: $lo, dhi: $hi, exposure: 0.1}}' \
    > "$lib/rolls/$1/frames/$id.json"
}
seed_roll s4
i=0
for v in 0.4 0.1 0.3 0.2; do
  i=$((i + 1))
  seed_frame s4 $i "[$v, 0.5, 0.6]" "[0.0$i, 0.1, 0.2]" "[1.$i, 2.$i, 1.5]"
done
seed_frame s4 5 '[0.9, 0, 0.9]' '[0, 0, 0]' '[3, 3, 3]'   # no green base: no levels
seed_roll s11
i=0
for v in 0.07 0.11 0.02 0.09 0.01 0.05 0.10 0.03 0.08 0.04 0.06; do
  i=$((i + 1))
  seed_frame s11 $i "[$v, 0.$((i + 10)), 0.5]" "[$v, 0.0$((i % 10)), 0.$i]" "[1$v, 2.$((i * 7 % 11)), 1.$i]"
done
seed_frame s11 12 '[0.9, 0.9, 0.9]' '[2, 2, 2]' '[1, 1, 1]'   # high not above low
seed_roll bare
seed_frame bare 1 '[0, 0, 0]' '[0, 0, 0]' '[0, 0, 0]'
start

roll() { jq -S . "$lib/rolls/$1/roll.json"; }            # the stored roll record
frame() { jq -S . "$lib/rolls/${1%-*}/frames/$1.json"; }  # the stored frame record

# ----- Create -----
body=$(expect_status 200 POST /api/rolls -d '{"name": "Test", "frames": 9, "id": "x", "hearts": 2, "notes": "n"}')
id=$(jq -r .id <<<"$body")
[[ $id =~ ^[0-9]{8}-test$ ]] || fail "created id $id"
eq "create: reply is the record" "$(jq -S . <<<"$body")" "$(roll "$id")"
eq "create: counts" "$(roll "$id" | jq -c '[.frames, .hearts, .notes, .stock, .defaults.stock]')" '[0,0,"n","c41","c41"]'
eq "create: no pack, no offline" "$(roll "$id" | jq -c '[has("packed"), has("offline")]')" '[false,false]'
body=$(expect_status 200 POST /api/rolls -d '{"name": "Test"}')
[[ $(jq -r .id <<<"$body") != "$id" ]] || fail "second roll took the same id"
while IFS='|' read -r send want; do
  [[ -z $send ]] && continue
  eq "create $send" "$(expect_status 400 POST /api/rolls -d "$send" | jq -r .error)" "$want"
done <<'EOF'
nope|invalid character 'o' in literal null (expecting 'u')
{"name": 5}|json: cannot unmarshal number into Go struct field Roll.name of type string
{"name":|unexpected EOF
EOF
eq "create: empty body" "$(expect_status 400 POST /api/rolls | jq -r .error)" "EOF"

# ----- Change: body | jq path in the stored record | its value after, or
# "same" when the whole record must stay as it was. Every other key of the
# record must stay as it was. -----
while IFS='|' read -r send filter want; do
  [[ -z $send ]] && continue
  before=$(roll "$id")
  reply=$(expect_status 200 PATCH "/api/rolls/$id" -d "$send")
  after=$(roll "$id")
  eq "$send: reply" "$(jq -S . <<<"$reply")" "$after"
  if [[ $want == same ]]; then
    eq "$send: record" "$after" "$before"
    continue
  fi
  eq "$send: $filter" "$(jq -c "$filter" <<<"$after")" "$want"
  eq "$send: the rest" "$(jq -c "del($filter)" <<<"$after")" "$(jq -c "del($filter)" <<<"$before")"
done <<'EOF'
{"notes": "changed"}|.notes|"changed"
{"NOTES": "folded"}|.notes|"folded"
{"defaults": {"exposure": 0.5}}|.defaults.exposure|0.5
{"lastUsed": "2020-01-02T03:04:05Z"}||same
{"LASTUSED": "2020-01-02T03:04:05Z"}||same
{"Offline": {"archive": "/x"}}||same
{"offline": {"archive": "/x"}}||same
{"FRAMES": 9}||same
{"frames": 9, "hearts": 3}||same
{"Packed": {"files": 3}}||same
{"Hearts": 4, "ID": "other", "id": "other"}||same
{"nosuchkey": 1, "format": null}||same
EOF

# A new stock gives the default recipe that stock's settings; the same
# stock again leaves the recipe alone.
expect_status 200 PATCH "/api/rolls/$id" -d '{"defaults": {"exposure": 0.7, "base": [0.5, 0.4, 0.3]}}' > /dev/null
expect_status 200 PATCH "/api/rolls/$id" -d '{"stock": "portra400"}' > /dev/null
eq "stock: recipe" "$(roll "$id" | jq -c '[.stock, .defaults.stock, .defaults.exposure, .defaults.base]')" \
  '["portra400","portra400",0,[0.5,0.4,0.3]]'
expect_status 200 PATCH "/api/rolls/$id" -d '{"defaults": {"exposure": 0.3}}' > /dev/null
before=$(roll "$id")
expect_status 200 PATCH "/api/rolls/$id" -d '{"stock": "portra400"}' > /dev/null
eq "same stock: nothing changes" "$(roll "$id")" "$before"

# Refusals, and nothing written: a value of the wrong type changes nothing,
# not even the keys beside it; values past the limits are refused.
before=$(roll "$id")
while IFS='|' read -r path send code want; do
  [[ -z $path ]] && continue
  got=$(expect_status "$code" PATCH "$path" -d "$send" | jq -r .error)
  [[ -z $want || $got == "$want" ]] || fail "PATCH $path $send: '$got', want '$want'"
done <<EOF
/api/rolls/$id|[1, 2]|400|
/api/rolls/$id|"notes"|400|
/api/rolls/$id|{"notes":|400|unexpected EOF
/api/rolls/$id|{"notes": 5, "camera": "Mamiya 7"}|400|json: cannot unmarshal number into Go struct field Roll.notes of type string
/api/rolls/$id|{"defaults": {"exposure": 1e308}}|400|defaults.exposure must be between -32 and 32 (got 1e+308)
/api/rolls/nosuch|{"notes": "n"}|404|no such roll
/api/rolls/a%2F..%2Fb|{"notes": "n"}|404|no such roll
EOF
eq "refusals wrote nothing" "$(roll "$id")" "$before"

# ----- Flat field without a camera; dropping it -----
eq "flat: unknown roll" "$(expect_status 404 POST /api/rolls/nosuch/flat | jq -r .error)" "no such roll"
eq "flat: no camera" "$(expect_status 409 POST "/api/rolls/$id/flat" | jq -r .error)" "camera not connected"
mkdir -p "$lib/rolls/$id/flat" && echo keep > "$lib/rolls/$id/flat/gain.bin"
expect_status 200 PATCH "/api/rolls/$id" -d '{"hasFlat": true, "flatRev": 4}' > /dev/null
reply=$(expect_status 200 DELETE "/api/rolls/$id/flat")
eq "drop flat: reply" "$(jq -S . <<<"$reply")" "$(roll "$id")"
eq "drop flat" "$(roll "$id" | jq -c '[.hasFlat, .flatRev]')" '[false,5]'
eq "drop flat keeps the files" "$(cat "$lib/rolls/$id/flat/gain.bin")" "keep"
eq "drop flat: unknown roll" "$(expect_status 404 DELETE /api/rolls/nosuch/flat | jq -r .error)" "no such roll"

# ----- Shared levels -----
# The shared set as jq computes it from the stored frames: per channel the
# ascending values' element at round(f (n - 1)) (halves away from zero) of
# the frames with levels (green high above green low, green base above 0).
want_levels() {  # ROLL
  cat "$lib/rolls/$1/frames/"*.json | jq -s -c '
    map(.params | select(.dhi[1] > .dlo[1] and .base[1] > 0)) as $f
    | ($f | length) as $n
    | def pick(k; f): [range(3) as $c | [$f[] | .[k][$c]] | sort | .[(f * ($n - 1)) | round]];
      {base: pick("base"; 0.5), dlo: pick("dlo"; 0.15), dhi: pick("dhi"; 0.85)}'
}
for r in s4 s11; do
  want=$(want_levels $r)
  reply=$(expect_status 200 POST "/api/rolls/$r/sync" -d '{}')
  eq "sync $r: reply" "$(jq -S . <<<"$reply")" "$(roll $r)"
  eq "sync $r: roll" "$(roll $r | jq -c '.defaults | {base, dlo, dhi}')" "$want"
  eq "sync $r: roll locked" "$(roll $r | jq .defaults.levelsLocked)" true
  for f in "$lib/rolls/$r/frames/"*.json; do
    eq "sync $f" "$(jq -c '.params | {base, dlo, dhi}' "$f")" "$want"
    eq "sync $f: locked, rev, srcRev" "$(jq -c '[.params.levelsLocked, .rev, .srcRev // 0]' "$f")" '[true,1,0]'
  done
done
# The tables as numbers: n = 4 takes base 0.3 (position 2), low 0.01
# (position 0), high 1.4 (position 3); n = 11 takes positions 5, 2 and 9.
eq "s4 first channel" "$(roll s4 | jq -c '[.defaults.base[0], .defaults.dlo[0], .defaults.dhi[0]]')" '[0.3,0.01,1.4]'
eq "s11 first channel" "$(roll s11 | jq -c '[.defaults.base[0], .defaults.dlo[0], .defaults.dhi[0]]')" '[0.06,0.03,10.1]'

# From one frame: its levels everywhere.
expect_status 200 POST /api/rolls/s4/sync -d '{"from": "s4-002"}' > /dev/null
ref=$(frame s4-002 | jq -c '.params | {base, dlo, dhi}')
eq "from: roll" "$(roll s4 | jq -c '.defaults | {base, dlo, dhi}')" "$ref"
eq "from: frame 4" "$(frame s4-004 | jq -c '.params | {base, dlo, dhi}')" "$ref"

while IFS='|' read -r r send code want; do
  [[ -z $r ]] && continue
  eq "sync $r $send" "$(expect_status "$code" POST "/api/rolls/$r/sync" -d "$send" | jq -r .error)" "$want"
done <<'EOF'
s4|{"from": "nosuch"}|400|reference frame has not been analysed yet
s4|{"from": "bare-001"}|400|reference frame has not been analysed yet
bare|{}|400|no analysed frames on this roll yet
bare|not json|400|no analysed frames on this roll yet
bare|{"unlock": "yes"}|400|no analysed frames on this roll yet
s4|{"method": "fit"}|400|fitting a roll's levels isn't built yet
nosuch|{"from": "s4-001"}|404|no such roll
EOF
eq "sync without a body" "$(expect_status 400 POST /api/rolls/bare/sync | jq -r .error)" \
  "no analysed frames on this roll yet"

# Unlock: {"ok": true}, and every lock cleared.
eq "unlock" "$(expect_status 200 POST /api/rolls/s11/sync -d '{"unlock": true}' | jq -c .)" '{"ok":true}'
eq "unlock: roll" "$(roll s11 | jq .defaults.levelsLocked)" false
for f in "$lib/rolls/s11/frames/"*.json; do
  eq "unlock $f" "$(jq .params.levelsLocked "$f")" false
done

# ----- Delete -----
eq "delete" "$(expect_status 200 DELETE "/api/rolls/$id" | jq -c .)" '{"ok":true}'
[[ ! -e $lib/rolls/$id ]] || fail "roll folder still there"
ls "$lib/trash" | grep -q "^$id-" || fail "roll folder not in the trash"
eq "delete again" "$(expect_status 404 DELETE "/api/rolls/$id" | jq -r .error)" "no such roll"
eq "listed" "$(expect_status 200 GET /api/rolls | jq -c "map(.id) | index(\"$id\")")" null

stop
echo "rolls: ok"
