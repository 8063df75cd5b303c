#!/usr/bin/env bash
# Builds the client and its companion server (release) and runs the local demo: an ivek-server on
# loopback, a small web page beside it, and the client proxying through the server on
# 127.0.0.1:1080 (SOCKS5 and HTTP). The server's keys and the user UUID are made on the first run
# and kept in .ivek-demo/ (ignored by git). Ctrl-C stops all three.
#
# With arguments, the client runs on its own with them instead, e.g.
#   scripts/run.sh --config deploy/ivek-client.toml
#   scripts/run.sh --check-config path/to/file.toml
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ivek-client ivek-server

client=build/release/ivek-client/ivek-client
server=build/release/ivek-server/ivek-server
if (($# > 0)); then
  exec "$client" "$@"
fi

state=.ivek-demo
server_port=18443
page_port=18080
mkdir -p "$state/www"
chmod 700 "$state"

if [[ ! -f $state/server.toml ]]; then
  keys=$("$server" keygen)
  private_key=$(sed -n 's/^reality_private_key = "\([0-9a-f]*\)"$/\1/p' <<<"$keys")
  public_key=$(sed -n 's/^reality_public_key = "\([0-9a-f]*\)"$/\1/p' <<<"$keys")
  uuid=$("$server" uuid)
  # Both files hold secrets (the private key, the UUID): readable by this user only.
  umask 077
  cat >"$state/server.toml" <<EOF
# The demo's companion server: loopback only, and allowed to reach loopback targets (the demo page).
listen = "127.0.0.1:$server_port"
mode = "reality"
reality_private_key = "$private_key"
masquerade_domain = "www.example.com"
users = ["$uuid"]
allow_private_targets = true
EOF
  cat >"$state/client.toml" <<EOF
# The demo client: without a routing table every connection goes through the demo server.
mixed_listen = "127.0.0.1:1080"
default_upstream = "demo"
# Early data makes every SOCKS5 CONNECT of a client that waits for the reply wait 50 ms first.
zero_rtt_max = 0

[[upstreams]]
id = "demo"
server = "127.0.0.1:$server_port"
sni = "www.example.com"
uuid = "$uuid"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "$public_key"
EOF
  umask 022
fi
printf '<!doctype html><title>ivek demo</title><p>Hello through the ivek tunnel.</p>\n' >"$state/www/index.html"

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$state/www" >/dev/null 2>&1 &
pids+=($!)
"$server" --config "$state/server.toml" &
pids+=($!)
# The client warms its pool at start-up: give the server a moment to listen first.
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$server_port") 2>/dev/null && break
  sleep 0.1
done
"$client" --config "$state/client.toml" &
pids+=($!)

sleep 0.5
echo
echo "demo running; try: curl --socks5-hostname 127.0.0.1:1080 http://127.0.0.1:$page_port/"
echo "             or: curl -x http://127.0.0.1:1080 http://127.0.0.1:$page_port/   (Ctrl-C stops the demo)"
wait -n "${pids[@]}"
