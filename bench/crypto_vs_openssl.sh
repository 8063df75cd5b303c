#!/usr/bin/env bash
# Puts our AEAD figures for 16 KiB TLS records beside OpenSSL's own, measured in the same run.
#
#   bench/crypto_vs_openssl.sh <path to aead_bench>     (build it in a Release build directory)
#
# Columns, in MB/s (10^6 bytes per second of plaintext):
#   seal, open        one record sealed (nonce, header as additional data, data + type byte, tag)
#                     or opened, with the sealer/opener made once, as the record layer uses them
#   (s+o)x2           a record sealed and then opened, counted twice: each byte went through two
#                     operations, so this is the per-operation rate of the pair
#   speed -evp        `openssl speed -evp <cipher> -bytes 16384 -seconds 3`: bare encryption
#                     updates on one buffer, no per-record nonce, additional data or tag
#   speed -aead       the same with -aead: nonce, additional data, update, final and tag per
#                     record, the sequence seal follows
# and the ratios seal / speed -evp and open / speed -evp. Builds nothing.
set -euo pipefail

if [[ $# -ne 1 || ! -x "$1" ]]; then
  echo "usage: $0 <aead_bench binary>" >&2
  exit 2
fi
bench=$1
seconds=3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_filter='^BM_(Seal|Open|SealOpen)/' --benchmark_min_time="$seconds" \
  --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

for cipher in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  openssl speed -mr -evp "$cipher" -bytes 16384 -seconds "$seconds" 2>/dev/null | grep '^+F:' >"$tmp/evp-$cipher"
  openssl speed -mr -aead -evp "$cipher" -bytes 16384 -seconds "$seconds" 2>/dev/null | grep '^+F:' >"$tmp/aead-$cipher"
done

python3 - "$tmp" <<'PY'
import json, sys
tmp = sys.argv[1]
ours = {}
for b in json.load(open(f"{tmp}/ours.json"))["benchmarks"]:
    kind = b["name"].split("/")[0][3:]  # Seal, Open, SealOpen
    ours[(kind, b["label"])] = b["bytes_per_second"] / 1e6

def speed(path):
    # "+F:<n>:<name>:<bytes per second>"
    return float(open(path).read().strip().split(":")[-1]) / 1e6

rows = [("AES-128-GCM", "aes-128-gcm"), ("AES-256-GCM", "aes-256-gcm"), ("ChaCha20-Poly1305", "chacha20-poly1305")]
print(f"{'cipher':<18} {'seal':>9} {'open':>9} {'(s+o)x2':>9} {'speed -evp':>11} {'speed -aead':>12} {'seal/evp':>9} {'open/evp':>9}")
for label, name in rows:
    seal, open_, both = ours[("Seal", label)], ours[("Open", label)], 2 * ours[("SealOpen", label)]
    evp, aead = speed(f"{tmp}/evp-{name}"), speed(f"{tmp}/aead-{name}")
    print(f"{label:<18} {seal:>9.0f} {open_:>9.0f} {both:>9.0f} {evp:>11.0f} {aead:>12.0f} {seal/evp:>9.2f} {open_/evp:>9.2f}")
PY
