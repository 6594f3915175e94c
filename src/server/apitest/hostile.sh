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

# snapshot FILE: the SHA-256 of every original and record in the library,
# one "sum  path" line each, the lines in byte order (as comm wants them).
snapshot() {
  (cd "$lib" && find rolls -type f \( -path '*/raw/*' -o -name '*.json' \) -print0 | xargs -0r sha256sum) |
    LC_ALL=C sort > "$1"
}
# One frame imported through the API before any abuse; what exists now must
# still be there, byte for byte, at the end (rows may add frames and rolls of
# their own, and must leave roll h1 alone: even a refused frame edit records
# a use of the frame's roll). The snapshot waits for the seed's ingest to
# end: its thumbnail is written after the last change of its record.
need convert
convert -size 64x48 gradient:white-gray40 "$T/seed.jpg"
seed=$(expect_status 200 POST /api/rolls/h1/upload -F "f=@$T/seed.jpg" | jq -r '.[0].id')
wait_for bash -c "ls '$lib/cache/$seed/'thumb-*.jpg > /dev/null 2>&1"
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
  # Values the next start could not use are refused, and nothing is saved:
  # BODY @ error.
  cp "$config" "$T/config.before"
  while IFS='@' read -r body want; do
    [[ -z $body ]] && continue
    eq "config $body" "$(expect_status 400 PUT /api/config --data-binary "$body" | jq -r .error)" "$want"
  done <<'EOF'
{"listen":"not-an-address"}@listen: "not-an-address" is not host:port, such as 127.0.0.1:8642
{"listen":"127.0.0.1:99999"}@listen: "127.0.0.1:99999" has no port from 1 to 65535
{"listen":"192.0.2.1:8642"}@listen: 192.0.2.1 is not an address of this computer
{"library":"Pictures/elsewhere"}@library: "Pictures/elsewhere" is not an absolute path
{"backup":{"intervalMin":-5}}@backup.intervalMin: -5 is not a number of minutes from 0 (no scheduled runs) to 525600 (a year)
EOF
  cmp -s "$config" "$T/config.before" || fail "config: a refused update changed the file"
  # A usable new address is stored and asks for a restart.
  eq "config: new listen" "$(expect_status 200 PUT /api/config --data-binary '{"listen":"127.0.0.1:8649"}')" \
    '{"ok":true,"restartRequired":true}'
  eq "config: stored listen" "$(jq -r .listen "$config")" 127.0.0.1:8649
fi

# ----- Roll and frame PATCH refusals, limits on text and uploads -----
if runs patch; then
  # On a roll of their own: a frame edit, even a refused one, records a use
  # of its roll.
  p=$(expect_status 200 POST /api/rolls --data-binary '{"name":"Patch rows"}' | jq -r .id)
  q=$(expect_status 200 POST "/api/rolls/$p/upload" -F "f=@$T/seed.jpg" | jq -r '.[0].id')
  wait_for bash -c "ls '$lib/cache/$q/'thumb-*.jpg > /dev/null 2>&1"
  roll_record() { expect_status 200 GET /api/rolls | jq -c --arg p "$p" '.[] | select(.id == $p) | del(.lastUsed)'; }
  frame_record() { expect_status 200 GET "/api/frames/$q" | jq -c .frame; }
  roll_before=$(roll_record)
  frame_before=$(frame_record)
  # 7 MB of notes.
  { printf '{"notes":"'; head -c 7000000 /dev/zero | tr '\0' n; printf '"}'; } > "$T/notes.json"
  # WHAT @ BODY (or FILE:path) @ error
  while IFS='@' read -r what body want; do
    [[ -z $what ]] && continue
    [[ $what == roll ]] && path=/api/rolls/$p || path=/api/frames/$q
    [[ $body == FILE:* ]] && body=@${body#FILE:}
    eq "patch $what $body" "$(expect_status 400 PATCH "$path" --data-binary "$body" | jq -r .error)" "$want"
  done <<EOF
roll@{"notes":5,"camera":"M7"}@json: cannot unmarshal number into Go struct field Roll.notes of type string
roll@{"defaults":{"crop":{"X":-1e308,"W":0,"H":-5}}}@defaults.crop.X must be between -1 and 2 (got -1e+308)
roll@{"defaults":{"exposure":1e308}}@defaults.exposure must be between -32 and 32 (got 1e+308)
roll@FILE:$T/notes.json@notes is longer than 65536 bytes
frame@{"heart":true,"params":{"crop":{"X":-1e308,"W":0,"H":-5}}}@params.crop.X must be between -1 and 2 (got -1e+308)
frame@{"params":{"exposure":1e308}}@params.exposure must be between -32 and 32 (got 1e+308)
frame@{"params":{"dust":{"spots":[{"x":0.5,"y":0.5,"r":1e308}]}}}@params.dust.spots[0].r must be between 0 and 1 (got 1e+308)
frame@FILE:$T/notes.json@notes is longer than 65536 bytes
EOF
  eq "patch: roll unchanged" "$(roll_record)" "$roll_before"
  eq "patch: frame unchanged" "$(frame_record)" "$frame_before"

  # Uploads: 3000 empty parts make no frame; more than 1000 parts of any
  # kind are refused.
  : > "$T/empty.jpg"
  args=()
  for _ in $(seq 3000); do args+=(-F "f=@$T/empty.jpg"); done
  eq "upload: empty parts" "$(expect_status 400 POST "/api/rolls/$p/upload" "${args[@]}" | jq -r .error)" \
    "empty.jpg is empty"
  args=()
  for i in $(seq 1001); do args+=(-F "field$i=x"); done
  eq "upload: too many parts" "$(expect_status 400 POST "/api/rolls/$p/upload" "${args[@]}" | jq -r .error)" \
    "an upload holds at most 1000 files; send the rest in another one"
  eq "upload: frames of the roll" "$(expect_status 200 GET "/api/frames?roll=$p" | jq -c 'map(.id)')" "[\"$q\"]"
  eq "upload: originals of the roll" "$(ls "$lib/rolls/$p/raw" | wc -l)" 1
fi

# ----- Folder creation refusals -----
if runs mkdir; then
  # Only absolute parents: a relative one would land in the server's working
  # folder. BODY @ error.
  while IFS='@' read -r body want; do
    [[ -z $body ]] && continue
    eq "mkdir $body" "$(expect_status 400 POST /api/fs/mkdir --data-binary "$body" | jq -r .error)" "$want"
  done <<'EOF'
{"parent":"","name":"hostile-made"}@the parent folder must be an absolute path
{"name":"hostile-made"}@the parent folder must be an absolute path
{"parent":".","name":"hostile-made"}@the parent folder must be an absolute path
{"parent":"sub/dir","name":"hostile-made"}@the parent folder must be an absolute path
EOF
  [[ ! -e /proc/$pid/cwd/hostile-made ]] || fail "mkdir: made a folder in the server's working folder"
  eq "mkdir: absolute" "$(expect_status 200 POST /api/fs/mkdir --data-binary "{\"parent\":\"$T\",\"name\":\"made\"}" | jq -r .path)" \
    "$T/made"
fi

# ----- Import refusals -----
if runs import; then
  :
fi

# ----- The agent endpoint's origin rules -----
if runs mcp; then
  :
fi

snapshot "$T/after"
changed=$(LC_ALL=C comm -23 "$T/before" "$T/after")
[[ -z $changed ]] || fail "originals or records changed: $changed"
echo "ok"
