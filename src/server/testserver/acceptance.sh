#!/bin/bash
# Acceptance checks of the server core against outside tools (curl, wrk,
# slowhttptest, Node's eventsource, sha256sum), loopback only. Every load
# run is bounded in count and time; polls give up after 10 s.
#
#   acceptance.sh SERVER_BINARY CHECK
set -u
BIN=$1
CHECK=$2
WORK=$(mktemp -d /tmp/http_accept_XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
# Under AddressSanitizer a small quarantine keeps freed memory from reading
# as growth in the memory checks (ignored by other builds).
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16
need() { command -v "$1" >/dev/null || { echo "skipped: needs $1"; exit 0; }; }

# start_server [ADDR] [HEADER_TIMEOUT_MS]: sets SRV (pid), PORT, OUT.
start_server() {
  OUT=$WORK/server.out
  "$BIN" "${1:-127.0.0.1:0}" ${2:-} > "$OUT" 2> "$WORK/server.err" &
  SRV=$!
  PIDS+=("$SRV")
  for _ in $(seq 1000); do
    grep -q "listening on" "$OUT" 2>/dev/null && break
    sleep 0.01
  done
  PORT=$(sed -n 's/listening on .*:\([0-9]*\)$/\1/p' "$OUT")
  [ -n "$PORT" ] || fail "server did not start: $(cat "$WORK/server.err")"
  URL=http://127.0.0.1:$PORT
}

# poll SECONDS COMMAND...: true once the command succeeds.
poll() {
  local n=$(($1 * 20)); shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

count() { curl -s "$URL/api/count" | sed -n 's/.*"count":\([0-9]*\).*/\1/p'; }
threads() { curl -s "$URL/api/count" | sed -n 's/.*"threads":\([0-9]*\).*/\1/p'; }
count_is() { [ "$(count)" = "$1" ]; }
hwm_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' /proc/$SRV/status; }

# open_streams N: N background `curl -N` readers of /api/events.
STREAMS=()
open_streams() {
  for i in $(seq "$1"); do
    curl -sN "$URL/api/events" > "$WORK/stream.$i" 2>/dev/null &
    STREAMS+=("$!")
    PIDS+=("$!")
  done
}
kill_streams() {
  for p in "${STREAMS[@]}"; do kill "$p" 2>/dev/null; done
  STREAMS=()
}

case $CHECK in
curl)
  need curl
  start_server
  code=$(head -c 9M /dev/zero | curl -s -o "$WORK/echo" -w '%{http_code}' --data-binary @- "$URL/api/echo")
  [ "$code" = 400 ] || fail "9 MiB body: status $code"
  grep -q "http: request body too large" "$WORK/echo" || fail "9 MiB body: $(cat "$WORK/echo")"
  code=$(head -c 8M /dev/urandom | tee "$WORK/in8" | curl -s -o "$WORK/out8" -w '%{http_code}' --data-binary @- "$URL/api/echo")
  [ "$code" = 200 ] && cmp -s "$WORK/in8" "$WORK/out8" || fail "8 MiB echo: status $code"
  # Three parts: a field, a 3 GiB sparse file, a file holding boundary-like
  # text (curl's boundaries are dashes and hex digits).
  truncate -s 3G "$WORK/big.bin"
  printf 'x\r\n--------------------------\r\n------------------------abc--\r\n\r\n--' > "$WORK/tricky.txt"
  curl -s -F "title=hello" -F "big=@$WORK/big.bin" -F "tricky=@$WORK/tricky.txt" "$URL/api/upload" > "$WORK/upload"
  want_big=$(sha256sum < "$WORK/big.bin" | cut -d' ' -f1)
  want_tricky=$(sha256sum < "$WORK/tricky.txt" | cut -d' ' -f1)
  want_title=$(printf hello | sha256sum | cut -d' ' -f1)
  printf 'title  %s\nbig big.bin %s\ntricky tricky.txt %s\n' "$want_title" "$want_big" "$want_tricky" > "$WORK/want"
  diff "$WORK/want" "$WORK/upload" || fail "upload read back differently"
  hwm=$(hwm_kb)
  [ "$hwm" -lt 102400 ] || fail "peak memory $hwm KiB for a 3 GiB upload"
  echo "upload ok, server peak memory ${hwm} KiB"
  ;;
guard)
  need curl
  start_server
  check() {  # want-status want-body curl-args...
    local want=$1 body=$2; shift 2
    local got
    got=$(curl -s -o "$WORK/g" -w '%{http_code}' "$@")
    [ "$got" = "$want" ] || fail "guard: $* gave $got, want $want"
    [ -z "$body" ] || [ "$(cat "$WORK/g")" = "$body" ] || fail "guard: $* body $(cat "$WORK/g")"
  }
  check 200 "" "$URL/api/state"
  check 200 "" -H "Host: LOCALHOST:$PORT" "$URL/api/state"
  check 200 "" -H "Host: [::1]:$PORT" "$URL/api/state"
  check 403 "refused: open the app at http://127.0.0.1 or http://localhost" -H "Host: evil.example:$PORT" "$URL/api/state"
  check 403 "refused: open the app at http://127.0.0.1 or http://localhost" -H "Host;" "$URL/api/state"
  check 403 "refused: cross-site request" -H "Origin: http://evil.example" "$URL/api/state"
  check 403 "refused: cross-site request" -H "Origin: null" "$URL/api/state"
  check 403 "refused: cross-site request" -H "Sec-Fetch-Site: cross-site" "$URL/api/state"
  check 200 "" -H "Sec-Fetch-Site: none" "$URL/api/state"
  check 200 "" -H "Origin: https://127.0.0.1:$PORT" "$URL/api/state"
  check 404 "" -H "Origin: http://evil.example" "$URL/page.html"
  check 403 "refused: cross-site request" -X POST -H "Origin: http://evil.example" "$URL/page.html"
  curl -s -D "$WORK/h" -o /dev/null "$URL/nothing"
  grep -qi '^X-Frame-Options: DENY' "$WORK/h" && grep -qi '^Cross-Origin-Resource-Policy: same-origin' "$WORK/h" &&
    grep -qi '^X-Content-Type-Options: nosniff' "$WORK/h" || fail "guard headers missing on a 404"
  curl -s -D "$WORK/h" -o /dev/null -H "Host: evil.example" "$URL/api/state"
  grep -qi '^X-Frame-Options' "$WORK/h" && fail "refusal carries X-Frame-Options"
  grep -qi '^X-Content-Type-Options: nosniff' "$WORK/h" || fail "refusal lacks nosniff"
  ;;
