# The watch folder against the real binary: a picture written into the
# folder in chunks with pauses becomes one frame after it settles, told by
# the "watch" event and followed by "ingested"; inotifywait (inotify-tools)
# records independently when the writes ended; jq checks the status keys.
#   bash watch.sh BINARY [CASE]    CASE: status, import
source "$(dirname "$0")/lib.sh"
need convert dd inotifywait

mkdir -p "$lib/rolls/r1/raw" "$lib/rolls/r1/frames"
jq -n '{id: "r1", name: "Tethered", stock: "c41", defaults: {mode: "c41", stock: "c41"}}' > "$lib/rolls/r1/roll.json"
cap=$T/capture
mkdir -p "$cap"
start

# ----- The status and the route's refusals -----
if runs status; then
  expect_status 200 GET /api/watch > "$T/st.json"
  eq "status: keys" "$(jq -c 'keys_unsorted' "$T/st.json")" '["dir","on","roll","imported","lastAt"]'
  eq "status: zero time" "$(jq -r .lastAt "$T/st.json")" "0001-01-01T00:00:00Z"
  touch "$T/afile"
  eq "status: a file as folder" \
    "$(expect_status 400 POST /api/watch -d "{\"dir\":\"$T/afile\",\"on\":true,\"roll\":\"r1\"}" | jq -r .error)" \
    "$T/afile isn't a folder"
  eq "status: no folder" "$(expect_status 400 POST /api/watch -d '{"dir":"  ","on":true,"roll":"r1"}' | jq -r .error)" \
    "choose the folder your camera's tethering app saves to"
  eq "status: no roll" "$(expect_status 400 POST /api/watch -d "{\"dir\":\"$cap\",\"on\":true,\"roll\":\"zz\"}" | jq -r .error)" \
    "pick the roll new captures go to"
  expect_status 200 POST /api/watch -d "{\"dir\":\" $cap \",\"on\":true,\"roll\":\"r1\"}" > "$T/st.json"
  eq "status: on" "$(jq -c '[.dir, .on, .roll, .imported]' "$T/st.json")" "[\"$cap\",true,\"r1\",0]"
  eq "status: saved" "$(jq -c '.watch' "$config")" "{\"dir\":\"$cap\",\"on\":true,\"roll\":\"r1\"}"
fi

# ----- A picture written in chunks -----
if runs import; then
  expect_status 200 POST /api/watch -d "{\"dir\":\"$cap\",\"on\":true,\"roll\":\"r1\"}" > /dev/null
  curl -sN "$base/api/events" > "$T/events" 2> /dev/null &
  pids+=($!)
  wait_for grep -q '^retry:' "$T/events"
  inotifywait -m -q -e modify,close_write --timefmt '%s' --format '%T %e %f' "$cap" > "$T/inotify" 2> /dev/null &
  pids+=($!)
  sleep 0.5
  convert -size 900x600 plasma:fractal -quality 92 "$T/shot.jpg"
  size=$(stat -c %s "$T/shot.jpg")
  chunk=$(( (size + 3) / 4 ))
  for i in 0 1 2 3; do
    dd if="$T/shot.jpg" of="$cap/shot.jpg" bs="$chunk" skip="$i" seek="$i" count=1 conv=notrunc status=none
    [[ $i -lt 3 ]] && sleep 1
  done
  wrote=$(date +%s.%N)
  wait_for grep -q '"imported":1' "$T/events"
  event=$(grep '^data: {"dir"' "$T/events" | grep '"imported":1' | head -1)
  event=${event#data: }
  eq "import: last" "$(jq -r .last <<< "$event")" "shot.jpg"
  eq "import: no error" "$(jq -r '.error // ""' <<< "$event")" ""
  # inotify's record of the last write, to the second, agrees with ours.
  last_write=$(grep 'shot.jpg' "$T/inotify" | tail -1 | cut -d' ' -f1)
  [[ -n $last_write ]] || fail "import: inotifywait saw no write"
  (( ${wrote%.*} - last_write <= 1 )) || fail "import: inotify's last write $last_write, ours $wrote"
  at=$(date -d "$(jq -r .lastAt <<< "$event")" +%s.%N)
  delay=$(echo "$at - $wrote" | bc -l)
  echo "import: imported ${delay}s after the last write"
  # The first look after the last write (within 1 s) notes the file; it
  # is ready at the first look 1.5 s or more after that: 2 to 3 s after
  # the write, plus the copy.
  (( $(echo "$delay >= 1.5 && $delay <= 3.5" | bc -l) )) || fail "import: imported ${delay}s after the last write"
  frames=$(expect_status 200 GET "/api/frames?roll=r1")
  eq "import: one frame" "$(jq length <<< "$frames")" 1
  id=$(jq -r '.[0].id' <<< "$frames")
  wait_for grep -q "^data: {\"id\":\"$id\",\"ms\":" "$T/events"
  cmp -s "$T/shot.jpg" "$lib/rolls/r1/raw/$(jq -r '.[0].files[0].name' <<< "$frames")" || fail "import: stored copy differs"
  sleep 2
  eq "import: once" "$(jq length <<< "$(expect_status 200 GET "/api/frames?roll=r1")")" 1
  grep -q "watch folder: shot.jpg -> $id" "$T/server.out" "$T/server.err" || fail "import: no log line"
fi
echo ok
