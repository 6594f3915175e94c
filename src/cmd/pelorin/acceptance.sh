#!/usr/bin/env bash
# Checks of the pelorin binary from the outside: acceptance.sh BINARY CHECK.
# Each check runs in a scratch folder with its own configuration and
# library, and skips itself (exit 77) when a tool it needs is missing.
set -uo pipefail
bin=$1
check=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }
need() { for t in "$@"; do command -v "$t" >/dev/null || { echo "skipped: $t missing"; exit 77; }; done; }

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY APPIMAGE PELORIN_DESKTOP
config=$XDG_CONFIG_HOME/Pelorin/config.json

# A stand-in xdg-open first on PATH: records its arguments, the time, a few
# variables, its standard input and whether it leads its own session.
mkdir -p "$work/bin"
cat > "$work/bin/xdg-open" <<EOF
#!/bin/bash
{
  echo "url=\$1"
  echo "at=\$(date +%s%N)"
  echo "stdin=\$(readlink /proc/\$\$/fd/0)"
  echo "leader=\$([ "\$(ps -o sid= -p \$\$ | tr -d ' ')" = "\$\$" ] && echo yes || echo no)"
  echo "PELORIN_X=\${PELORIN_X-unset} PELORIN_Y=\${PELORIN_Y-unset} PELORIN_Z=\${PELORIN_Z-unset}"
} >> "$work/opened"
EOF
chmod 755 "$work/bin/xdg-open"
export PATH=$work/bin:$PATH

# start NAME ARGS...: runs the binary in the background, output in
# $work/NAME.out and .err; sets $pid and, once it prints its address, $url.
start() {
  local name=$1
  shift
  "$bin" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pid=$!
  pids+=("$pid")
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^Pelorin AI 1\.0\.12 running at \(http[^ ]*\)$/\1/p' "$work/$name.out")
    [[ -n $url ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/$name.out" "$work/$name.err"
  fail "$name did not start"
}

# stop_and_wait PID: SIGTERM, then waits up to 10 s; the status goes to $rc.
stop_and_wait() {
  local p=$1
  kill -TERM "$p"
  for _ in $(seq 100); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$p" 2>/dev/null && fail "still running 10 s after SIGTERM"
  wait "$p"
  rc=$?
}

# Waits until the stand-in xdg-open has written its whole record.
wait_opened() {
  for _ in $(seq 50); do grep -q '^PELORIN_X=' "$work/opened" 2>/dev/null && return; sleep 0.1; done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case $check in
serve)
  need curl jq
  start a -listen 127.0.0.1:0 -no-browser -library "$work/lib"
  grep -qx "library: $work/lib" "$work/a.out" || fail "library line: $(cat "$work/a.out")"
  grep -qx "config:  $config" "$work/a.out" || fail "config line: $(cat "$work/a.out")"
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/api/state") == 200 ]] || fail "/api/state"
  # The missing configuration file was written, with the overrides.
  [[ $(stat -c %a "$config") == 600 ]] || fail "config mode"
  [[ $(jq -r .library "$config") == "$work/lib" ]] || fail "config library"
  grep -q 'Pelorin AI 1.0.12 starting' "$work/a.err" || fail "start-up log line"
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status after SIGTERM"
  ;;

stop)
  need curl
  start a -listen 127.0.0.1:0 -no-browser -library "$work/lib"
  streams=()
  for i in $(seq 50); do
    curl -sN "$url/api/events" > "$work/stream$i" 2>/dev/null &
    streams+=("$!")
  done
  # Every stream is open once the server counts 50 established peers.
  port=${url##*:}
  for _ in $(seq 100); do
    n=$(ss -tnH state established "( sport = :$port )" 2>/dev/null | wc -l)
    [[ $n -ge 50 ]] && break
    sleep 0.1
  done
  [[ ${n:-0} -ge 50 ]] || fail "only ${n:-0} streams open"
  t0=$(date +%s%N)
  stop_and_wait "$pid"
  status=$rc
  t1=$(date +%s%N)
  echo "exited $(( (t1 - t0) / 1000000 )) ms after SIGTERM with 50 streams open"
  [[ $status == 0 ]] || fail "status $status"
  for s in "${streams[@]}"; do kill "$s" 2>/dev/null; wait "$s" 2>/dev/null; done
  ;;

second)
  need curl
  start a -listen 127.0.0.1:0 -no-browser -library "$work/lib"
  addr=${url#http://}
  before=$(stat -c '%Y %i' "$config"; sha256sum < "$config")
  sleep 1.1  # a rewrite would show in the modification time
  "$bin" -listen "$addr" -no-browser -library "$work/other" > "$work/b.out" 2> "$work/b.err"
  status=$?
  [[ $status == 0 ]] || fail "second start: status $status: $(cat "$work/b.err")"
  after=$(stat -c '%Y %i' "$config"; sha256sum < "$config")
  [[ $before == "$after" ]] || fail "second start changed the config"
  [[ ! -e $work/opened ]] || fail "browser opened despite -no-browser"
  # With a display the second start opens the first instance instead.
  DISPLAY=:99 "$bin" -listen "$addr" > "$work/c.out" 2> "$work/c.err" || fail "third start"
  wait_opened
  grep -qx "url=$url" "$work/opened" || fail "opened: $(cat "$work/opened")"
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status after SIGTERM"
  ;;

busy)
  need curl
  port=$(free_port)
  /usr/bin/python3 -m http.server --bind 127.0.0.1 "$port" > /dev/null 2>&1 &
  py=$!
  pids+=("$py")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  "$bin" -listen "127.0.0.1:$port" -no-browser -library "$work/lib" > "$work/a.out" 2> "$work/a.err"
  status=$?
  [[ $status == 1 ]] || fail "status $status"
  want="Pelorin AI couldn't start: listen tcp 127.0.0.1:$port: bind: address already in use.

Another program may be using its address 127.0.0.1:$port."
  got=$(sed 's/^[0-9]\{4\}\/[0-9][0-9]\/[0-9][0-9] [0-9:]\{8\} //' "$work/a.err" | grep -v 'starting$')
  [[ $got == "$want" ]] || fail "message: [$got]"
  kill "$py"
  ;;

badlisten)
  # A listen address that cannot work on this computer names what to change:
  # the setting in the configuration file, or the -listen option.
  mkdir -p "$(dirname "$config")"
  echo '{"listen": "not-an-address"}' > "$config"
  "$bin" -no-browser -library "$work/lib" > "$work/a.out" 2> "$work/a.err"
  status=$?
  [[ $status == 1 ]] || fail "setting: status $status"
  want="Pelorin AI couldn't start: listen tcp not-an-address: missing port in address.

