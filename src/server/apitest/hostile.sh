# Hostile input against the real binary: one row per kind of abuse, then a
# check that the library's originals and records are unchanged.
#   bash hostile.sh BINARY [CASE]
#   CASE: connections, bombs, config, patch, mkdir, import, mcp
source "$(dirname "$0")/lib.sh"
need sha256sum

# A roll with one original seeded on disk before the server starts, so the
# closing check has something to compare.
mkdir -p "$lib/rolls/h1/raw" "$lib/rolls/h1/frames"
jq -n '{id: "h1", name: "Hostile", stock: "c41", defaults: {mode: "c41", stock: "c41"}}' > "$lib/rolls/h1/roll.json"
start

# snapshot FILE: the SHA-256 of every original and record in the library.
snapshot() {
  (cd "$lib" && find rolls -type f \( -path '*/raw/*' -o -name '*.json' \) -print0 | sort -z | xargs -0r sha256sum) > "$1"
}
# One frame imported through the API before any abuse; what exists now must
# still be there, byte for byte, at the end (rows may add frames of their own).
need convert
convert -size 64x48 gradient:white-gray40 "$T/seed.jpg"
expect_status 200 POST /api/rolls/h1/upload -F "f=@$T/seed.jpg" > /dev/null
wait_for bash -c "ls '$lib/rolls/h1/frames/'*.json > /dev/null 2>&1"
snapshot "$T/before"

# ----- Connections: held bodies, slow replies, connection caps -----
if runs connections; then
  :
fi

# ----- Decompression bombs -----
if runs bombs; then
  :
fi

# ----- Configuration refusals -----
if runs config; then
  :
fi

# ----- Roll and frame PATCH refusals, limits on text and uploads -----
if runs patch; then
  :
fi

# ----- Folder creation refusals -----
if runs mkdir; then
  :
fi

# ----- Import refusals -----
if runs import; then
  # A missing folder, nothing to import, relative paths and an unknown roll
  # are refused before anything is read or added.
  frames=$(ls "$lib/rolls/h1/frames" | wc -l)
  refused() { # STATUS ROLL BODY ERROR
    eq "import $3" "$(expect_status "$1" POST "/api/rolls/$2/import" -d "$3" | jq -r .error)" "$4"
  }
  refused 400 h1 "$(jq -nc --arg d "$T/no-such-folder" '{dir: $d}')" "no such folder: $T/no-such-folder"
  refused 400 h1 '{"dir": ""}' "no folder or files to import"
  refused 400 h1 '{"dir": "DCIM/100CANON"}' "not an absolute path: DCIM/100CANON"
  refused 400 h1 '{"paths": ["../seed.jpg"]}' "not an absolute path: ../seed.jpg"
  refused 404 no-such-roll "$(jq -nc --arg d "$T" '{dir: $d}')" "no such roll"
  eq "import: frames after refusals" "$(ls "$lib/rolls/h1/frames" | wc -l)" "$frames"
  [[ ! -e $lib/rolls/no-such-roll ]] || fail "import: a refused roll was made"
fi

# ----- The agent endpoint's origin rules -----
if runs mcp; then
  :
fi

snapshot "$T/after"
changed=$(comm -23 "$T/before" "$T/after")
[[ -z $changed ]] || fail "originals or records changed: $changed"
echo "ok"