streams)
  need curl
  start_server
  open_streams 300
  poll 10 count_is 300 || fail "count $(count), want 300"
  curl -s -X POST "$URL/api/broadcast?n=1" > /dev/null
  all_got() { [ "$(grep -l '^event: test$' "$WORK"/stream.* | wc -l)" = 300 ]; }
  poll 10 all_got || fail "only $(grep -l '^event: test$' "$WORK"/stream.* | wc -l) streams got the event"
  head -c 13 "$WORK/stream.1" | grep -q "retry: 1500" || fail "stream does not begin with retry"
  kill_streams
  poll 10 count_is 0 || fail "count $(count) after the clients left"
  ;;
slow)
  need curl
  start_server
  open_streams 3
  curl -sN --limit-rate 1k "$URL/api/events" > /dev/null &
  PIDS+=("$!")
  # A client that never reads its socket.
  /usr/bin/python3 -c "
import socket, time
s = socket.create_connection(('127.0.0.1', $PORT))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b'GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
time.sleep(120)" &
  PIDS+=("$!")
  poll 10 count_is 5 || fail "count $(count), want 5"
  first="" last=""
  for i in $(seq 157); do  # 157 x 32 = 5024 broadcasts of 4 KiB
    ns=$(curl -s -X POST "$URL/api/broadcast?n=32&size=4096" | sed -n 's/.*"nsPerSend":\([0-9]*\).*/\1/p')
    [ -z "$first" ] && first=$ns
    last=$ns
  done
  got_all() { [ "$(grep -c '^event: test$' "$WORK/stream.1")" = 5024 ]; }
  poll 10 got_all || fail "a fast stream got $(grep -c '^event: test$' "$WORK/stream.1") of 5024 events"
  for i in 2 3; do [ "$(grep -c '^event: test$' "$WORK/stream.$i")" = 5024 ] || fail "stream $i lost events"; done
  hwm=$(hwm_kb)
  echo "ns per send: first batch $first, last batch $last; peak memory $hwm KiB"
  [ "$last" -lt $((first * 10 + 200000)) ] || fail "send time grew from $first to $last ns"
  [ "$hwm" -lt 102400 ] || fail "peak memory $hwm KiB"
  ;;
