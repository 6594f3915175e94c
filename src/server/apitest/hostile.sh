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
# The server's deadlines: 10 s for a request header, 30 s without progress
# for a body or a reply; after a refusal the connection ends at once. Other
# computers share 128 connections, 16 per address, so this machine keeps
# room. Abusers connect to the loopback listener here, and from LAN
# addresses inside a network namespace to a second instance listening on
# every interface; every row checks that a loopback request is answered
# meanwhile. The bounds below leave slack for a busy machine.
if runs connections; then
  need python3
  peers=$(dirname "$0")/peers.py
  answered() {  # URL: /api/state answers 200 within 5 s
    [[ $(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "$1/api/state") == 200 ]]
  }
  ended_by() {  # FILE SECONDS: every peer in FILE was ended by the server within SECONDS
    jq -e --argjson s "$2" '.n > 0 and (.closed | all(. >= 0 and . <= $s))' "$1" > /dev/null ||
      fail "connections not ended within $2 s: $(cat "$1")"
  }
  port=${base##*:}
  # A loopback client that announces a body and never sends it, and one that
  # never reads the replies to its pipelined requests.
  READY=$T/held.ready python3 "$peers" body 127.0.0.1 "$port" "PATCH /api/rolls/h1" 60 > "$T/held.json" &
  held=$!
  READY=$T/deaf.ready python3 "$peers" flood 127.0.0.1 "$port" "GET /js/gl.js" 60 > "$T/deaf.json" &
  deaf=$!
  wait_for test -e "$T/held.ready" -a -e "$T/deaf.ready"
  answered "$base" || fail "loopback request unanswered beside a held body and an unread reply"

  if command -v ip > /dev/null && unshare -rn true 2> /dev/null; then
    lan_rows() {
      set -u
      ip link set lo up || exit 3
      # LAN peers 192.0.2.10-23: on a dummy interface where the kernel has
      # the module, else on the namespace's own loopback device; either way
      # not loopback addresses.
      dev=lo
      if ip link add d0 type dummy 2> /dev/null; then dev=d0; ip link set d0 up || exit 3; fi
      for i in $(seq 10 23); do ip addr add "192.0.2.$i/32" dev "$dev" || exit 3; done
      mkdir -p "$T/lan"
      "$bin" -listen 0.0.0.0:0 -library "$T/lan/lib" -config "$T/lan/config.json" -no-browser -scanner none \
        > "$T/lan/out" 2> "$T/lan/err" &
      lp=$!
      trap 'kill $lp 2> /dev/null' EXIT
      wait_for grep -q "running at" "$T/lan/out"
      P=$(sed -n 's/^.* running at http:.*:\([0-9]*\)\/*$/\1/p' "$T/lan/out" | head -1)
      [[ -n $P ]] || fail "no port in: $(cat "$T/lan/out")"
      near=http://127.0.0.1:$P
      threads() { sed -n 's/^Threads:[[:space:]]*//p' "/proc/$lp/status"; }
      answered "$near" || fail "the LAN instance does not answer"
      t0=$(threads)

      # Pipelined requests whose refusals are never read: the replies stall,
      # and the write deadline (the kernel's, once they are all queued) ends
      # the connection.
      READY=$T/lan/flood.ready python3 "$peers" flood 192.0.2.10 "$P" "GET /api/state" 60 192.0.2.23 \
        > "$T/lan/flood.json" &
      flood=$!
      wait_for test -e "$T/lan/flood.ready"

      # 40 held bodies from one address (Content-Length 200000, one byte
      # sent): 16 get the refusal and end at once, the rest are over the
      # address's cap.
      python3 "$peers" body 192.0.2.10 "$P" "POST /api/rolls" 10 192.0.2.10 40 > "$T/lan/body.json"
      ended_by "$T/lan/body.json" 5
      answered "$near" || fail "loopback request unanswered after held bodies"

      # 16 silent connections from each of 12 addresses: the LAN's share of
      # 128 fills, the rest are closed at once, the local user gets in, and
      # the header deadline ends the rest.
      READY=$T/lan/idle.ready python3 "$peers" idle 192.0.2.10 "$P" "GET /" 30 \
        "$(seq -s, -f '192.0.2.%g' 11 22)" 16 > "$T/lan/idle.json" &
      idle=$!
      wait_for test -e "$T/lan/idle.ready"
      answered "$near" || fail "loopback request unanswered beside 192 LAN connections"
      t1=$(threads)
      (( t1 <= t0 + 128 + 8 )) || fail "threads $t0 -> $t1 with the LAN share full"
      wait "$idle"
      jq -e '[.closed[] | select(. >= 0 and . <= 1)] | length >= 64' "$T/lan/idle.json" > /dev/null ||
        fail "connections over the LAN cap were not closed at once: $(cat "$T/lan/idle.json")"
      ended_by "$T/lan/idle.json" 16

      wait "$flood"
      ended_by "$T/lan/flood.json" 45
      answered "$near" || fail "loopback request unanswered after the flood"
      wait_for bash -c "(( \$(sed -n 's/^Threads:[[:space:]]*//p' /proc/$lp/status) <= $t0 + 8 ))"
      echo "LAN rows: held bodies ended after $(jq -c '.closed | max' "$T/lan/body.json") s," \
        "$(jq '[.closed[] | select(. <= 1)] | length' "$T/lan/idle.json") of 192 silent connections closed at once," \
        "the rest after $(jq -c '.closed | max' "$T/lan/idle.json") s, unread refusals after" \
        "$(jq -c '.closed | max' "$T/lan/flood.json") s; threads $t0, $t1 with the LAN share full, $(threads) at the end"
    }
    export bin T peers
    unshare -rn bash -c "$(declare -f fail wait_for answered ended_by lan_rows); lan_rows" ||
      fail "LAN rows (status $?)"
  else
    echo "connections: no network namespaces here, LAN rows skipped"
  fi

  wait "$held" "$deaf"
  ended_by "$T/held.json" 45
  ended_by "$T/deaf.json" 45
  answered "$base" || fail "loopback request unanswered after the loopback abusers"
  echo "loopback rows: held body ended after $(jq -c .closed "$T/held.json") s, unread replies after $(jq -c .closed "$T/deaf.json") s"
fi

# ----- Decompression bombs -----
if runs bombs; then
  need /usr/bin/python3
  # Black pictures in a few megabytes each: 20000 x 20000 16-bit RGB in one
  # Deflate strip of a TIFF (2.3 MB; its decode needs about 9 GB) and
  # 16-bit RGBA in a PNG (3.1 MB, about 8 GB), and a TIFF of the same kind of
  # 4000 x 4000 (24 kB, about 400 MB) that fits the budget below.
  /usr/bin/python3 - "$T" <<'EOF' || fail "bombs: making the files"
import struct, sys, zlib
def zeros(total):
    # A zlib stream of total zero bytes without compressing them all: after
    # a full flush the compressor starts afresh, so every whole chunk comes
    # out as the same bytes. Adler-32 of zeros: a stays 1, b is the length.
    chunk = 1 << 24
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    c.compress(bytes(chunk)); c.flush(zlib.Z_FULL_FLUSH)
    same = c.compress(bytes(chunk)) + c.flush(zlib.Z_FULL_FLUSH)
    body = same * (total // chunk) + c.compress(bytes(total % chunk)) + c.flush()
    return b"\x78\xda" + body + struct.pack(">I", (total % 65521) << 16 | 1)
def tiff(n):
    strip = zeros(n * n * 6)
    entries = [(256, 4, n), (257, 4, n), (258, 3, None), (259, 3, 8), (262, 3, 2), (273, 4, None),
               (277, 3, 3), (278, 4, n), (279, 4, len(strip))]
    bps = 8 + 2 + 12 * len(entries) + 4  # BitsPerSample 16,16,16 right after the IFD
    ifd = struct.pack("<H", len(entries))
    for tag, typ, val in entries:
        count = 3 if tag == 258 else 1
        val = {258: bps, 273: bps + 6}.get(tag, val)
        ifd += struct.pack("<HHIHH" if typ == 3 and count == 1 else "<HHII", tag, typ, count, val,
                           *([0] if typ == 3 and count == 1 else []))
    return b"II*\0" + struct.pack("<I", 8) + ifd + bytes(4) + struct.pack("<3H", 16, 16, 16) + strip
def png(n):
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 16, 6, 0, 0, 0)) +
            chunk(b"IDAT", zeros(n * (1 + n * 8))) + chunk(b"IEND", b""))
