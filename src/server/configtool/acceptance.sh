#!/bin/bash
# Acceptance checks of the configuration file and its secrets against
# outside tools: jq, stat, and a private GNOME Keyring on a private session
# bus (dbus-run-session, gnome-keyring-daemon, secret-tool). Nothing here
# touches the user's own configuration, keyring or session bus.
#
#   acceptance.sh CONFIGTOOL CHECK      CHECK: file | migrate | keyring
# Exit 77 (skipped) when a tool is missing.
set -u
TOOL=$1
CHECK=$2
WORK=$(mktemp -d /tmp/config_accept_XXXXXX)
trap 'rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
need() { command -v "$1" >/dev/null || { echo "skipped: needs $1"; exit 77; }; }

# A private home, configuration, data and runtime folder, and no session
# bus unless a check starts its own.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data
export XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS=unix:path=$WORK/no-bus

check_file() {
  need jq
  need stat
  local cfg=$XDG_CONFIG_HOME/Pelorin/config.json
  [ "$("$TOOL" path)" = "$cfg" ] || fail "path: $("$TOOL" path)"
  (umask 0; "$TOOL" save "$cfg") || fail "save"
  [ "$(stat -c %a "$cfg")" = 600 ] || fail "file mode $(stat -c %a "$cfg")"
  [ "$(stat -c %a "$(dirname "$cfg")")" = 700 ] || fail "folder mode"
  [ "$(tail -c 1 "$cfg")" = "}" ] || fail "the file ends in a line end"
  [ ! -e "$cfg.tmp" ] || fail "temporary file left"

  local keys='["library","listen","cameraSpec","scannerSpec","saneAddr","compression","offline","integrity","archiveDir","eos","backup","drive","export","photographer","remote","watch","updates"]'
  [ "$(jq -c keys_unsorted "$cfg")" = "$keys" ] || fail "keys: $(jq -c keys_unsorted "$cfg")"
  [ "$(jq -c '.eos | keys_unsorted' "$cfg")" = '["SaveToCard","HighResProp","HighResOn","HighResOff","ShutterProp","ShutterMech","ShutterElec","ManageHDRPQ"]' ] ||
    fail "eos keys: $(jq -c '.eos | keys_unsorted' "$cfg")"
  [ "$(jq -c '.backup | keys_unsorted' "$cfg")" = '["enabled","mode","server","share","dir","user","password","domain","targetPath","intervalMin","afterCapture","syncOnConnect"]' ] ||
    fail "backup keys"
  [ "$(jq -c '[.updates, .library, .drive.mode, .export.sharpen, .eos.ManageHDRPQ]' "$cfg")" = \
    "[{},\"$HOME/Pictures/Pelorin\",\"drive\",0.25,true]" ] || fail "defaults: $(jq -c . "$cfg")"

  # Edited by hand: a wrongly typed key keeps its default, the rest is read,
  # the drive's mode comes back as "drive", set flags and profiles stay,
  # map keys come out sorted, and the file is indented by two spaces.
  jq '.listen = "0.0.0.0:8642" | .cameraSpec = 3 | .drive.mode = "smb" | .autoCalibrate = false
      | .epsonProfiles = {"z|b": {"model": "z"}, "a|b": {"model": "a", "corners": {"top": 1, "centre": 2}}}' \
    "$cfg" > "$WORK/edited" && cp "$WORK/edited" "$cfg"
  "$TOOL" save "$cfg" || fail "save edited"
  [ "$(jq -c '[.listen, .cameraSpec, .drive.mode, .autoCalibrate, (.epsonProfiles | keys_unsorted), (.epsonProfiles["a|b"].corners | keys_unsorted)]' "$cfg")" = \
    '["0.0.0.0:8642","auto","drive",false,["a|b","z|b"],["centre","top"]]' ] || fail "edited: $(jq -c . "$cfg")"
  [ "$(jq . "$cfg")" = "$(cat "$cfg")" ] || fail "not laid out as jq's two-space indent"
  [ "$(jq -c 'has("it8Online"), (.updates | has("check"))' "$cfg" | tr '\n' ' ')" = "false false " ] ||
    fail "unset keys written"

  # Not JSON: the defaults stand.
  printf '{"listen": "0.0.0.0:1",' > "$cfg"
  "$TOOL" save "$cfg" || fail "save after damage"
  [ "$(jq -r .listen "$cfg")" = 127.0.0.1:8642 ] || fail "damaged file not replaced by the defaults"
}

