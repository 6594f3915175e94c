# The scanner session against the real binary with the command-level
# simulator (-scanner sim): the status as jq reads it, an eject seen on the
# event stream by curl -N, the diagnostics file checked by jq, the connect
# route saving its spec, and a disconnect that lasts only until a restart.
#   bash scanner.sh BINARY [CASE]    CASE: status, events, operations, probe, connect
source "$(dirname "$0")/lib.sh"

connected() { [[ $(api GET /api/scanner | jq -r .connected) == true ]]; }
idle() { [[ $(api GET /api/scanner | jq -r '.busy // ""') == "" ]]; }

start -scanner sim
wait_for connected

# ----- The status of the simulated LS-40 ED -----
if runs status; then
  expect_status 200 GET /api/scanner > "$T/st.json"
  eq "status: model" "$(jq -r .model "$T/st.json")" "LS-40 ED"
  eq "status: transport" "$(jq -r .transport "$T/st.json")" "USB (simulated LS-40)"
  eq "status: maker, simulated, spec" "$(jq -c '[.maker, .simulated, .spec, .ir]' "$T/st.json")" '["Nikon",true,"sim",true]'
  eq "status: flags" "$(jq -c '[.service, .calWrite, .black]' "$T/st.json")" '[true,true,true]'
  jq -e '(.resolutions | length) > 0 and .resolutions == (.resolutions | sort | reverse)' "$T/st.json" > /dev/null ||
    fail "status: resolutions $(jq -c .resolutions "$T/st.json")"
  jq -e '(.focusRange | length) == 2 and (.exposure | length) == 3 and .previews == []' "$T/st.json" > /dev/null ||
    fail "status: ranges $(cat "$T/st.json")"
  # The same record in the state snapshot.
  eq "status: in /api/state" "$(api GET /api/state | jq -c '.scanner | del(.hasFilm, .focus)')" \
    "$(jq -c 'del(.hasFilm, .focus)' "$T/st.json")"
  eq "status: no probe yet" "$(expect_status 200 GET /api/scanner/probe)" "null"
fi

# ----- An eject around the event stream -----
if runs events; then
  curl -sN "$base/api/events" > "$T/events" 2> /dev/null &
  pids+=($!)
  wait_for grep -q '^retry:' "$T/events"
  eq "events: eject" "$(expect_status 200 POST /api/scanner/eject)" '{"ok":true}'
  wait_for grep -q '"busy":"eject"' "$T/events"
  wait_for idle
  # The end of the operation is pushed too: a "scanner" event after the
  # busy one, without "busy" (other events, such as the camera's, are not
  # looked at).
  wait_for bash -c "grep -A1 '^event: scanner' '$T/events' | grep '^data: ' | tail -1 | grep -vq '\"busy\"'"
  grep -A1 '^event: scanner' "$T/events" | grep -q '"busy":"eject"' || fail "events: no scanner event named the eject"
fi

# ----- Load, focus and cancel -----
if runs operations; then
  wait_for idle
  eq "load" "$(expect_status 200 POST /api/scanner/load)" '{"ok":true}'
  wait_for idle
  eq "load: no error" "$(api GET /api/scanner | jq -r '.error // ""')" ""
  read -r lo hi < <(api GET /api/scanner | jq -r '.focusRange | "\(.[0]) \(.[1])"')
  eq "focus" "$(expect_status 200 POST /api/scanner/focus -d "{\"position\":$((hi + 1000))}")" '{"ok":true}'
  wait_for idle
  eq "focus: clamped" "$(api GET /api/scanner | jq .focus)" "$hi"
  eq "focus: bad body" "$(expect_status 400 POST /api/scanner/focus -d '{"position":' | jq -r .error)" "unexpected EOF"
  eq "cancel" "$(expect_status 200 POST /api/scanner/cancel)" '{"ok":true}'
fi

# ----- Diagnostics -----
if runs probe; then
  wait_for idle
  eq "probe: started" "$(expect_status 200 POST /api/scanner/probe)" '{"ok":true}'
  wait_for idle
  f=$(ls "$lib" | grep '^scanner-diagnostics-' | head -1)
  [[ $f =~ ^scanner-diagnostics-LS-40ED(-sn[0-9]+)?-[0-9]{8}-[0-9]{6}\.json$ ]] || fail "probe: file name '$f'"
  jq . "$lib/$f" > /dev/null || fail "probe: $f is not JSON"
  eq "probe: mode" "$(stat -c %a "$lib/$f")" "644"
  eq "probe: kept" "$(api GET /api/scanner/probe | jq -r .Model)" "$(jq -r .Model "$lib/$f")"
fi

# ----- Connect, disconnect, restart -----
if runs connect; then
  wait_for idle
  # No body: the automatic search, stored as "auto" (no scanner here).
  api POST /api/scanner/connect > "$T/body.json"
  [[ $(status) == 409 || $(status) == 200 ]] || fail "connect: status $(status)"
  eq "connect: saved" "$(jq -r .scannerSpec "$config")" "auto"
  eq "connect: sim" "$(expect_status 200 POST /api/scanner/connect -d '{"spec":"sim"}' | jq -c '[.connected, .model]')" \
    '[true,"LS-40 ED"]'
  eq "connect: saved sim" "$(jq -r .scannerSpec "$config")" "sim"
  eq "disconnect" "$(expect_status 200 POST /api/scanner/disconnect)" '{"ok":true}'
  expect_status 200 GET /api/scanner > "$T/st.json"
  eq "disconnect: status" "$(jq -c '[.connected, .spec]' "$T/st.json")" '[false,"none"]'
  eq "disconnect: keys" "$(jq -c 'keys_unsorted' "$T/st.json")" \
    '["connected","frames","multiSample","calWrite","subLine","focusRange","focus","hasFilm","progress","previews","previewRev","exposure","simulated","spec","service","black","customCal","ir"]'
  eq "disconnect: config kept" "$(jq -r .scannerSpec "$config")" "sim"
  stop
  start -scanner ""
  wait_for connected
  eq "restart: spec" "$(api GET /api/scanner | jq -r .spec)" "sim"
fi
echo ok
