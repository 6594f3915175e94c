#!/usr/bin/env bash
# -version prints exactly the name and version, exits 0 and touches no file.
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for flag in -version --version; do
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$bin" "$flag" > "$work/out"
  cmp "$work/out" <(printf 'Pelorin AI 1.0.12\n')
done
left=$(find "$work" -mindepth 1 -not -name out | wc -l)
if [[ $left -ne 0 ]]; then
  echo "-version created files:"; find "$work" -mindepth 1
  exit 1
fi
echo "1 passed, 0 failed"