check_migrate() {
  local base=$XDG_CONFIG_HOME
  mkdir -p "$base/Tembrova" "$base/Sivrel"
  echo '{"listen": "127.0.0.1:7001"}' > "$base/Tembrova/config.json"
  echo '{"listen": "127.0.0.1:7002"}' > "$base/Sivrel/config.json"
  [ "$("$TOOL" path)" = "$base/Pelorin/config.json" ] || fail "path"
  [ ! -e "$base/Tembrova" ] || fail "Tembrova not moved"
  [ -e "$base/Sivrel/config.json" ] || fail "Sivrel touched"
  grep -q 7001 "$base/Pelorin/config.json" || fail "Pelorin does not hold Tembrova's file"
  # The next start leaves everything as it is.
  "$TOOL" path > /dev/null
  [ -e "$base/Sivrel/config.json" ] || fail "Sivrel moved later"

  # Only korvanel, under $HOME/.config because $XDG_CONFIG_HOME is relative.
  mkdir -p "$HOME/.config/korvanel"
  [ "$(XDG_CONFIG_HOME=relative "$TOOL" path)" = "$HOME/.config/Pelorin/config.json" ] || fail "relative XDG"
  [ -d "$HOME/.config/Pelorin" ] && [ ! -e "$HOME/.config/korvanel" ] || fail "korvanel not moved"
}

# keyring_session COMMANDS: runs bash COMMANDS on a fresh private session
# bus with the keyring unlocked (the keyring's files stay in $XDG_DATA_HOME).
keyring_session() {
  DBUS_SESSION_BUS_ADDRESS= timeout 60 dbus-run-session -- bash -c '
    echo -n acceptance | gnome-keyring-daemon --unlock --components=secrets > /dev/null || exit 3
    '"$1" 2> "$WORK/session.err"
}

check_keyring() {
  need dbus-run-session
  need gnome-keyring-daemon
  need secret-tool
  need jq
  local cfg=$XDG_CONFIG_HOME/Pelorin/config.json
  export TOOL cfg
  keyring_session '
    "$TOOL" password "$cfg" "pw with spaces & \"quotes\"" || exit 10
    "$TOOL" token "$cfg" tok123 || exit 11
    [ "$(secret-tool lookup service "Pelorin AI" account backup-password)" = "pw with spaces & \"quotes\"" ] || exit 12
    [ "$(secret-tool lookup service "Pelorin AI" account remote-token)" = tok123 ] || exit 13
    [ "$("$TOOL" show "$cfg")" = "$(printf "password=pw with spaces & \"quotes\"\ntoken=tok123")" ] || exit 14
    # Unchanged secrets are not written again: a value put there by hand stays.
    secret-tool store --label=x service "Pelorin AI" account remote-token <<< "by-hand" || exit 15
    "$TOOL" save "$cfg" || exit 16
    [ "$(secret-tool lookup service "Pelorin AI" account remote-token)" = by-hand ] || exit 17
  ' || fail "with a keyring: step $? ($(cat "$WORK/session.err"))"
  [ "$(jq -c '[.backup.password, .remote.token]' "$cfg")" = '["",""]' ] || fail "secret in the file"
  grep -q -e pw -e tok123 "$cfg" && fail "secret text in the file"

  # No session bus: the save fails with the store's error, the file stays.
  local before
  before=$(cat "$cfg")
  "$TOOL" show "$cfg" | grep -qx "password=" || fail "a password without a store"
  local err
  err=$("$TOOL" password "$cfg" other 2>&1) && fail "save without a store succeeded"
  case $err in "credential store: "*) ;; *) fail "error: $err" ;; esac
  [ "$(cat "$cfg")" = "$before" ] || fail "file changed by a failed save"
  # Loading without a store and saving other settings clears nothing.
  "$TOOL" save "$cfg" || fail "plain save without a store"

  # The bus is back: the stored password is intact.
  keyring_session '
    [ "$(secret-tool lookup service "Pelorin AI" account backup-password)" = "pw with spaces & \"quotes\"" ] || exit 20
    "$TOOL" password "$cfg" "" || exit 21
    secret-tool lookup service "Pelorin AI" account backup-password && exit 22
    exit 0
  ' || fail "bus back: step $? ($(cat "$WORK/session.err"))"
}

case $CHECK in
  file) check_file ;;
  migrate) check_migrate ;;
  keyring) check_keyring ;;
  *) fail "unknown check $CHECK" ;;
esac
echo "ok: $CHECK"
