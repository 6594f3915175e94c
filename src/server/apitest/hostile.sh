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
  :
fi

# ----- The agent endpoint's origin rules -----
if runs mcp; then
  :
fi

snapshot "$T/after"
changed=$(comm -23 "$T/before" "$T/after")
[[ -z $changed ]] || fail "originals or records changed: $changed"
echo "ok"
