#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the embedded services need, and the
# pinned npm assets of the API documentation page.
# Quick when everything is present; runs `apt-get update` only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light
  # gRPC and protocol buffers
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # absl, which gRPC brings, named for the lock settings the proxy makes at start
  libabsl-dev
  # embedded NATS server and client
  nats-server libnats-dev
  # HTTP server engine and client
  libasio-dev libhttp-parser-dev libcurl4-openssl-dev
  # formats and utilities
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libarchive-dev uuid-dev
  # crypto, metrics
  libssl-dev openssl prometheus-cpp-dev
  # end-to-end suite
  python3-pytest python3-grpcio python3-grpc-tools python3-protobuf python3-cryptography
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q >/dev/null
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser assets of the API documentation page, from the npm registry (Node.js and npm come
# with the machine image).
"$(dirname "$0")/install-swagger-ui.sh"
