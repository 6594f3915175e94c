# The state and configuration endpoints against the real binary, with the
# secrets in a private GNOME Keyring on a private session bus
# (dbus-run-session, gnome-keyring-daemon, secret-tool): the stored SMB
# password survives a page that sends it back empty, follows no changed
# target, and never appears in a reply or in config.json; partial and stale
# pages keep what they do not send; keys other endpoints own stay.
#   bash config.sh BINARY
if [[ -z ${PELORIN_PRIVATE_BUS:-} ]]; then
  for t in dbus-run-session gnome-keyring-daemon secret-tool; do
    command -v "$t" > /dev/null || { echo "skipped: $t missing"; exit 77; }
  done
  PELORIN_PRIVATE_BUS=1 DBUS_SESSION_BUS_ADDRESS= exec timeout 300 dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

export XDG_DATA_HOME=$T/data
mkdir -p "$XDG_DATA_HOME"
echo -n acceptance | gnome-keyring-daemon --unlock --components=secrets > /dev/null || fail "keyring did not start"

lookup() { secret-tool lookup service "Pelorin AI" account "$1"; }
store() { printf '%s' "$2" | secret-tool store --label="$1" service "Pelorin AI" account "$1"; }

# A pairing token is in the keyring before the start.
store remote-token tok-remote-123
start

# get_config: the reply of GET /api/config; its headers go to $T/headers.
get_config() { expect_status 200 GET /api/config -D "$T/headers"; }
has_password_header() { grep -qi '^X-Has-Password: 1' "$T/headers"; }
# put BODY: PUT /api/config, expecting 200; prints the reply.
put() { expect_status 200 PUT /api/config -H 'Content-Type: application/json' --data-binary "$1"; }
# page: the "config" object the settings page received.
page() { get_config | jq -c .config; }

out=$(get_config)
eq "hasPassword at first" "$(jq .hasPassword <<< "$out")" false
has_password_header && fail "X-Has-Password without a password"
eq "configPath" "$(jq -r .configPath <<< "$out")" "$config"
eq "remote token hidden" "$(jq -r .config.remote.token <<< "$out")" ""
eq "reply keys" "$(jq -c keys_unsorted <<< "$out")" '["config","hasPassword","configPath","gpu"]'
eq "gpu is text" "$(jq -r '.gpu | type' <<< "$out")" string
eq "library" "$(jq -r .config.library <<< "$out")" "$lib"

