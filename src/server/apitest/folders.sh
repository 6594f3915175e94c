# The folder browser against the real binary: listings of a tree with
# hidden and "$" entries, a link to a folder, a link to a file and names in
# mixed case; the walk up from missing paths; the extension filter; folder
# creation; and a folder the server may not read (the server runs as
# nobody for that when the check runs as root).
#   bash folders.sh BINARY
source "$(dirname "$0")/lib.sh"

tree=$T/tree
mkdir -p "$tree"/{b,A,c,Mixed,.hidden,'$RECYCLE.BIN',A/inner,only/.dot,only/'$sys'}
for f in scan.tif SCAN.TIF x.jpg notes.txt .h.tif '$x.tif' c/deep.tif only/.x.tif; do printf x > "$tree/$f"; done
ln -s "$tree/A" "$tree/link"
ln -s "$tree/x.jpg" "$tree/filelink.jpg"
ln -s "$tree/missing" "$tree/dangling"
mkfifo "$tree/pipe.tif"
mkdir -p "$HOME/Pictures"
start

# dirs QUERY...: GET /api/fs/dirs with the query pairs given as
# name=value (URL-encoded here); prints the reply.
dirs() {
  local args=()
  for kv in "$@"; do args+=(--data-urlencode "$kv"); done
  expect_status 200 GET /api/fs/dirs -G "${args[@]}"
}

# ----- Listings: QUERY (pairs split by ;) @ path @ parent @ dirs @ files (or "absent") -----
treeDirs='["A","b","c","link","Mixed","only"]'
while IFS='@' read -r query want_path want_parent want_dirs want_files; do
  [[ -z $query ]] && continue
  args=()
  IFS=';' read -ra pairs <<< "$query"
  for kv in "${pairs[@]}"; do [[ $kv == - ]] || args+=("$kv"); done
  out=$(dirs "${args[@]}")
  eq "$query path" "$(jq -r .path <<< "$out")" "$want_path"
  eq "$query parent" "$(jq -r '.parent // "absent"' <<< "$out")" "$want_parent"
  eq "$query dirs" "$(jq -c .dirs <<< "$out")" "$want_dirs"
  eq "$query files" "$(jq -c '.files // "absent"' <<< "$out")" "$want_files"
  eq "$query sep" "$(jq -r .sep <<< "$out")" /
done <<EOF
path=$tree@$tree@$T@$treeDirs@"absent"
path=$tree;ext=.TIF@$tree@$T@$treeDirs@["SCAN.TIF","scan.tif"]
path=$tree;ext=.tif|.tiff@$tree@$T@$treeDirs@["SCAN.TIF","scan.tif"]
path=$tree;ext=|.jpg@$tree@$T@$treeDirs@["x.jpg"]
path=$tree;ext=.JPG|.TXT|@$tree@$T@$treeDirs@["notes.txt","x.jpg"]
path=$tree;ext=|@$tree@$T@$treeDirs@"absent"
path=$tree;ext=@$tree@$T@$treeDirs@"absent"
path=$tree;ext=.png@$tree@$T@$treeDirs@"absent"
path=$tree/x.jpg@$tree@$T@$treeDirs@"absent"
path=$tree/gone/deeper/still;ext=.tif@$tree@$T@$treeDirs@["SCAN.TIF","scan.tif"]
path=$tree/c/deep.tif/x;ext=.tif@$tree/c@$tree@[]@["deep.tif"]
path=$tree//A/./inner/..///@$tree/A@$tree@["inner"]@"absent"
path=$tree/link@$tree/link@$tree@["inner"]@"absent"
path=$tree/only;ext=.tif@$tree/only@$tree@[]@"absent"
-@$HOME@$(dirname "$HOME")@["Pictures"]@"absent"
path=@$HOME@$(dirname "$HOME")@["Pictures"]@"absent"
path=$tree/../tree/b/..@$tree@$T@$treeDirs@"absent"
EOF

# The root: no "parent"; its folders (links to folders included) in
# lower-case order.
out=$(dirs "path=/")
eq "root path" "$(jq -r .path <<< "$out")" /
eq "root parent" "$(jq -r 'has("parent")' <<< "$out")" false
want=$(cd / && find . -mindepth 1 -maxdepth 1 -xtype d ! -name '.*' ! -name '$*' -printf '%f\n' | jq -Rsc 'split("\n")[:-1] | sort')
eq "root dirs" "$(jq -c '.dirs | sort' <<< "$out")" "$want"
eq "root order" "$(jq -c '.dirs' <<< "$out")" "$(jq -c '.dirs | sort_by(ascii_downcase)' <<< "$out")"