Its address comes from the setting \"listen\" in $config: \"not-an-address\" is not host:port, such as 127.0.0.1:8642. Change that setting, or start with -listen 127.0.0.1:8642."
  got=$(sed 's/^[0-9]\{4\}\/[0-9][0-9]\/[0-9][0-9] [0-9:]\{8\} //' "$work/a.err" | grep -v 'starting$')
  [[ $got == "$want" ]] || fail "setting message: [$got]"
  # 192.0.2.1 is a documentation address no computer has.
  "$bin" -listen 192.0.2.1:8642 -no-browser -library "$work/lib" > "$work/b.out" 2> "$work/b.err"
  status=$?
  [[ $status == 1 ]] || fail "option: status $status"
  grep -q "The address given with -listen can't be used: 192.0.2.1 is not an address of this computer.\$" "$work/b.err" ||
    fail "option message: $(cat "$work/b.err")"
  ;;

badlib)
  # An application object that cannot be built ends start-up with status 1.
  touch "$work/file"
  "$bin" -listen 127.0.0.1:0 -no-browser -library "$work/file" > "$work/a.out" 2> "$work/a.err"
  [[ $? == 1 ]] || fail "status"
  grep -q "^[0-9/]* [0-9:]* Pelorin AI couldn't start: open library $work/file: " "$work/a.err" ||
    fail "message: $(cat "$work/a.err")"
  ;;

badflag)
  "$bin" -bogus > "$work/a.out" 2> "$work/a.err"
  status=$?
  [[ $status == 2 ]] || fail "-bogus status $status"
  [[ $(head -1 "$work/a.err") == "flag provided but not defined: -bogus" ]] || fail "message"
  grep -q '^Usage of ' "$work/a.err" || fail "usage"
  [[ ! -s $work/a.out ]] || fail "stdout not empty"
  "$bin" -listen > /dev/null 2> "$work/b.err"
  [[ $? == 2 ]] || fail "-listen without value"
  "$bin" -h > "$work/h.out" 2> "$work/h.err"
  [[ $? == 0 ]] || fail "-h status"
  grep -q '^  -no-browser$' "$work/h.err" || fail "-h usage"
  "$bin" mcp -bogus < /dev/null > /dev/null 2> "$work/m.err"
  [[ $? == 2 ]] || fail "mcp -bogus status"
  grep -q '^Usage of mcp:$' "$work/m.err" || fail "mcp usage"
  # "mcp" later on the line is not the sub-command: parsing stops there.
  "$bin" -version mcp -bogus > "$work/v.out" || fail "-version mcp"
  [[ $(cat "$work/v.out") == "Pelorin AI 1.0.12" ]] || fail "version text"
  ;;

