#!/usr/bin/env bash
# For local runs only: the proxy refuses to start without a JWT secret, and never makes one
# itself. When neither JWT_SECRET nor the secret file exists, create a random one (0600).
set -euo pipefail
path="${1:-jwt_secret.key}"
if [[ -n "${JWT_SECRET:-}" || -e "$path" ]]; then
  exit 0
fi
(umask 077 && head -c 48 /dev/urandom | base64 | tr -d '\n' > "$path")
echo "local-secret: created a random JWT secret in $path for local use (mode 0600)" >&2