load)
  need wrk
  start_server
  open_streams 100
  poll 10 count_is 100 || fail "count $(count), want 100"
  wrk -t4 -c200 -d10s "$URL/api/state" > "$WORK/wrk" 2>&1
  cat "$WORK/wrk"
  grep -q "Socket errors" "$WORK/wrk" && fail "socket errors under load"
  grep -q "Non-2xx" "$WORK/wrk" && fail "non-2xx replies under load"
  grep -q "Requests/sec" "$WORK/wrk" || fail "wrk did not run"
  ;;
shutdown)
  need wrk
  start_server
  open_streams 100
  poll 10 count_is 100 || fail "count $(count), want 100"
  # 50 slowloris connections that dribble a header.
  /usr/bin/python3 -c "
import socket, time
socks = []
for i in range(50):
    s = socket.create_connection(('127.0.0.1', $PORT)); s.sendall(b'GET / HTTP/1.1\r\n'); socks.append(s)
for _ in range(100):
    for s in socks:
        try: s.sendall(b'X-a: b\r\n')
        except OSError: pass
    time.sleep(0.1)" &
  PIDS+=("$!")
  curl -sN "$URL/api/block" > /dev/null &
  PIDS+=("$!")
  wrk -t2 -c50 -d8s "$URL/api/state" > /dev/null 2>&1 &
  PIDS+=("$!")
  sleep 1
  kill -TERM "$SRV"
  poll 10 grep -q "serve returned" "$OUT" || fail "Serve did not return"
  served=$(sed -n 's/serve returned after \([0-9]*\) ms/\1/p' "$OUT")
  [ "$served" -lt 1000 ] || fail "Serve returned after $served ms"
  code=$(curl -s -o /dev/null -w '%{http_code}' "$URL/api/state")
  [ "$code" = 000 ] || fail "a new connection got $code after the listener closed"
  poll 10 grep -q "shutdown done" "$OUT" || fail "shutdown did not end"
  cat "$OUT" "$WORK/server.err"
  done_ms=$(sed -n 's/shutdown done after \([0-9]*\) ms.*/\1/p' "$OUT")
  left=$(sed -n 's/.*threads \([0-9]*\)$/\1/p' "$OUT")
  [ "$done_ms" -ge 2900 ] && [ "$done_ms" -lt 6000 ] || fail "shutdown took $done_ms ms"
  # Main, signal waiter, peer-close watcher and the clock's timer thread remain.
  [ "$left" -le 4 ] || fail "$left threads left after shutdown"
  ;;
reconnect)
  need node
  [ -d /usr/share/nodejs/eventsource ] || { echo "skipped: needs node-eventsource"; exit 0; }
  start_server
  cat > "$WORK/client.js" <<'JS'
