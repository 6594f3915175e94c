# Archives, import, offline rolls and bring-back against the real binary:
# a written archive read by tar and par2, the catalogue, an import of a
# roll still present, forgetting an unknown archive, and an offline round
# trip whose originals come back byte for byte.
#   bash storage.sh BINARY
source "$(dirname "$0")/lib.sh"
need tar par2 convert identify sha256sum

start

roll=$(expect_status 200 POST /api/rolls -H 'Content-Type: application/json' \
  -d '{"name":"Trip","stock":"portra400","format":"135"}' | jq -r .id)
src=$T/src
mkdir -p "$src"
convert -size 2400x1600 gradient:'#402010-#d0c0a0' "$src/one.jpg"
convert -size 600x900 gradient:navy-white "$src/two.jpg"
expect_status 200 POST "/api/rolls/$roll/upload" -F "f=@$src/one.jpg" -F "f=@$src/two.jpg" > /dev/null
analysed() { [[ $(api GET "/api/frames?roll=$roll" | jq '[.[] | select(.analyzed)] | length') == 2 ]]; }
wait_for analysed
frames=($(api GET "/api/frames?roll=$roll" | jq -r '.[].id'))

# Checksums of the roll's originals and flat-field files before any move.
rolldir=$lib/rolls/$roll
sums=$T/before.sha256
(cd "$rolldir" && find raw flat -type f 2>/dev/null | sort | xargs sha256sum) > "$sums"
[[ -s $sums ]] || fail "no originals under $rolldir"

# ----- Refusals before any job -----
eq "archive: unknown roll" "$(expect_status 404 POST /api/rolls/nope/archive -d '{}' | jq -r .error)" "no such roll"
eq "import: no path" "$(expect_status 400 POST /api/archives/import -d '{}' | jq -r .error)" "path required"
eq "forget: unknown" "$(expect_status 404 DELETE "/api/archives?path=$T/none.pelorin.tar" | jq -r .error)" "no such archive"

# ----- Archive, keeping the roll -----
arch=$T/arch
mkdir -p "$arch"
expect_status 200 POST "/api/rolls/$roll/archive" -d "{\"dir\":\"$arch\"}" > /dev/null
recorded() { [[ $(api GET /api/archives | jq length) == 1 ]]; }
wait_for recorded
file=$(api GET /api/archives | jq -r '.[0].path')
[[ -f $file ]] || fail "archive $file missing"
eq "archive: present, inLibrary" "$(api GET /api/archives | jq -c '[.[0].present,.[0].inLibrary]')" "[true,true]"
tar -tvf "$file" > "$T/list" || fail "tar cannot list $file"
grep -q "raw/" "$T/list" || fail "no raw/ in $file"
par2s=("$file"*.par2)
[[ -f ${par2s[0]} ]] || fail "no .par2 beside $file"
par2 verify -q "${par2s[0]}" > "$T/par2.out" 2>&1 || { cat "$T/par2.out" >&2; fail "par2 verify"; }
eq "archive again: taken" "$(expect_status 409 POST "/api/rolls/$roll/archive" -d "{\"dir\":\"$arch\"}" | jq -r .error)" \
  "$file already exists: move or delete it first"
eq "inspect: roll id" "$(expect_status 200 GET /api/archives/inspect -G --data-urlencode "path=$file" | jq -r '[.rollId,.exists] | @tsv')" \
  "$roll	true"

# ----- Import of a roll still in the library -----
expect_status 200 POST /api/archives/import -d "{\"path\":\"$file\"}" > /dev/null
imported() { api GET /api/rolls | jq -e --arg id "$roll-2" 'map(select(.id == $id)) | length == 1' > /dev/null; }
wait_for imported
eq "import: name" "$(api GET /api/rolls | jq -r --arg id "$roll-2" '.[] | select(.id == $id) | .name')" "Trip (imported)"
importedFrames() { [[ $(api GET "/api/frames?roll=$roll-2" | jq length) == 2 ]]; }
wait_for importedFrames

# ----- Offline round trip -----
off=$T/off
mkdir -p "$off"
expect_status 200 POST "/api/rolls/$roll/offline" -d "{\"dir\":\"$off\"}" > /dev/null
allOffline() { [[ $(api GET "/api/frames?roll=$roll" | jq '[.[] | select(.offline)] | length') == 2 ]]; }
wait_for allOffline
# An archive that still verifies and holds every file is reused.
offfile=$(api GET /api/rolls | jq -r --arg id "$roll" '.[] | select(.id == $id) | .offline.archive')
eq "offline: reuses the archive" "$offfile" "$file"
if tar -tf "$offfile" | grep -E '(^|/)(thumbs|cache)/|\.tmp$'; then fail "offline archive holds thumbs, cache or .tmp"; fi
[[ -z $(find "$rolldir/raw" -type f 2>/dev/null) ]] || fail "originals still on disk while offline"
head=$(curl -sSI "$base/api/frames/${frames[0]}/view")
grep -qi '^X-Archived: 1' <<< "$head" || fail "view: no X-Archived: $head"
grep -qi '^Content-Type: image/jpeg' <<< "$head" || fail "view: not a JPEG: $head"
curl -sS -o "$T/view.jpg" "$base/api/frames/${frames[0]}/view"
eq "view: long edge" "$(identify -format '%[fx:max(w,h)]' "$T/view.jpg")" 1280
eq "bringback: unknown roll" "$(expect_status 404 POST /api/rolls/nope/bringback -d '{}' | jq -r .error)" "no such roll"

# Asking for an original of an offline frame brings it back.
name=$(api GET "/api/frames/${frames[0]}" | jq -r '.frame.files[0].name')
expect_status 200 GET "/api/frames/${frames[0]}/raw/$name" > /dev/null
oneBack() { [[ $(api GET "/api/frames/${frames[0]}" | jq -r '.frame.offline // false') == false ]]; }
wait_for oneBack

expect_status 200 POST "/api/rolls/$roll/bringback" -d '{}' > /dev/null
noneOffline() { [[ $(api GET "/api/frames?roll=$roll" | jq '[.[] | select(.offline)] | length') == 0 ]]; }
wait_for noneOffline
rollBack() { [[ $(api GET /api/rolls | jq -r --arg id "$roll" '.[] | select(.id == $id) | .offline // "none"') == none ]]; }
wait_for rollBack
(cd "$rolldir" && sha256sum --quiet -c "$sums") || fail "originals changed by the round trip"
eq "bringback: not archived" "$(expect_status 409 POST "/api/rolls/$roll/bringback" -d '{}' | jq -r .error)" "this roll isn't archived"
echo ok
