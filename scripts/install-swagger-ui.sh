#!/usr/bin/env bash
# Installs the pinned Swagger UI assets (npm swagger-ui-dist, see third_party/swagger-ui) that
# the build embeds into the binary. Quick when they are installed already. Package scripts are
# never run. Without npm or the registry this only warns: the build still succeeds, and the
# documentation page then answers 503 while /swagger/doc.json keeps working.
set -euo pipefail

dir="$(cd "$(dirname "$0")/../third_party/swagger-ui" && pwd)"
stamp="$dir/node_modules/.velka-installed-lock.json"

if [[ -f "$stamp" ]] && cmp -s "$stamp" "$dir/package-lock.json" &&
   [[ -f "$dir/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  # The machine image normally brings Node.js and npm; otherwise take Debian's.
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "install-swagger-ui: npm not found; installing Debian's npm" >&2
  (export DEBIAN_FRONTEND=noninteractive; $SUDO apt-get update -q >/dev/null &&
     $SUDO apt-get install -y -q --no-install-recommends npm >/dev/null) || true
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-swagger-ui: npm not found; building without the Swagger UI page" >&2
  exit 0
fi

echo "install-swagger-ui: installing swagger-ui-dist from package-lock.json" >&2
if (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error \
      --fetch-retries=1 --fetch-timeout=60000 >/dev/null); then
  cp "$dir/package-lock.json" "$stamp"
else
  echo "install-swagger-ui: npm ci failed; building without the Swagger UI page" >&2
  rm -rf "$dir/node_modules"
fi
