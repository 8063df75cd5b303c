# shellcheck shell=bash
# Shell helpers for the end-to-end benchmarks: ports, readiness lines, the CPU time and
# resident memory of the processes measured, ivek-server and ivek-client started for a run, and
# checked bulk transfers. Source it; it defines functions only.

# install_missing <command>:<Debian package>...: installs the packages whose command is missing.
install_missing() {
  local missing=() tool
  for tool in "$@"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
  done
  if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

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

# start_ivek_server <program> <folder> [<address:port> [<arguments>...]]
# Starts ivek-server $1 in "reality" mode on a loopback port of its own (or on address:port $3 when
# it is not empty), with a fresh key pair and user, private targets allowed, its configuration and
# output in folder $2, and the further command-line arguments $4... Sets public_key, user,
# server_pid and server_addr, and adds the server to the pids array the caller cleans up.
start_ivek_server() {
  local keys private_key
  keys=$("$1" keygen)
  private_key=$(sed -n 's/^reality_private_key = "\([0-9a-f]*\)"$/\1/p' <<<"$keys")
  public_key=$(sed -n 's/^reality_public_key = "\([0-9a-f]*\)"$/\1/p' <<<"$keys")
  user=$("$1" uuid)
  cat >"$2/server.toml" <<CONF
listen = "${3:-127.0.0.1:0}"
mode = "reality"
reality_private_key = "$private_key"
masquerade_domain = "www.example.com"
users = ["$user"]
allow_private_targets = true
CONF
  "$1" --config "$2/server.toml" "${@:4}" >"$2/server.out" 2>"$2/server.err" &
  server_pid=$!
  pids+=("$server_pid")
  server_addr=$(wait_line "$2/server.out" "ivek-server listening on ")
}

# The client's [[upstreams]] table "bench" for the server start_ivek_server started.
bench_upstream() {
  cat <<EOF
[[upstreams]]
id = "bench"
server = "$server_addr"
sni = "www.example.com"
uuid = "$user"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "$public_key"
EOF
}

# start_ivek_client <program> <folder> <name> <configuration lines>
# Starts ivek-client $1 as client $3 (files $2/$3.toml, .out, .err, and a runtime folder for its
# control socket and a state folder of its own) with its mixed listener on a loopback port of its
# own and the upstream "bench" of bench_upstream; the lines $4 (top-level keys first, then any
# tables) go between the two. Waits for its warm pool; sets client_pid and client_port and adds
# the client to pids.
start_ivek_client() {
  client_port=$(free_port)
  cat >"$2/$3.toml" <<EOF
mixed_listen = "127.0.0.1:$client_port"
default_upstream = "bench"
$4

$(bench_upstream)
EOF
  mkdir -m 700 "$2/$3-run"
  STATE_DIRECTORY="$2/$3-state" XDG_RUNTIME_DIR="$2/$3-run" "$1" --config "$2/$3.toml" \
    >"$2/$3.out" 2>"$2/$3.err" &
  client_pid=$!
  pids+=("$client_pid")
  wait_line "$2/$3.out" "ivek-client warm pool: " >/dev/null
}

# Each download is hashed as it arrives, so the hash must outrun every proxy: OpenSSL's SHA-256 (with
# the processor's SHA instructions) takes about 0.5 s per 512 MiB on a core here, coreutils'
# sha256sum 1.3 s, which capped even the download without a proxy at about 270 MB/s.
sha256_of_stdin() {
  openssl dgst -sha256 -r | cut -d' ' -f1
}

# make_bulk_file: writes $bytes random bytes to $tmp/www/bulk, the file transfer moves, and sets
# bulk_sha to their SHA-256.
make_bulk_file() {
  mkdir -p "$tmp/www"
  head -c "$bytes" /dev/urandom >"$tmp/www/bulk"
  bulk_sha=$(sha256_of_stdin <"$tmp/www/bulk")
}

# How transfer runs curl; a script whose applications live elsewhere (a network namespace)
# defines it again.
run_curl() {
  curl "$@"
}

# transfer <name> <client end pid or -> <server end pid or -> <direction> <origin address:port> <curl proxy args...>
# Downloads $tmp/www/bulk from the origin ("down", checked against $bulk_sha) or uploads it to an
# upload origin ("up", checked by its answer "$bytes $bulk_sha"), and appends "<name> <direction>
# <seconds> <client cpu> <both cpu> <peak rss kB> <check>" to $results.
transfer() {
  local name=$1 client=$2 server=$3 direction=$4 origin=$5
  shift 5
  local c0=0 s0=0 c1=0 s1=0 sampler="" start end check
  [[ $client != - ]] && c0=$(tree_cpu "$client")
  [[ $server != - ]] && s0=$(tree_cpu "$server")
  if [[ $client != - ]]; then
    sample_peak_rss "$client" "$tmp/peak" &
    sampler=$!
  fi
  start=$EPOCHREALTIME
  if [[ $direction == down ]]; then
    got=$(run_curl -sS --max-time 900 "$@" "http://$origin/bulk" 2>>"$tmp/curl.err" | sha256_of_stdin) || true
    [[ $got == "$bulk_sha" ]] && check=ok || check=MISMATCH
  else
    got=$(run_curl -sS --max-time 900 -H 'Expect:' -T "$tmp/www/bulk" "$@" "http://$origin/up" \
      2>>"$tmp/curl.err") || true
    [[ $got == "$bytes $bulk_sha" ]] && check=ok || check=MISMATCH
  fi
  end=$EPOCHREALTIME
  [[ $client != - ]] && c1=$(tree_cpu "$client")
  [[ $server != - ]] && s1=$(tree_cpu "$server")
  local peak=0
  if [[ -n $sampler ]]; then
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true
    peak=$(cat "$tmp/peak")
  fi
  awk -v n="$name" -v d="$direction" -v t0="$start" -v t1="$end" -v c0="$c0" -v c1="$c1" -v s0="$s0" \
    -v s1="$s1" -v p="$peak" -v k="$check" -v cl="$client" -v sv="$server" 'BEGIN {
      client = cl == "-" ? "-" : c1 - c0
      both = cl == "-" ? "-" : c1 - c0 + (sv == "-" ? 0 : s1 - s0)
      printf "%s\t%s\t%.3f\t%s\t%s\t%s\t%s\n", n, d, t1 - t0, client, both, p, k }' >>"$results"
}

# Writes $1/nginx.conf for an nginx in the foreground that serves $1/www on address:port $2 by
# sendfile, without access log, its pid, error log and temporary files in $1/nginx (made here).
# Run it as: nginx -p "$1/nginx" -c "$1/nginx.conf" -e "$1/nginx/error.log"
nginx_conf() {
  mkdir -p "$1/nginx"
  cat >"$1/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 2;
pid $1/nginx/pid;
error_log $1/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $1/nginx/body;
  proxy_temp_path $1/nginx/proxy;
  fastcgi_temp_path $1/nginx/fastcgi;
  uwsgi_temp_path $1/nginx/uwsgi;
  scgi_temp_path $1/nginx/scgi;
  server {
    listen $2 backlog=8192;
    root $1/www;
  }
}
EOF
}
