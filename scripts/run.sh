#!/usr/bin/env bash
# Builds the client (release) and runs it on its default configuration, deploy/ivek-client.toml.
# Extra arguments are passed to the client, e.g. `scripts/run.sh --check-config`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ivek-client

exec build/release/ivek-client/ivek-client "$@"
