# Live-view analysis, auto exposure, hands-free capture and property
# learning against the real binary with the simulated camera, while an MJPEG
# stream keeps one viewer watching.
#   bash live.sh BINARY [CASE]    CASE: live, autoexpose, handsfree, learn
source "$(dirname "$0")/lib.sh"

start -camera sim
connected() { [[ $(api GET /api/state | jq -r .camera.connected) == true ]]; }
wait_for connected
expect_status 200 POST /api/camera/liveview -d '{"on":true}' | jq -e .liveView > /dev/null || fail "live view on"

curl -sN "$base/api/events" > "$T/events" 2> /dev/null &
pids+=($!)
wait_for grep -q '^retry:' "$T/events"
# One viewer for the whole script.
curl -sN "$base/api/camera/live.mjpg" > /dev/null 2>&1 &
pids+=($!)

# payloads NAME: the data lines of the NAME events so far.
payloads() { awk -v n="event: $1" '$0 == n {getline; sub(/^data: /, ""); print}' "$T/events"; }

# ----- The live measurement -----
if runs live; then
  good() { payloads live | jq -e 'select(.level >= 40 and .fill >= 15 and (.angle | fabs) < 1.5)' > /dev/null; }
  wait_for good
  measured() { [[ $(api GET /api/state | jq '.live.seq > 0 and .live.level >= 40') == true ]]; }
  wait_for measured
fi

# ----- Auto exposure -----
if runs autoexpose; then
  r=$(expect_status 200 POST /api/camera/autoexpose)
  eq "autoexpose: on target or limited ($r)" "$(jq '.stops == 0 or .limited != ""' <<< "$r")" "true"
  eq "autoexpose: keys" "$(jq -c 'keys_unsorted' <<< "$r")" '["tv","level","stops","limited","iter"]'
fi

# ----- Hands-free capture -----
if runs handsfree; then
  roll=$(expect_status 200 POST /api/rolls -d '{"name":"Strip"}' | jq -r .id)
  expect_status 200 POST /api/camera/autocapture -d "{\"on\":true,\"rollId\":\"$roll\",\"mode\":\"single\"}" > /dev/null
  shots() { [[ $(payloads autocapture | jq -s "map(select(.shots == $1 and .phase == \"waiting\")) | length") -gt 0 ]]; }
  wait_for shots 1
  expect_status 200 POST /api/camera/sim/advance > /dev/null
  advanced() { payloads autocapture | grep -q 'Film advanced — waiting for it to settle…'; }
  wait_for advanced
  wait_for shots 2
  expect_status 200 POST /api/camera/autocapture -d '{"on":false}' > /dev/null
fi

# ----- Property learning -----
if runs learn; then
  r=$(expect_status 400 POST /api/camera/learn -d '{"kind":"shutter","step":"a"}')
  eq "learn: simulator" "$(jq -r .error <<< "$r")" "this camera doesn't expose vendor properties"
fi
stop
