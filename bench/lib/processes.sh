# shellcheck shell=bash
# Shell helpers for the end-to-end benchmarks: ports, readiness lines, and the CPU time and
# resident memory of the processes measured. Source it; it defines functions only.

# CPU seconds (user + system) of one process so far, from /proc/<pid>/stat fields 14 and 15.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# "<cpu seconds> <resident kB>" of process $1 and all its descendants. The CPU time includes the
# children already reaped (cutime, cstime), so a server that forks per connection is charged for
# connections that have ended too; resident memory is summed over the living processes, so pages
# they share count once per process.
tree_usage() {
  # Processes may end between the listing and the read: cat skips them.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" -v hz="$(getconf CLK_TCK)" \
    -v page_kb="$(($(getconf PAGESIZE) / 1024))" '
    {
      pid = $1
      sub(/.*\) /, "")
      parent[pid] = $2
      cpu[pid] = $12 + $13 + $14 + $15
      rss[pid] = $22
    }
    END {
      for (pid in parent) {
        for (p = pid; p in parent && p != root; p = parent[p]) {}
        if (p == root) { total_cpu += cpu[pid]; total_rss += rss[pid] }
      }
      printf "%.2f %d\n", total_cpu / hz, total_rss * page_kb
    }'
}

# CPU seconds of process $1 and its descendants (see tree_usage).
tree_cpu() {
  local usage
  usage=$(tree_usage "$1")
  echo "${usage% *}"
}

# Samples the resident memory of process $1 and its descendants every 50 ms until killed, keeping
# the highest figure (kB) in file $2. Start it in the background beside the load it watches.
sample_peak_rss() {
  local peak=0 usage rss
  echo 0 >"$2"
  while :; do
    usage=$(tree_usage "$1")
    rss=${usage#* }
    if ((rss > peak)); then
      peak=$rss
      echo "$peak" >"$2"
    fi
    sleep 0.05
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until file $1 holds a line starting with $2 and prints the rest of that line.
wait_line() {
  for _ in $(seq 200); do
    if line=$(grep -m1 "^$2" "$1" 2>/dev/null); then
      echo "${line#"$2"}"
      return
    fi
    sleep 0.05
  done
  echo "no line '$2' in $1" >&2
  exit 1
}

# Waits until something accepts TCP connections on 127.0.0.1 port $1.
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Writes the stunnel configuration $1: TLS 1.3 with AES-128-GCM only, in the foreground. $2 holds
# the lines that make it the server end (certificate and key) or the client end ("client = yes");
# then come triples of service name, local port accepted and port connected to, all on loopback.
stunnel_conf() {
  local file=$1
  cat >"$file" <<EOF
foreground = yes
pid =
$2
sslVersion = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
EOF
  shift 2
  while (($# >= 3)); do
    printf '[%s]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\n' "$1" "$2" "$3" >>"$file"
    shift 3
  done
}

# SHA-256 of standard input in hex. OpenSSL's (with the processor's SHA instructions) outruns every
# proxy measured; coreutils' sha256sum does not.
sha256_of_stdin() {
  openssl dgst -sha256 -r | cut -d' ' -f1
}

# Starts ivek-server $1 in "reality" mode on a loopback port of its own, with a fresh key pair and
# user, private targets allowed, its configuration and output in folder $2, and the further
# command-line arguments $3... Sets public_key, user, server_pid and server_addr, and adds the
# server to the pids array the caller cleans up.
start_ivek_server() {
  local keys private_key
  keys=$("$1" keygen)
  private_key=$(sed -n 's/^reality_private_key = "\([0-9a-f]*\)"$/\1/p' <<<"$keys")
  public_key=$(sed -n 's/^reality_public_key = "\([0-9a-f]*\)"$/\1/p' <<<"$keys")
  user=$("$1" uuid)
  cat >"$2/server.toml" <<CONF
listen = "127.0.0.1:0"
mode = "reality"
reality_private_key = "$private_key"
masquerade_domain = "www.example.com"
users = ["$user"]
allow_private_targets = true
CONF
  "$1" --config "$2/server.toml" "${@:3}" >"$2/server.out" 2>"$2/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  server_addr=$(wait_line "$2/server.out" "ivek-server listening on ")
}

# Starts ivek-client $1 as client $3 (files $2/$3.toml, .out, .err and a runtime folder of its own
# for its control socket) on a loopback port of its own, its one upstream the ivek-server that
# start_ivek_server started last, with the extra top-level configuration lines $4. Waits for its
# warm pool; sets client_pid and client_port and adds the client to pids.
start_ivek_client() {
  client_port=$(free_port)
  cat >"$2/$3.toml" <<EOF
mixed_listen = "127.0.0.1:$client_port"
default_upstream = "bench"
$4

[[upstreams]]
id = "bench"
server = "$server_addr"
sni = "www.example.com"
uuid = "$user"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "$public_key"
EOF
  mkdir -m 700 "$2/$3-run"
  XDG_RUNTIME_DIR="$2/$3-run" "$1" --config "$2/$3.toml" >"$2/$3.out" 2>"$2/$3.err" &
  client_pid=$!
  pids+=("$client_pid")
  wait_line "$2/$3.out" "ivek-client warm pool: " >/dev/null
}