env)
  need curl
  # Earlier prefixes reach the process as PELORIN_ (seen by its children).
  DISPLAY=:99 TEMBROVA_X=a PELORIN_Y=b TEMBROVA_Y=a PELORIN_Z= SIVREL_Z=a \
    start a -listen 127.0.0.1:0 -library "$work/lib"
  wait_opened
  grep -qx 'PELORIN_X=a PELORIN_Y=b PELORIN_Z=a' "$work/opened" || fail "environment: $(cat "$work/opened")"
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status after SIGTERM"
  ;;

localurl)
  need curl
  start a -listen 0.0.0.0:0 -no-browser -library "$work/lib"
  [[ $url == http://localhost:* ]] || fail "interface URL $url"
  port=${url##*:}
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/state") == 200 ]] || fail "state"
  # A second start on the wildcard address probes and opens 127.0.0.1.
  DISPLAY=:99 "$bin" -listen "0.0.0.0:$port" > /dev/null 2>&1 || fail "second start"
  wait_opened
  grep -qx "url=http://127.0.0.1:$port" "$work/opened" || fail "opened: $(cat "$work/opened")"
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  if [[ -e /proc/net/if_inet6 ]]; then
    start b -listen '[::]:0' -no-browser -library "$work/lib"
    [[ $url == http://localhost:* ]] || fail "interface URL for [::] $url"
    stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  fi
  ;;

mcp)
  need ss
  mkfifo "$work/in"
  "$bin" mcp -app http://127.0.0.1:1 < "$work/in" > "$work/out" 2> "$work/err" &
  pid=$!
  pids+=("$pid")
  exec 3> "$work/in"
  sleep 0.5
  if ss -ltnpH 2>/dev/null | grep -q "pid=$pid,"; then fail "the bridge listens"; fi
  [[ ! -e $config ]] || fail "the bridge wrote a configuration"
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' >&3
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&3
  echo '{"jsonrpc":"2.0","id":"two","method":"tools/list"}' >&3
  exec 3>&-
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"
  [[ $? == 0 ]] || fail "status"
  want='{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}
{"jsonrpc":"2.0","id":"two","error":{"code":-32601,"message":"Method not found"}}'
  # With -app the bridge never reads the configuration file.
  if command -v strace > /dev/null; then
    mkdir -p "$(dirname "$config")"
    echo '{"listen": "127.0.0.1:9"}' > "$config"
    # LeakSanitizer cannot run under ptrace (sanitizer builds only).
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      strace -f -e trace=open,openat -o "$work/trace" "$bin" mcp -app http://127.0.0.1:1 < /dev/null > /dev/null 2>&1 ||
      fail "bridge under strace"
    if grep -q 'config.json' "$work/trace"; then fail "the bridge opened the configuration"; fi
  fi
  [[ $(LC_ALL=C sort "$work/out") == "$(LC_ALL=C sort <<< "$want")" ]] || fail "replies: $(cat "$work/out")"
  ;;

origin)
  need curl
  start a -listen 127.0.0.1:0 -no-browser -library "$work/lib"
  body='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
  code=$(curl -s -o "$work/r1" -w '%{http_code}' -H 'Origin: http://evil.example' -d "$body" "$url/mcp")
  [[ $code == 403 ]] || fail "evil origin: $code $(cat "$work/r1")"
  code=$(curl -s -o "$work/r2" -w '%{http_code}' -H 'Host: evil.example' -d "$body" "$url/mcp")
  [[ $code == 403 ]] || fail "evil host: $code"
  code=$(curl -s -o "$work/r3" -w '%{http_code}' -H "Origin: $url" -d "$body" "$url/mcp")
  [[ $code == 200 ]] || fail "own origin: $code"
  grep -q '"code":-32601' "$work/r3" || fail "reply $(cat "$work/r3")"
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  ;;

browser)
  need curl
  t0=$(date +%s%N)
  DISPLAY=:99 start a -listen 127.0.0.1:0 -library "$work/lib"
  wait_opened
  sleep 1
  [[ $(grep -c '^url=' "$work/opened") == 1 ]] || fail "opened $(grep -c '^url=' "$work/opened") times"
  grep -qx "url=$url" "$work/opened" || fail "url: $(cat "$work/opened")"
  grep -qx 'stdin=/dev/null' "$work/opened" || fail "stdin: $(cat "$work/opened")"
  grep -qx 'leader=yes' "$work/opened" || fail "session: $(cat "$work/opened")"
  at=$(sed -n 's/^at=//p' "$work/opened")
  (( (at - t0) / 1000000 >= 300 )) || fail "opened after $(( (at - t0) / 1000000 )) ms"
  # The child was reaped: no zombie left behind.
  if ps -o stat= --ppid "$pid" | grep -q Z; then fail "zombie child"; fi
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  rm -f "$work/opened"
  # Never without a display, never with -no-browser.
  start b -listen 127.0.0.1:0 -library "$work/lib"
  sleep 1
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  DISPLAY=:99 start c -listen 127.0.0.1:0 -no-browser -library "$work/lib"
  sleep 1
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  [[ ! -e $work/opened ]] || fail "opened: $(cat "$work/opened")"
  ;;

nodisplay)
  need curl
  PELORIN_DESKTOP=1 "$bin" -listen 127.0.0.1:0 -no-browser -library "$work/lib" \
    > "$work/a.out" 2> "$work/a.err" &
  pid=$!
  pids+=("$pid")
  log=$XDG_CONFIG_HOME/Pelorin/pelorin.log
  for _ in $(seq 100); do
    url=$(sed -n 's/^Pelorin AI 1\.0\.12 running at \(http[^ ]*\)$/\1/p' "$log" 2>/dev/null)
    [[ -n $url ]] && break
    sleep 0.1
  done
  [[ -n $url ]] || fail "no address in the log file: $(cat "$log" "$work/a.err" 2>/dev/null)"
  [[ $(stat -c %a "$log") == 600 ]] || fail "log mode"
  [[ $(stat -c %a "$XDG_CONFIG_HOME/Pelorin") == 700 ]] || fail "folder mode"
  [[ ! -s $work/a.out && ! -s $work/a.err ]] || fail "output outside the log file"
  [[ $(grep -c 'no display' "$log") == 1 ]] || fail "log: $(cat "$log")"
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/api/state") == 200 ]] || fail "state"
  stop_and_wait "$pid"; [[ $rc == 0 ]] || fail "status"
  ;;

tray-icon)
  need xvfb-run trayer import dbus-run-session /usr/bin/python3
  [[ -e $(dirname "$bin")/libpelorin_tray.so ]] || { echo "skipped: no tray module"; exit 77; }
  # Counts the icon's amber (232,163,61) pixels in a screenshot.
  cat > "$work/amber.py" <<'EOF'
