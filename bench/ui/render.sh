#!/bin/bash
# The browser renderer's benchmark (bench/ui/render.mjs) from the top of the
# tree: needs the built binary, the browser tests' npm package (tests/ui,
# npm ci), chromium, hyperfine, curl and /usr/bin/python3 with
# python3-numpy and python3-tifffile.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -d tests/ui/node_modules/playwright-core ]; then
  echo "bench/ui: run 'npm ci' in tests/ui first (make test does it)" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "bench/ui: hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
exec node bench/ui/render.mjs "$@"