# ----- The SMB password -----
target='{"mode":"smb","server":"nas.local","share":"photos","user":"ann","domain":"HOME"}'
out=$(put "$(page | jq -c --argjson t "$target" '.backup += $t | .backup.password = "pw 1 & \"x\""')")
eq "set password reply" "$out" '{"ok":true,"restartRequired":false}'
eq "keyring after set" "$(lookup backup-password)" 'pw 1 & "x"'
eq "file password" "$(jq -r .backup.password "$config")" ""
grep -qF 'pw 1' "$config" && fail "password in config.json"
out=$(get_config)
eq "hasPassword" "$(jq .hasPassword <<< "$out")" true
has_password_header || fail "no X-Has-Password: 1"
grep -qF 'pw 1' <<< "$out" && fail "password in GET /api/config"
grep -qF 'tok-remote-123' <<< "$out" && fail "pairing token in GET /api/config"
eq "password shown empty" "$(jq -r .config.backup.password <<< "$out")" ""

# Pages that keep the stored password: PAGE-FILTER (jq) @ what.
while IFS='@' read -r filter what; do
  [[ -z $filter ]] && continue
  put "$(page | jq -c "$filter")" > /dev/null
  eq "$what: keyring" "$(lookup backup-password)" 'pw 1 & "x"'
  eq "$what: hasPassword" "$(get_config | jq .hasPassword)" true
done <<'EOF'
.@the page sent back as received
.backup.server = "NAS.LOCAL" | .backup.user = "ANN" | .backup.domain = "home"@same target in other letter case
.backup.dir = "elsewhere" | .backup.enabled = true | .backup.intervalMin = 5@other folder on the same target
del(.backup.password)@no password key
.backup.password = null@password null
EOF

# A partial page keeps "library" and "backup" (with its password); a new
# listen address, read at start only, asks for a restart.
before=$(jq -c 'del(.listen)' "$config")
out=$(put '{"listen":"127.0.0.1:9123"}')
eq "partial reply" "$out" '{"ok":true,"restartRequired":true}'
eq "partial keeps the rest" "$(jq -c 'del(.listen)' "$config")" "$before"
eq "partial listen" "$(jq -r .listen "$config")" 127.0.0.1:9123
eq "partial library" "$(jq -r .library "$config")" "$lib"
eq "partial backup server" "$(jq -r .backup.server "$config")" NAS.LOCAL
eq "partial keyring" "$(lookup backup-password)" 'pw 1 & "x"'

# Keys other endpoints own stay as stored; "drive" stays a drive.
put "$(page | jq -c '.remote = {"enabled": true, "port": 1, "token": "forged"} | .updates = {"check": false}
  | .drive.mode = "smb" | .drive.targetPath = "/media/ann/Disk"')" > /dev/null
eq "remote kept" "$(jq -c .remote "$config")" '{"enabled":false,"port":0,"token":""}'
eq "updates kept" "$(jq -c .updates "$config")" '{}'
eq "drive mode" "$(jq -r .drive.mode "$config")" drive
eq "drive target" "$(jq -r .drive.targetPath "$config")" /media/ann/Disk
eq "token kept" "$(lookup remote-token)" tok-remote-123
eq "remote stays off" "$(expect_status 200 GET /api/remote | jq .enabled)" false

# Refusals leave everything as it was: BODY @ error (or "-": any).
before=$(cat "$config")
while IFS='@' read -r body want; do
  [[ -z $body ]] && continue
  out=$(api PUT /api/config --data-binary "$body")
  eq "$body status" "$(status)" 400
  [[ $want == - ]] || eq "$body error" "$(jq -r .error <<< "$out")" "$want"
  eq "$body file" "$(cat "$config")" "$before"
done <<'EOF'
{"library":""}@the library folder can't be empty
not json@invalid character 'o' in literal null (expecting 'u')
[1]@-
{"backup":{"intervalMin":"soon"}}@-
EOF
eq "keyring after refusals" "$(lookup backup-password)" 'pw 1 & "x"'

# A changed library needs a restart; the running one stays.
out=$(put "$(page | jq -c --arg l "$T/lib2" '.library = $l')")
eq "library reply" "$out" '{"ok":true,"restartRequired":true}'
eq "library stored" "$(jq -r .library "$config")" "$T/lib2"
eq "running library" "$(expect_status 200 GET /api/state | jq -r .library)" "$lib"
eq "same library again" "$(put "$(page)")" '{"ok":true,"restartRequired":false}'

# A changed server without a password clears it, in the keyring too.
put "$(page | jq -c '.backup.server = "other.local"')" > /dev/null
lookup backup-password > /dev/null && fail "password kept for a changed server"
eq "hasPassword after change" "$(get_config | jq .hasPassword)" false
has_password_header && fail "X-Has-Password after the change"

# A new password for the new target, then a restart: it is read back from
# the keyring.
put "$(page | jq -c '.backup.password = "pw 2"')" > /dev/null
eq "keyring pw 2" "$(lookup backup-password)" "pw 2"
stop
start
out=$(get_config)
eq "hasPassword after restart" "$(jq .hasPassword <<< "$out")" true
eq "server after restart" "$(jq -r .config.backup.server <<< "$out")" other.local
grep -qF 'pw 2' <<< "$out" && fail "password in GET after restart"

# ----- GET /api/state -----
out=$(expect_status 200 GET /api/state)
eq "state keys" "$(jq -c keys_unsorted <<< "$out")" \
  '["camera","scanner","live","backup","backupPending","backupDrive","jobs","library","importable"]'
eq "state importable" "$(jq -c .importable <<< "$out")" \
  '[".arw",".cr2",".cr3",".dng",".nef",".orf",".raf",".rw2",".tif",".tiff",".hif",".heic",".heif",".jpg",".jpeg",".png"]'
eq "state camera" "$(jq -c '.camera | {connected, battery}' <<< "$out")" '{"connected":false,"battery":-1}'
eq "state scanner" "$(jq .scanner.connected <<< "$out")" false
eq "state live" "$(jq -c '.live | {seq, roi}' <<< "$out")" '{"seq":0,"roi":{"X":0,"Y":0,"W":0,"H":0}}'
eq "state pending" "$(jq '.backupPending | type' <<< "$out")" '"number"'
eq "state backup" "$(jq .backup.running <<< "$out")" false
eq "state drive" "$(jq .backupDrive.running <<< "$out")" false
grep -qF 'pw 2' <<< "$out" && fail "password in the state"
stop
echo "config: ok"
