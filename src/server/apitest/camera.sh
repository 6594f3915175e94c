# The camera routes against the real binary with the simulated camera:
# ffmpeg reads the MJPEG stream as a client of its own and djpeg decodes
# every part; curl long-polls single frames; captures land in a roll, their
# PNG originals checked by pngcheck and their events read from the event
# stream; after a disconnect every route that needs a camera answers 409.
#   bash camera.sh BINARY [CASE]    CASE: mjpeg, longpoll, capture, parallel, nocamera
source "$(dirname "$0")/lib.sh"
need ffmpeg djpeg pngcheck

start -camera sim
# The camera watcher connects the simulator at start.
connected() { [[ $(api GET /api/state | jq -r .camera.connected) == true ]]; }
wait_for connected
eq "simulated" "$(api GET /api/state | jq -r .camera.simulated)" "true"
expect_status 200 POST /api/camera/liveview -d '{"on":true}' | jq -e .liveView > /dev/null || fail "live view on"

# A roll to capture into.
roll=$(expect_status 200 POST /api/rolls -d '{"name":"Tethered"}' | jq -r .id)
[[ -n $roll ]] || fail "no roll"

# events FILE: follows the event stream into FILE until the script ends.
events() {
  curl -sN "$base/api/events" > "$1" 2> /dev/null &
  pids+=($!)
  wait_for grep -q '^retry:' "$1"
}
# capture_lines FILE: the "capture" and "ingested" payloads, in order.
capture_lines() {
  awk '/^event: (capture|ingested)$/ {name=$2; getline; sub(/^data: /, ""); print name " " $0}' "$1"
}

# ----- MJPEG through ffmpeg -----
if runs mjpeg; then
  mkdir -p "$T/mjpeg"
  timeout 60 ffmpeg -nostdin -loglevel error -f mpjpeg -i "$base/api/camera/live.mjpg" -frames:v 5 -c copy \
    "$T/mjpeg/f%02d.jpg" || fail "mjpeg: ffmpeg failed"
  n=0
  for f in "$T"/mjpeg/f*.jpg; do
    n=$((n + 1))
    head=$(djpeg -pnm "$f" | head -c 15 | tr '\n' ' ')
    eq "mjpeg: $f decodes at 960x640" "$head" "P6 960 640 255 "
  done
  eq "mjpeg: parts" "$n" 5
fi

# ----- Long poll -----
if runs longpoll; then
  # No "after": the newest frame at once, with its number.
  curl -sS -D "$T/h1" -o "$T/live1.jpg" "$base/api/camera/live" || fail "longpoll: curl"
  grep -qi '^content-type: image/jpeg' "$T/h1" || fail "longpoll: content type: $(cat "$T/h1")"
  grep -qi '^cache-control: no-store' "$T/h1" || fail "longpoll: cache control"
  seq=$(sed -n 's/^[Xx]-[Ss]eq: \([0-9]*\).*$/\1/p' "$T/h1")
  [[ -n $seq ]] || fail "longpoll: no X-Seq: $(cat "$T/h1")"
  eq "longpoll: frame" "$(djpeg -pnm "$T/live1.jpg" | head -c 15 | tr '\n' ' ')" "P6 960 640 255 "
  # With live view off no newer frame comes: 204 after the wait, no body.
  expect_status 200 POST /api/camera/liveview -d '{"on":false}' > /dev/null
  newest=$(curl -sS -D - -o /dev/null "$base/api/camera/live" | sed -n 's/^[Xx]-[Ss]eq: \([0-9]*\).*$/\1/p')
  t0=$(date +%s%N)
  curl -sS -D "$T/h2" -o "$T/live2" "$base/api/camera/live?after=$newest" || fail "longpoll: curl after"
  t1=$(date +%s%N)
  head -1 "$T/h2" | grep -q ' 204' || fail "longpoll: want 204: $(cat "$T/h2")"
  [[ ! -s $T/live2 ]] || fail "longpoll: 204 with a body"
  (( (t1 - t0) / 1000000 >= 1000 )) || fail "longpoll: 204 came at once"
  expect_status 200 POST /api/camera/liveview -d '{"on":true}' > /dev/null
fi

# ----- Capture -----
if runs capture; then
  events "$T/ev-capture"
  expect_status 200 POST /api/camera/capture -d "{\"mode\":\"average\",\"frames\":3,\"rollId\":\"$roll\"}" > "$T/frame.json"
  id=$(jq -r .id "$T/frame.json")
  eq "capture: mode" "$(jq -r .mode "$T/frame.json")" "average"
  eq "capture: no warning" "$(jq -r 'has("warning")' "$T/frame.json")" "false"
  eq "capture: files" "$(jq -r '.files | length' "$T/frame.json")" 3
  for name in $(jq -r '.files[].name' "$T/frame.json"); do
    out=$(pngcheck -v "$lib/rolls/$roll/raw/$name") || fail "capture: pngcheck $name: $out"
    grep -q '3600 x 2400 image, 64-bit RGB+alpha' <<< "$out" || fail "capture: $name: $out"
  done
  wait_for grep -q "\"id\":\"$id\",\"ms\"" "$T/ev-capture"
  capture_lines "$T/ev-capture" > "$T/lines"
  summary=$(capture_lines "$T/ev-capture" | while read -r name json; do
    jq -r --arg n "$name" '[$n, .state, .mode, (if .id then "id" else null end)] | map(select(. != null)) | join(" ")' \
      <<< "$json"
  done)
  eq "capture: events" "$summary" "$(printf '%s\n' 'capture exposing average' 'capture saved id' 'ingested id')"
fi

# ----- Two captures at once -----
if runs parallel; then
  events "$T/ev-par"
  body="{\"mode\":\"single\",\"rollId\":\"$roll\"}"
  curl -sS -o "$T/p1" -H 'Content-Type: application/json' -d "$body" "$base/api/camera/capture" &
  c1=$!
  curl -sS -o "$T/p2" -H 'Content-Type: application/json' -d "$body" "$base/api/camera/capture" &
  c2=$!
  wait "$c1" "$c2"
  [[ $(jq -r .id "$T/p1") != "$(jq -r .id "$T/p2")" ]] || fail "parallel: one frame: $(cat "$T/p1" "$T/p2")"
  wait_for test "$(grep -c '"state":"saved"' "$T/ev-par")" -ge 2
  states=$(capture_lines "$T/ev-par" | awk '$1 == "capture"' | cut -d' ' -f2- | jq -r .state | tr '\n' ' ')
  eq "parallel: order" "$states" "exposing saved exposing saved "
fi

# ----- No camera -----
if runs nocamera; then
  expect_status 200 POST /api/camera/disconnect > /dev/null
  eq "nocamera: status" "$(api GET /api/state | jq -c '[.camera.connected, .camera.battery]')" "[false,-1]"
  for r in "POST /api/camera/liveview" "GET /api/camera/live" "GET /api/camera/live.mjpg" "POST /api/camera/zoom" \
    "POST /api/camera/setting" "POST /api/camera/focus" "POST /api/camera/af" "GET /api/camera/debug" \
    "POST /api/camera/capture"; do
    set -- $r
    eq "nocamera: $r" "$(expect_status 409 "$1" "$2" -d '{}' | jq -r .error)" "camera not connected"
  done
  # The watcher leaves a disconnected camera alone.
  sleep 3.5
  eq "nocamera: stays disconnected" "$(api GET /api/state | jq -r .camera.connected)" "false"
fi
stop