d = sys.argv[1]
open(d + "/tbomb.tif", "wb").write(tiff(20000))
open(d + "/pbomb.png", "wb").write(png(20000))
open(d + "/fits.tif", "wb").write(tiff(4000))
EOF
  # A fresh server whose decoding budget is 512 MiB, so that the bombs are
  # refused here whatever this computer's memory, while the small picture
  # is ingested within it; the two bombs reach the two ingest workers at
  # once.
  stop
  export PELORIN_DECODE_BUDGET_MB=512
  start
  unset PELORIN_DECODE_BUDGET_MB
  hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }
  curl -sN "$base/api/events" > "$T/events" 2> /dev/null &
  pids+=($!)
  wait_for grep -q '^retry:' "$T/events"
  before=$(hwm)
  expect_status 200 POST /api/rolls/h1/upload -F "f=@$T/tbomb.tif" -F "f=@$T/pbomb.png" -F "f=@$T/fits.tif" > "$T/bombs.json"
  # The frames come back in the order of the parts.
  tid=$(jq -r '.[0].id' "$T/bombs.json") pngid=$(jq -r '.[1].id' "$T/bombs.json") fid=$(jq -r '.[2].id' "$T/bombs.json")
  # frameError TEXT of frame ID, from the event stream.
  frame_error() { sed -n "s/^data: {\"id\":\"$1\",\"error\":\"\(.*\)\"}\$/\1/p" "$T/events"; }
  wait_for bash -c "grep -q '\"id\":\"$tid\",\"error\"' '$T/events' && grep -q '\"id\":\"$pngid\",\"error\"' '$T/events'"
  wait_for grep -q "^data: {\"id\":\"$fid\",\"ms\":" "$T/events"
  after=$(hwm)
  terr=$(frame_error "$tid") perr=$(frame_error "$pngid")
  [[ $terr =~ ^[^:]+:\ tiff:\ picture\ of\ 20000x20000\ needs\ [0-9]+\ MB\ to\ decode,\ more\ than\ the\ decoding\ budget\ of\ 512\ MB$ ]] ||
    fail "bombs: TIFF refusal: $terr"
  [[ $perr =~ ^[^:]+:\ picture\ of\ 20000x20000\ needs\ [0-9]+\ MB\ to\ decode,\ more\ than\ the\ decoding\ budget\ of\ 512\ MB$ ]] ||
    fail "bombs: PNG refusal: $perr"
  grep -q "$fid" <(grep '"error"' "$T/events") && fail "bombs: the small picture failed: $(frame_error "$fid")"
  rise=$(( (after - before) / 1024 ))
  echo "bombs: peak memory $((before / 1024)) MiB before, $((after / 1024)) MiB after (budget 512 MiB)"
  (( rise <= 512 )) || fail "bombs: peak memory rose by $rise MiB, more than the budget"
  # Back to a server with this computer's own budget for the rows below.
  stop
  start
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
# The same rules as the API: a page of another site, another port of this
# machine included, is refused, by its Origin or by the browser's
# Sec-Fetch-Site; command-line agents and the app's own page get through.
if runs mcp; then
  msg='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
  for h in "Origin: http://localhost:3000|Sec-Fetch-Site: cross-site" "Origin: http://localhost:3000|" \
           "Origin: http://127.0.0.1:3000|" "Origin: http://evil.example|" "|Sec-Fetch-Site: cross-site" \
           "|Sec-Fetch-Site: same-site"; do
    args=()
    [[ -n ${h%%|*} ]] && args+=(-H "${h%%|*}")
    [[ -n ${h#*|} ]] && args+=(-H "${h#*|}")
    body=$(expect_status 403 POST /mcp "${args[@]}" -H "Content-Type: application/json" -d "$msg")
    eq "POST /mcp with $h" "$body" "refused: cross-site request"
  done
  expect_status 403 GET /mcp -H "Origin: http://localhost:3000" > /dev/null
  body=$(expect_status 200 POST /mcp -H "Origin: $base" -H "Sec-Fetch-Site: same-origin" -d "$msg")
  eq "POST /mcp from the app's own page" "$(jq -r .id <<< "$body")" 1
  body=$(expect_status 200 POST /mcp -d "$msg")
  eq "POST /mcp without a browser" "$(jq -r .id <<< "$body")" 1
fi

snapshot "$T/after"
changed=$(LC_ALL=C comm -23 "$T/before" "$T/after")
[[ -z $changed ]] || fail "originals or records changed: $changed"
echo "ok"
