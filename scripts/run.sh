#!/usr/bin/env bash
# Builds the client and its companion server (release) and runs the local demo: an ivek-server on
# loopback, a small web page beside it, and the client proxying through the server on
# 127.0.0.1:1080 (SOCKS5 and HTTP). The server's keys and the user UUID are made on the first run
# and kept in .ivek-demo/ (ignored by git). Ctrl-C stops all three.
#
# scripts/run.sh --vpn runs the same demo in VPN mode (as root) inside two network namespaces it
# makes: "ivek-demo-home" with the client, its TUN adapter and routes, and "ivek-demo-net" with the
# server and the page as origin.test, joined by a veth pair. The machine's own routes, addresses
# and resolver file are never touched; Ctrl-C stops it all and removes the namespaces.
#
# With other arguments, the client runs on its own with them instead, e.g.
#   scripts/run.sh --config deploy/ivek-client.toml
#   scripts/run.sh --check-config path/to/file.toml
set -euo pipefail
cd "$(dirname "$0")/.."

vpn=false
if [[ ${1:-} == --vpn ]]; then
  vpn=true
  shift
  if ((EUID != 0)) || [[ ! -c /dev/net/tun ]]; then
    echo "scripts/run.sh --vpn needs root (network namespaces, a TUN device) and /dev/net/tun" >&2
    exit 1
  fi
fi

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ivek-client ivek-server ivek-ctl

client=build/release/ivek-client/ivek-client
server=build/release/ivek-server/ivek-server
ctl=build/release/ivek-ctl/ivek-ctl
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

if $vpn; then
  home=ivek-demo-home
  net=ivek-demo-net
  gateway=10.99.0.1
  vpn_state=$PWD/$state/vpn
  netns_etc=/etc/netns/$home
  # The demo's identity, from the files of the loopback demo.
  private_key=$(sed -n 's/^reality_private_key = "\([0-9a-f]*\)"$/\1/p' "$state/server.toml")
  uuid=$(sed -n 's/^uuid = "\([0-9a-f-]*\)"$/\1/p' "$state/client.toml")
  public_key=$(sed -n 's/^reality_public_key = "\([0-9a-f]*\)"$/\1/p' "$state/client.toml")
  mkdir -p "$vpn_state"
  umask 077
  cat >"$vpn_state/server.toml" <<EOF
listen = "$gateway:$server_port"
mode = "reality"
reality_private_key = "$private_key"
masquerade_domain = "www.example.com"
users = ["$uuid"]
allow_private_targets = true
EOF
  cat >"$vpn_state/client.toml" <<EOF
# The VPN demo client: every TCP connection of its namespace is carried by the adapter through
# the demo server, and names are answered by the client's own resolver.
mixed_listen = "127.0.0.1:1080"
default_upstream = "demo"

[[upstreams]]
id = "demo"
server = "$gateway:$server_port"
sni = "www.example.com"
uuid = "$uuid"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "$public_key"

[dns]
listen = "127.0.0.1:53"
upstream_direct = "$gateway:53"

[tun]
enabled = true
interface_name = "ivekdemo0"
address = "10.7.0.2/24"
mtu = 1500
split_direct = true
EOF
  umask 022

  stop_vpn() {
    stop
    ip netns delete "$home" 2>/dev/null || true
    ip netns delete "$net" 2>/dev/null || true
    rm -rf "$netns_etc"
    rmdir /etc/netns 2>/dev/null || true
  }
  trap stop_vpn EXIT
  # Becomes the program in namespace $1 with a private, empty /etc that holds only the file $2 with
  # the line $3: the client rewrites its resolver file, the server finds origin.test in its hosts.
  # Started with &, its $! is then the program's own process id.
  in_namespace_with_etc() {
    local namespace=$1 name=$2 line=$3
    shift 3
    exec ip netns exec "$namespace" unshare --mount --propagation private sh -c \
      'mount -t tmpfs tmpfs /etc && printf "%s\n" "$1" >"/etc/$2" && shift 2 && exec "$@"' sh "$line" "$name" "$@"
  }

  # shellcheck source=scripts/lib/netns.sh
  source scripts/lib/netns.sh
  make_namespace_pair "$home" "$net" "$gateway"
  # What `ip netns exec` puts in place of /etc/resolv.conf in "home" (ip-netns(8)): curl there
  # asks the client's resolver.
  mkdir -p "$netns_etc"
  echo "nameserver 127.0.0.1" >"$netns_etc/resolv.conf"

  ip netns exec "$net" python3 -m http.server 80 --bind "$gateway" --directory "$state/www" >/dev/null 2>&1 &
  pids+=($!)
  in_namespace_with_etc "$net" hosts "$gateway origin.test" "$server" --config "$vpn_state/server.toml" &
  pids+=($!)
  for _ in $(seq 50); do
    ip netns exec "$net" bash -c "exec 3<>/dev/tcp/$gateway/$server_port" 2>/dev/null && break
    sleep 0.1
  done
  # The journal and the control channel stay in the demo's folder.
  export STATE_DIRECTORY=$vpn_state/state XDG_RUNTIME_DIR=$vpn_state
  in_namespace_with_etc "$home" resolv.conf "nameserver $gateway" "$client" --config "$vpn_state/client.toml" &
  pids+=($!)
  for _ in $(seq 100); do
    ip -n "$home" route show 0.0.0.0/1 | grep -q ivekdemo0 && break
    sleep 0.2
  done

  echo
  echo "VPN demo running; every TCP connection in namespace $home goes through the adapter. Try:"
  echo "  ip netns exec $home curl http://origin.test/"
  echo "  XDG_RUNTIME_DIR=$vpn_state $ctl status"
  echo "(Ctrl-C stops the demo and removes the namespaces)"
  wait -n "${pids[@]}"
  exit
fi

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
