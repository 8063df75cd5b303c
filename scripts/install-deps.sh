#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need.
# Idempotent: packages already present are skipped, and apt is only asked when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  clang-19 libclang-rt-19-dev
  # the Windows build: mingw-w64 (posix threads), the tools that build its libraries from Debian's
  # source packages, and wine to run its tests
  g++-mingw-w64-x86-64-posix dpkg-dev make perl wine wine64
  # RE2's generated tables, which its Debian sources leave out, come from these
  unicode-data python3-six
  # libraries
  libasio-dev libssl-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev libcli11-dev
  libre2-dev libmaxminddb-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl tshark python3
  # real DNS peers: a local resolver as upstream, dig and kdig to read our replies
  unbound dnsutils knot-dnsutils
  # MaxMind DB files written and read back by the GeoIP tests
  libmaxmind-db-writer-perl mmdb-bin
  # network namespaces for tests that must never reach an outside address
  iproute2
  # real STUN requests for the game traffic classifiers: an RFC 3489 client and aioice's ICE checks
  stun-client python3-aioice
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether unprivileged users may capture; the answer does not matter for our use.
echo "wireshark-common wireshark-common/install-setuid boolean false" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