# The folder with only hidden entries answers "dirs": [] and no "files".
out=$(dirs "path=$tree/only")
eq "hidden-only keys" "$(jq -c 'keys_unsorted' <<< "$out")" '["path","parent","dirs","roots","sep"]'

# Roots: "/" first, the home folder last, mounted folders between.
out=$(dirs "path=$tree")
eq "first root" "$(jq -r '.roots[0]' <<< "$out")" /
eq "last root" "$(jq -r '.roots[-1]' <<< "$out")" "$HOME"
jq -r '.roots[1:-1][]' <<< "$out" | while read -r r; do
  [[ $r == /Volumes/* || $r == /media/* || $r == /mnt/* ]] || fail "root $r"
  [[ -d $r ]] || fail "root $r is not a folder"
done

# ----- Folder creation: BODY @ status @ reply -----
while IFS='@' read -r body want_status want_reply; do
  [[ -z $body ]] && continue
  got=$(api POST /api/fs/mkdir -H 'Content-Type: application/json' --data-binary "$body")
  eq "mkdir $body status" "$(status)" "$want_status"
  eq "mkdir $body reply" "$(jq -c . <<< "$got")" "$(jq -c . <<< "$want_reply")"
done <<EOF
{"parent":"$tree","name":"New Roll"}@200@{"path":"$tree/New Roll"}
{"parent":"$tree//A/./","name":"sub"}@200@{"path":"$tree/A/sub"}
{"Parent":"$tree","NAME":"...three"}@200@{"path":"$tree/...three"}
{"parent":"$tree","name":"b"}@400@{"error":"mkdir $tree/b: file exists"}
{"parent":"$tree/none","name":"x"}@400@{"error":"mkdir $tree/none/x: no such file or directory"}
{"parent":"$tree","name":""}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"."}@400@{"error":"not a folder name"}
{"parent":"$tree","name":".."}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"a/b"}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"a\\\\b"}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"c:"}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"*"}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"why?"}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"say \\"x\\""}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"<a>"}@400@{"error":"not a folder name"}
{"parent":"$tree","name":"a|b"}@400@{"error":"not a folder name"}
EOF
for d in "New Roll" A/sub ...three; do
  [[ -d $tree/$d ]] || fail "$d was not made"
  eq "$d mode" "$(stat -c %a "$tree/$d")" 755
done
eq "entries after mkdir" "$(ls -A "$tree" | wc -l)" 19
api POST /api/fs/mkdir --data-binary 'not json' > /dev/null
eq "mkdir not json" "$(status)" 400
stop

# ----- A folder the server may not read -----
locked=$T/locked
mkdir -p "$locked/inside"
if [[ $(id -u) == 0 ]]; then
  need setpriv
  # The server runs as nobody with a home, configuration and library of
  # its own; the locked folder stays root's, mode 0700.
  nb=$T/nb
  mkdir -p "$nb"/{home,xdg,run,lib}
  chmod 755 "$T"
  chmod 700 "$locked"
  chown -R nobody:nogroup "$nb"
  realbin=$(readlink -f "$bin")
  cat > "$T/asnobody" <<EOF
#!/bin/sh
exec env HOME=$nb/home XDG_CONFIG_HOME=$nb/xdg XDG_RUNTIME_DIR=$nb/run \
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$realbin" "\$@"
EOF
  chmod 755 "$T/asnobody"
  bin=$T/asnobody lib=$nb/lib config=$nb/config.json start
  eq "server user" "$(stat -c %U /proc/"$pid")" nobody
else
  chmod 000 "$locked"
  start
fi
for p in "$locked" "$locked/inside" "$locked/inside/deeper"; do
  out=$(api GET /api/fs/dirs -G --data-urlencode "path=$p")
  eq "unreadable $p status" "$(status)" 400
  eq "unreadable $p error" "$(jq -r .error <<< "$out")" "open $locked: permission denied"
done
out=$(api POST /api/fs/mkdir --data-binary "{\"parent\":\"$locked\",\"name\":\"x\"}")
eq "mkdir in locked status" "$(status)" 400
eq "mkdir in locked error" "$(jq -r .error <<< "$out")" "mkdir $locked/x: permission denied"
chmod 755 "$locked"
stop
echo "folders: ok"
