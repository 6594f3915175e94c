# Import and upload against the real binary: stored originals compared
# with sha256sum, the folder walk (companions of raw files, letter case,
# links to folders), the failure answers, peak memory of a large upload and
# the refusal of a part over 2 GiB.
#   bash import.sh BINARY [CASE]    CASE: upload, import, big, huge
source "$(dirname "$0")/lib.sh"
need sha256sum truncate

samples=${PELORIN_SHARED_DIR:-/work/shared}/samples
cr2=$samples/raw/rawtran-IMG_5952.CR2
[[ -f $cr2 ]] || { echo "skipped: $cr2 missing"; exit 77; }

# Rolls "r1" … "r3" seeded on disk before the server starts.
for roll in r1 r2 r3; do
  mkdir -p "$lib/rolls/$roll/raw" "$lib/rolls/$roll/frames"
  jq -n --arg id "$roll" '{id: $id, name: ("Roll " + $id), stock: "c41", defaults: {mode: "c41", stock: "c41"}}' > "$lib/rolls/$roll/roll.json"
done
start

sum() { sha256sum < "$1" | cut -d' ' -f1; }
# stored ROLL: "name sum" of every original of the reply in $T/body, in order.
stored() {
  local name
  for name in $(jq -r '.[].files[0].name' "$T/body"); do
    echo "$name $(sum "$lib/rolls/$1/raw/$name")"
  done
}
# leftovers ROLL: names in the roll's raw folder that no frame record names.
leftovers() {
  local names
  names=$(cat "$lib/rolls/$1"/frames/*.json 2>/dev/null | jq -r '.files[].name' | sort)
  comm -23 <(ls -A "$lib/rolls/$1/raw" | sort) <(printf '%s\n' $names | sed '/^$/d')
}

src=$T/src
mkdir -p "$src"

# ----- Upload -----
if runs upload; then
  cp "$cr2" "$src/IMG_1.CR3"
  echo "meeting notes" > "$src/notes.txt"
  head -c 100000 /dev/urandom > "$src/scan.TIF"
  expect_status 200 POST /api/rolls/r1/upload -F "f=@$src/IMG_1.CR3" -F "f=@$src/notes.txt" -F "g=@$src/scan.TIF" \
    > /dev/null
  eq "upload: frames" "$(jq -c 'map(.mode)' "$T/body")" '["import","import"]'
  mapfile -t got < <(stored r1)
  eq "upload: frame 1" "${got[0]#* }" "$(sum "$src/IMG_1.CR3")"
  eq "upload: frame 2" "${got[1]#* }" "$(sum "$src/scan.TIF")"
  eq "upload: first is the raw" "${got[0]%% *}" "001.CR3"
  eq "upload: leftovers" "$(leftovers r1)" ""

  # Nothing importable: null. Unknown roll: 404. Not a form: 400.
  eq "upload: null" "$(expect_status 200 POST /api/rolls/r1/upload -F "f=@$src/notes.txt")" "null"
  eq "upload: unknown roll" "$(expect_status 404 POST /api/rolls/nope/upload -F "f=@$src/scan.TIF" | jq -r .error)" \
    "no such roll"
  eq "upload: not a form" "$(expect_status 400 POST /api/rolls/r1/upload --data-binary "@$src/scan.TIF" | jq -r .error)" \
    "request Content-Type isn't multipart/form-data"
  # A form cut short in a part's content leaves no temporary file.
  { printf -- '--XB\r\nContent-Disposition: form-data; name="f"; filename="cut.jpg"\r\n\r\n'
    head -c 300000 /dev/urandom; } > "$T/cut.form"
  eq "upload: cut form" "$(expect_status 400 POST /api/rolls/r1/upload -H 'Content-Type: multipart/form-data; boundary=XB' \
    --data-binary "@$T/cut.form" | jq -r .error)" "multipart: NextPart: unexpected EOF"
  eq "upload: cut form leftovers" "$(leftovers r1)" ""
  eq "upload: cut form frames" "$(ls "$lib/rolls/r1/frames" | wc -l)" "2"
  # "positive" exactly "1" marks the frame a positive.
  expect_status 200 POST '/api/rolls/r1/upload?positive=1' -F "f=@$src/scan.TIF" > /dev/null
  eq "upload: positive" "$(jq -r '.[0].params.mode' "$T/body")" "pos"
  expect_status 200 POST '/api/rolls/r1/upload?positive=yes' -F "f=@$src/scan.TIF" > /dev/null
  eq "upload: positive=yes" "$(jq -r '.[0].params.mode' "$T/body")" "c41"
fi

# ----- Import -----
if runs import; then
  d=$T/walk
  mkdir -p "$d/Sub" "$T/outside"
  cp "$cr2" "$d/IMG_1.CR2"
  head -c 5000 /dev/urandom > "$d/img_1.JPG"    # companion of IMG_1.CR2: skipped
  head -c 6000 /dev/urandom > "$d/IMG_2.Jpeg"
  head -c 7000 /dev/urandom > "$d/Sub/a.TIF"
  head -c 8000 /dev/urandom > "$d/Sub/B.png"
  echo text > "$d/README.txt"
  head -c 9000 /dev/urandom > "$T/outside/hidden.jpg"
  ln -s "$T/outside" "$d/Sub/link"              # a link to a folder: not followed
  # Bytewise order: "IMG_1.CR2" < "IMG_2.Jpeg" < "Sub/B.png" < "Sub/a.TIF".
  expect_status 200 POST /api/rolls/r2/import -H 'Content-Type: application/json' \
    -d "$(jq -nc --arg d "$d" '{dir: $d}')" > /dev/null
  want=$(for f in IMG_1.CR2 IMG_2.Jpeg Sub/B.png Sub/a.TIF; do sum "$d/$f"; done)
  eq "import: sums in order" "$(stored r2 | cut -d' ' -f2)" "$want"
  eq "import: names" "$(jq -c 'map(.files[0].name)' "$T/body")" '["001.CR2","002.JPEG","003.PNG","004.TIF"]'
  eq "import: link not followed" "$(jq length "$T/body")" 4

  # Paths: sorted, only pictures; none importable is 400.
  expect_status 200 POST /api/rolls/r3/import \
    -d "$(jq -nc --arg d "$d" '{paths: [$d + "/Sub/a.TIF", $d + "/IMG_2.Jpeg", $d + "/README.txt"], positive: true}')" > /dev/null
  eq "import paths: sums" "$(stored r3 | cut -d' ' -f2)" "$(sum "$d/IMG_2.Jpeg"; sum "$d/Sub/a.TIF")"
  eq "import paths: positive" "$(jq -c 'map(.params.mode)' "$T/body")" '["pos","pos"]'
  eq "import: none" "$(expect_status 400 POST /api/rolls/r3/import -d "$(jq -nc --arg d "$d" '{paths: [$d + "/README.txt"]}')" | jq -r .error)" \
    "none of those files is a picture Pelorin AI can import"
  eq "import: bad body" "$(expect_status 400 POST /api/rolls/r3/import -d '{"dir": 5}' | jq -r .error | grep -c .)" 1

  # Refusals name the path and add nothing: a missing folder, nothing asked,
  # relative paths (never read against the server's working folder), an
  # unknown roll.
  frames=$(ls "$lib/rolls/r3/frames" | wc -l)
  refuse() { # STATUS BODY ERROR [ROLL]
    eq "import refused: $2" "$(expect_status "$1" POST "/api/rolls/${4:-r3}/import" -d "$2" | jq -r .error)" "$3"
  }
  refuse 400 "$(jq -nc --arg d "$T/missing" '{dir: $d}')" "no such folder: $T/missing"
  refuse 400 '{"dir": ""}' "no folder or files to import"
  refuse 400 '{"dir": "", "paths": []}' "no folder or files to import"
  refuse 400 '{}' "no folder or files to import"
  refuse 400 '{"dir": "rel"}' "not an absolute path: rel"
  refuse 400 '{"paths": ["rel/IMG_2.Jpeg"]}' "not an absolute path: rel/IMG_2.Jpeg"
  refuse 404 "$(jq -nc --arg d "$d" '{dir: $d}')" "no such roll" nope
  refuse 404 '{"dir": ""}' "no such roll" nope
  eq "import refused: frames" "$(ls "$lib/rolls/r3/frames" | wc -l)" "$frames"
  [[ ! -e $lib/rolls/nope ]] || fail "import refused: a roll folder was made"
fi

# ----- Peak memory of a 600 MiB upload -----
if runs big; then
  # Zeros named .CR3: ingestion refuses them by their first bytes without
  # reading the whole file, so only the upload itself counts.
  truncate -s 600M "$T/big.CR3"
  # The raw files of the cases above are still being decoded in the
  # background on a slow machine, and their peak would count here: a fresh
  # server (which queues nothing at start) measures the upload alone.
  stop
  start
  hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
  before=$(hwm)
  expect_status 200 POST /api/rolls/r1/upload -F "f=@$T/big.CR3" > /dev/null
  after=$(hwm)
  name=$(jq -r '.[0].files[0].name' "$T/body")
  eq "big: size" "$(stat -c %s "$lib/rolls/r1/raw/$name")" "$((600 << 20))"
  eq "big: sum" "$(sum "$lib/rolls/r1/raw/$name")" "$(sum "$T/big.CR3")"
  rise=$(( (after - before) / 1024 ))
  echo "big: peak memory $((before / 1024)) MiB before, $((after / 1024)) MiB after"
  (( rise < 64 )) || fail "big: peak memory rose by $rise MiB"
  rm -f "$T/big.CR3"
fi

# ----- A part over 2 GiB -----
if runs huge; then
  truncate -s 2049M "$T/huge.jpg"
  frames=$(ls "$lib/rolls/r3/frames" | wc -l)
  # The server answers before it has read the whole upload, so curl may
  # report the broken connection: only the answer counts.
  curl -sS -o "$T/body" -w '%{http_code}' -F "f=@$T/huge.jpg" "$base/api/rolls/r3/upload" > "$T/status" 2> "$T/curl.err"
  eq "huge: status" "$(status)" 400
  eq "huge: error" "$(jq -r .error "$T/body")" "huge.jpg is larger than 2 GiB"
  eq "huge: leftovers" "$(leftovers r3)" ""
  eq "huge: frames" "$(ls "$lib/rolls/r3/frames" | wc -l)" "$frames"
  rm -f "$T/huge.jpg"
fi
stop
echo ok