const EventSource = require('eventsource');
const es = new EventSource(process.argv[2]);
let opens = 0;
es.onopen = () => { opens++; console.log('open ' + opens + ' ' + Date.now()); };
es.addEventListener('test', (e) => { console.log('event ' + e.data + ' ' + Date.now()); });
es.onerror = () => { console.log('error ' + Date.now()); };
setTimeout(() => process.exit(0), 15000);
JS
  NODE_PATH=/usr/share/nodejs node "$WORK/client.js" "$URL/api/events" > "$WORK/node.out" 2>&1 &
  NODE=$!
  PIDS+=("$NODE")
  poll 10 count_is 1 || fail "node did not connect: $(cat "$WORK/node.out")"
  curl -s -X POST "$URL/api/broadcast?n=1" > /dev/null
  poll 10 grep -q '^event ' "$WORK/node.out" || fail "no event before the restart"
  kill -TERM "$SRV"; wait "$SRV" 2>/dev/null
  t0=$(date +%s%3N)
  "$BIN" "127.0.0.1:$PORT" > "$WORK/server2.out" 2>&1 &
  SRV=$!; PIDS+=("$SRV")
  poll 10 grep -q "listening on" "$WORK/server2.out" || fail "restart failed: $(cat "$WORK/server2.out")"
  poll 10 grep -q '^open 2' "$WORK/node.out" || fail "node did not reconnect: $(cat "$WORK/node.out")"
  t1=$(sed -n 's/^open 2 \([0-9]*\)/\1/p' "$WORK/node.out")
  curl -s -X POST "$URL/api/broadcast?n=1&size=5" > /dev/null
  poll 10 grep -q '^event "xxx"' "$WORK/node.out" || fail "no event after reconnecting: $(cat "$WORK/node.out")"
  echo "reconnected $((t1 - t0)) ms after the restart"
  [ $((t1 - t0)) -ge 1000 ] && [ $((t1 - t0)) -le 3000 ] || fail "reconnect after $((t1 - t0)) ms, want about 1500"
  ;;
deadline)
  need slowhttptest
  start_server
  # 100 slow-header connections at 50/s, a header line every 2 s, 25 s run.
  (cd "$WORK" && slowhttptest -H -c 100 -r 50 -i 2 -l 25 -p 3 -g -o "$WORK/slow" -u "$URL/api/state" > "$WORK/slowhttptest.out" 2>&1)
  csv=$WORK/slow.csv
  [ -f "$csv" ] || fail "no slowhttptest statistics: $(tail -5 "$WORK/slowhttptest.out")"
  # Columns: seconds, closed, pending, connected, service available.
  awk -F, 'NR > 1 && $1 + 0 <= 8 && $2 + 0 > 0 { bad = 1 } END { exit bad }' "$csv" || fail "connections closed before 10 s: $(head -12 "$csv")"
  awk -F, 'NR > 1 && $1 + 0 >= 14 && $4 + 0 > 0 { bad = 1 } END { exit bad }' "$csv" || fail "connections still open after 14 s: $(tail -12 "$csv")"
  awk -F, 'NR > 1 && $5 + 0 == 0 { bad = 1 } END { exit bad }' "$csv" || fail "the probe was not served: $(cat "$csv")"
  ;;
lan)
  command -v unshare > /dev/null && command -v ip > /dev/null || { echo "skipped: needs util-linux and iproute2"; exit 0; }
  unshare -rn true 2> /dev/null || { echo "skipped: no network namespaces here"; exit 0; }
  unshare -rn bash -c '
    set -u
    ip link set lo up || exit 3
    # A dummy interface where the kernel has the module, else the address
    # on the namespace'"'"'s own loopback device: either way the peer address is
    # 192.0.2.10, not a loopback address.
    if ip link add d0 type dummy 2> /dev/null; then
      ip addr add 192.0.2.10/24 dev d0 && ip link set d0 up || exit 3
    else
      ip addr add 192.0.2.10/32 dev lo || exit 3
    fi
    "'"$BIN"'" "[::]:0" > "'"$WORK"'/lan.out" 2>&1 &
    for _ in $(seq 500); do grep -q listening "'"$WORK"'/lan.out" && break; sleep 0.02; done
    P=$(sed -n "s/listening on .*:\([0-9]*\)$/\1/p" "'"$WORK"'/lan.out")
    far=$(curl -s -o /dev/null -w "%{http_code}" --interface 192.0.2.10 "http://192.0.2.10:$P/api/state")
    body=$(curl -s --interface 192.0.2.10 "http://192.0.2.10:$P/api/state")
    near=$(curl -s -o /dev/null -w "%{http_code}" "http://127.0.0.1:$P/api/state")
    near6=$(curl -s -o /dev/null -w "%{http_code}" "http://[::1]:$P/api/state")
    kill %1
    echo "$far $near $near6 $body"
    [ "$far" = 403 ] && [ "$near" = 200 ] && [ "$near6" = 200 ] &&
      [ "$body" = "remote disabled" ]
  ' || fail "lanGate inside the namespace"
  ;;
*)
  fail "unknown check $CHECK"
  ;;
esac
echo "ok: $CHECK"