import sys, cv2, numpy as np
img = cv2.imread(sys.argv[1])  # BGR
amber = np.array([61, 163, 232])
print(int((np.abs(img.astype(int) - amber).sum(axis=2) < 40).sum()))
EOF
  # The icon may take a while to show on a loaded machine (or under a
  # sanitizer): look every half second for up to 30 s.
  dbus-run-session -- xvfb-run -a -s "-screen 0 320x120x24" bash -c '
    trayer --edge top --align left --widthtype request --height 40 --transparent false --tint 0x202020 &
    tr=$!
    sleep 1
    PELORIN_DESKTOP=1 "$1" -listen 127.0.0.1:0 -no-browser -library "$2/lib" &
    p=$!
    for _ in $(seq 60); do
      sleep 0.5
      import -window root "$2/tray.png"
      n=$(/usr/bin/python3 "$2/amber.py" "$2/tray.png")
      echo "amber=$n" > "$2/tray.amber"
      [[ $n -ge 100 ]] && break
    done
    kill -TERM $p
    wait $p
    echo "status=$?" > "$2/tray.status"
    kill $tr
  ' tray "$bin" "$work" > "$work/x.log" 2>&1
  grep -qx 'status=0' "$work/tray.status" || fail "status: $(cat "$work/tray.status" "$work/x.log")"
  [[ -n ${PELORIN_KEEP_SHOT:-} ]] && cp "$work/tray.png" "$PELORIN_KEEP_SHOT"
  n=$(sed -n 's/^amber=//p' "$work/tray.amber")
  [[ ${n:-0} -ge 100 ]] || fail "icon not on screen (${n:-no} amber pixels)"
  ;;

