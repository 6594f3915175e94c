# Shared set-up of the API checks, sourced by each script:
#   bash SCRIPT.sh BINARY [CASE]
# Gives every script a scratch folder ($T) with its own HOME, configuration
# and library, the binary started on a free port ($base, e.g.
# http://127.0.0.1:40123), and small helpers. A script that needs a tool it
# lacks calls need, which skips it (exit 77).
set -uo pipefail
bin=$1
case_=${2:-all}
T=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { for t in "$@"; do command -v "$t" >/dev/null || { echo "skipped: $t missing"; exit 77; }; done; }
need curl jq

export HOME=$T/home XDG_CONFIG_HOME=$T/xdg XDG_RUNTIME_DIR=$T/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY PELORIN_DESKTOP
lib=$T/lib
config=$T/config.json

# start [EXTRA FLAGS...]: starts the binary over $lib and $config; sets $pid
# and $base. Output goes to $T/server.out and .err.
start() {
  "$bin" -listen 127.0.0.1:0 -library "$lib" -config "$config" -no-browser -scanner none "$@" \
    > "$T/server.out" 2> "$T/server.err" &
  pid=$!
  pids+=("$pid")
  base=
  # Up to 30 s: a machine busy with other tests may start it slowly.
  for _ in $(seq 600); do
    base=$(sed -n 's/^.* running at \(http:[^ ]*\)$/\1/p' "$T/server.out" | head -1)
    base=${base%/}
    [[ -n $base ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$T/server.out" "$T/server.err" >&2
  fail "server did not start"
}

# stop: SIGTERM and wait (up to 10 s).
stop() {
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  wait "$pid" 2>/dev/null
}

# api METHOD PATH [curl args...]: prints the body; the status goes to
# $T/status (read it with status).
api() {
  local m=$1 p=$2
  shift 2
  curl -sS -X "$m" -o "$T/body" -w '%{http_code}' "$@" "$base$p" > "$T/status" || fail "curl $m $p"
  cat "$T/body"
}
status() { cat "$T/status"; }

# expect_status WANT METHOD PATH [curl args...]: the request's status must
# be WANT; prints the body.
expect_status() {
  local want=$1
  shift
  local body
  body=$(api "$@")
  [[ $(status) == "$want" ]] || fail "$1 $2: status $(status), want $want; body: $body"
  printf '%s' "$body"
}

# eq WHAT GOT WANT
eq() { [[ "$2" == "$3" ]] || fail "$1: got '$2', want '$3'"; }

# wait_for CMD...: retries a shell command for up to 20 s.
wait_for() {
  for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done
  fail "timed out waiting for: $*"
}

# runs CASE: true when the script was asked for every case or this one.
runs() { [[ $case_ == all || $case_ == "$1" ]]; }
