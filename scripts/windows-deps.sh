#!/usr/bin/env bash
# The Windows build's libraries, cross-compiled with mingw-w64 from Debian's own source packages
# (OpenSSL, RE2, libmaxminddb) and the GoogleTest sources Debian ships, into a cache folder outside
# the checkout. Each library is built once per package version: a second run only checks.
# Prints the cache folder's path, which the windows preset reads from IVEK_WINDOWS_DEPS.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD

cache=${IVEK_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/ivek-windows-deps}
prefix=$cache/prefix
mkdir -p "$prefix" "$cache/src"
host=x86_64-w64-mingw32
jobs=$(nproc)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# Source packages need a deb-src entry; one is added beside the machine's own entries when missing.
ensure_deb_src() {
  if apt-cache showsrc --only-source openssl 2>/dev/null | grep -q '^Package:'; then return; fi
  local file=/etc/apt/sources.list.d/ivek-deb-src.sources
  # The main archive of the machine's own entries (its mirror need not carry the security pool's
  # sources; a security fix reaches the main archive's updates suite too).
  local uris suites
  uris=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1 | cut -d' ' -f2)
  # The one-line form: "deb [options] <uri> <suite> <components>".
  [[ -n $uris ]] || uris=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
  if [[ -z $uris ]]; then
    echo "windows-deps: no Debian archive found in the apt sources to fetch source packages from" >&2
    exit 1
  fi
  suites=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    printf 'Types: deb-src\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$uris" "$suites" "$suites"
    printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
  } | "${sudo_cmd[@]}" tee "$file" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
}

# The newest version of a source package that the archive offers: the version to build, and the
# key of its stamp, so a Debian update rebuilds it.
source_version() {
  ensure_deb_src
  apt-cache showsrc --only-source "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

# fetch <source package> <version>: unpacks the source package into $cache/src and prints its folder.
fetch() {
  local package=$1 version=$2
  local dir=$cache/src/$package-$version
  if [[ ! -d $dir ]]; then
    local tmp
    tmp=$(mktemp -d "$cache/src/fetch.XXXXXX")
    # Sources come through apt from the archive whose index is signed, so the files' checksums are
    # checked there; dpkg-source's own check of the uploader's signature has no keyring here.
    (cd "$tmp" && logged "fetch-$package" apt-get source -q --download-only "$package=$version" &&
      logged "fetch-$package" dpkg-source -x ./*.dsc unpacked)
    mv "$tmp/unpacked" "$dir"
    rm -rf "$tmp"
  fi
  echo "$dir"
}

stamp_ok() { [[ -f $prefix/.$1 && $(cat "$prefix/.$1") == "$2" ]]; }
stamp() { echo "$2" >"$prefix/.$1"; }

# Runs a build step quietly, showing its log only when it fails.
logged() {
  local log=$cache/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "windows-deps: $(basename "$log" .log) failed; its log is $log" >&2
    exit 1
  fi
}

cmake_cross() {
  local name=$1 src=$2
  shift 2
  local build=$cache/build-$name
  rm -rf "$build"
  logged "$name" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  logged "$name" cmake --build "$build" --target install -j "$jobs"
  rm -rf "$build"
}

# Only the libraries (build_libs): no programs, tests or engines, and no shared objects; and
# without the algorithms and formats the programs never use (old and national ciphers and hashes,
# DTLS, CMS, time stamps, certificate transparency, OCSP, SRP), which take a good part of a cold
# build's time.
openssl_options=(no-shared no-tests no-engine no-dso no-module no-legacy no-ui-console
  no-aria no-bf no-camellia no-cast no-cms no-ct no-dtls no-ec2m no-gost no-idea no-mdc2 no-ocsp
  no-rc2 no-rc4 no-rc5 no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool)

build_openssl() {
  local version
  version=$(source_version openssl)
  # The options are part of the stamp: a build with other options is built again.
  local key="$version ${openssl_options[*]}"
  stamp_ok openssl "$key" && return
  echo "windows-deps: OpenSSL $version" >&2
  local src
  src=$(fetch openssl "$version")
  local build=$cache/build-openssl
  rm -rf "$build" && mkdir -p "$build"
  (cd "$build" && logged openssl "$src/Configure" mingw64 --cross-compile-prefix=$host- \
    --prefix="$prefix" --libdir=lib "${openssl_options[@]}")
  logged openssl make -C "$build" -j "$jobs" build_libs
  logged openssl make -C "$build" install_dev
  rm -rf "$build"
  stamp openssl "$key"
}

build_re2() {
  local version
  version=$(source_version re2)
  stamp_ok re2 "$version" && return
  echo "windows-deps: RE2 $version" >&2
  local src
  src=$(fetch re2 "$version")
  # Debian's sources leave out the generated tables; they are made from the system's Unicode data.
  if [[ ! -f $src/re2/unicode_groups.cc ]]; then
    perl "$src/re2/make_perl_groups.pl" >"$src/re2/perl_groups.cc"
    (cd "$src/re2" && python3 make_unicode_casefold.py >unicode_casefold.cc && python3 make_unicode_groups.py >unicode_groups.cc)
  fi
  cmake_cross re2 "$src" -DRE2_BUILD_TESTING=OFF
  stamp re2 "$version"
}

build_maxminddb() {
  local version
  version=$(source_version libmaxminddb)
  stamp_ok maxminddb "$version" && return
  echo "windows-deps: libmaxminddb $version" >&2
  cmake_cross maxminddb "$(fetch libmaxminddb "$version")" -DBUILD_TESTING=OFF
  stamp maxminddb "$version"
}

build_googletest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  stamp_ok googletest "$version" && return
  echo "windows-deps: GoogleTest $version" >&2
  cmake_cross googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF
  stamp googletest "$version"
}

# Header-only libraries come through a folder of links, so the cross compiler never sees the
# Linux include folder itself.
link_headers() {
  local include=$cache/include
  mkdir -p "$include"
  local name
  for name in asio asio.hpp nlohmann toml++ fmt CLI; do
    ln -sfn "/usr/include/$name" "$include/$name"
  done
}

build_openssl
build_re2
build_maxminddb
build_googletest
link_headers
echo "$cache"