tray-quit)
  need xvfb-run dbus-run-session gdbus /usr/bin/python3
  [[ -e $(dirname "$bin")/libpelorin_tray.so ]] || { echo "skipped: no tray module"; exit 77; }
  /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || { echo "skipped: python3-dbus or python3-gi missing"; exit 77; }
  dbus-run-session -- xvfb-run -a bash -c '
    /usr/bin/python3 "$3/sni_watcher.py" "$2/items" &
    w=$!
    for _ in $(seq 50); do gdbus call --session --dest org.kde.StatusNotifierWatcher \
      --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break; sleep 0.1; done
    PELORIN_DESKTOP=1 "$1" -listen 127.0.0.1:0 -no-browser -library "$2/lib" &
    p=$!
    for _ in $(seq 100); do [[ -s $2/items ]] && break; sleep 0.1; done
    item=$(head -1 "$2/items")
    dest=${item%%/*}
    path=/${item#*/}
    # The menu is exported a moment after the item registers.
    for _ in $(seq 50); do
      menu=$(gdbus call --session --dest "$dest" --object-path "$path" \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu 2>/dev/null |
        sed -n "s/.*objectpath '"'"'\([^'"'"']*\)'"'"'.*/\1/p")
      layout=$(gdbus call --session --dest "$dest" --object-path "${menu:-/}" \
        --method com.canonical.dbusmenu.GetLayout 0 -- -1 "[]" 2>/dev/null)
      [[ $layout == *"Quit Pelorin AI"* ]] && break
      sleep 0.1
    done
    echo "$layout" > "$2/layout"
    id=$(echo "$layout" | grep -o "([0-9]*, {[^}]*'"'"'label'"'"': <'"'"'Quit Pelorin AI'"'"'>" | head -1 | sed "s/^(\([0-9]*\),.*/\1/")
    gdbus call --session --dest "$dest" --object-path "$menu" --method com.canonical.dbusmenu.Event \
      "$id" clicked "<int32 0>" 0 > /dev/null
    for _ in $(seq 100); do kill -0 $p 2>/dev/null || break; sleep 0.1; done
    if kill -0 $p 2>/dev/null; then echo "status=running" > "$2/quit.status"; kill -KILL $p; else
      wait $p; echo "status=$?" > "$2/quit.status"; fi
    kill $w
  ' quit "$bin" "$work" "$here" > "$work/x.log" 2>&1
  grep -q "'Open Pelorin AI'" "$work/layout" || fail "menu: $(cat "$work/layout" "$work/items" "$work/x.log")"
  grep -q "'separator'" "$work/layout" || fail "no separator: $(cat "$work/layout")"
  grep -qx 'status=0' "$work/quit.status" || fail "$(cat "$work/quit.status" "$work/layout" "$work/x.log")"
  ;;

alert)
  need xvfb-run zenity import
  # An address with quotes and "<" makes a fatal message that holds them.
  addr='"q"<b>x</b>:1'
  xvfb-run -a -s "-screen 0 800x400x24" bash -c '
    PELORIN_DESKTOP=1 "$1" -listen "$3" -no-browser -library "$2/lib" > /dev/null 2>&1 &
    p=$!
    z=
    for _ in $(seq 100); do z=$(pgrep -P $p zenity) && break; sleep 0.1; done
    sleep 2
    tr "\0" "\n" < /proc/$z/cmdline > "$2/zenity.args"
    import -window root "$2/alert.png"
    kill $z
    wait $p
    echo "status=$?" > "$2/alert.status"
  ' alert "$bin" "$work" "$addr" > "$work/x.log" 2>&1
  grep -qx 'status=1' "$work/alert.status" || fail "$(cat "$work/alert.status" "$work/x.log")"
  [[ -n ${PELORIN_KEEP_SHOT:-} ]] && cp "$work/alert.png" "$PELORIN_KEEP_SHOT"
  [[ $(head -6 "$work/zenity.args") == "$(printf '%s\n' zenity --error --no-markup --title 'Pelorin AI' --text)" ]] ||
    fail "argv: $(cat "$work/zenity.args")"
  msg=$(tail -n +7 "$work/zenity.args")
  want_msg="Pelorin AI couldn't start: listen tcp $addr: "
  [[ $msg == "$want_msg"* ]] || fail "message: $msg"
  # The address cannot work here at all: the message names the option.
  [[ $msg == *"The address given with -listen can't be used: ${addr%:1}: "* ]] || fail "message end: $msg"
  grep -q "$want_msg" "$XDG_CONFIG_HOME/Pelorin/pelorin.log" || fail "not logged"
  ;;

*)
  fail "unknown check $check"
  ;;
esac
echo "ok $check"
