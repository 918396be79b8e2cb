#!/usr/bin/env bash
# Starts the proxy for local use on its embedded defaults. The binary refuses an empty
# STATE_STORAGE, so local runs use the embedded JetStream store unless told otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

export STATE_STORAGE="${STATE_STORAGE:-jetstream}"
export DAPR_APP_ID="${DAPR_APP_ID:-velka-proxy}"
export BASE_DIR="${BASE_DIR:-./data}"
secret_path="${JWT_SECRET_PATH:-jwt_secret.key}"

scripts/local-secret.sh "$secret_path"

# An admin token signed with the local secret (HS256), so the API can be tried at once.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
if [[ -n "${JWT_SECRET:-}" ]]; then secret_file=$(mktemp); printf '%s' "$JWT_SECRET" > "$secret_file"
else secret_file="$secret_path"; fi
header=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
payload=$(printf '{"username":"local-admin","roles":["admins"],"exp":%d}' $(( $(date +%s) + 86400 )) | b64url)
sig=$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(od -An -v -tx1 "$secret_file" | tr -d " \n")" -binary | b64url)
[[ -n "${JWT_SECRET:-}" ]] && rm -f "$secret_file"

cat >&2 <<MSG
velka-proxy: HTTP on :${HTTP_PORT:-8080}, gRPC on :${GRPC_PORT:-50051}, metrics on :${METRICS_PORT:-9091}, data in ${BASE_DIR}
velka-proxy: admin token for 24 h (local use only):
  curl -H "Authorization: Bearer ${header}.${payload}.${sig}" http://localhost:${HTTP_PORT:-8080}/agents
MSG
exec ./build/release/velka-proxy
