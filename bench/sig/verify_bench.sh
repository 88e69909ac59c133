#!/usr/bin/env bash
# Signature check of a 1 MiB file against OpenSSL on the same machine, in one run:
#   ours:    one verify_signature (SHA-0 of the file + DSA-512/160 verification)
#   openssl: SHA-1 of the same file + one DSA-1024 verification, from `openssl speed`
#            (in-process rates, no process start-up), with and without the CPU's
#            SHA and SIMD extensions (OPENSSL_ia32cap).
# Also `openssl dgst -sha1 -verify` on the file as a whole command, for scale.
# Usage: bench/sig/verify_bench.sh [BUILD_DIR] [CALLS]
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_init sig "${1:-}"
calls=${2:-50}

bench_build sig-bench
head -c 1048576 /dev/urandom >"$work/data"

read_rate() { awk -v name="$1" '$1 == name { sub(/k$/, "", $2); print $2 * 1000 }'; }
sha1_rate() {  # bytes per second for 1 MiB blocks
    env ${1:+OPENSSL_ia32cap=$1} openssl speed -seconds 1 -bytes 1048576 sha1 2>/dev/null | read_rate sha1
}
dsa_verify_rate() {  # verifications per second
    env ${1:+OPENSSL_ia32cap=$1} openssl speed -seconds 1 dsa1024 2>/dev/null |
        awk '$1 == "dsa" && $2 == "1024" { print $NF }'
}

"$build/tools/sig-bench" "$src/tools/dev-key.private" "$work/data" "$calls" >"$work/ours"
ours=$(awk '$1 == "verify_signature" { print $2 }' "$work/ours")
sha0=$(awk '$1 == "sha0" { print $2 }' "$work/ours")
dsa=$(awk '$1 == "dsa_verify" { print $2 }' "$work/ours")

# No SHA extensions; then also no SSSE3, AVX, AVX2: OpenSSL's plain integer code.
no_sha=":~0x20000000"
plain="~0x1000020000000000:~0x20000020"

printf 'ours: verify_signature of 1 MiB   %9.3f ms\n' "$(echo "$ours * 1000" | bc -l)"
printf 'ours: SHA-0 of 1 MiB              %9.3f ms  (%.0f MB/s)\n' "$(echo "$sha0 * 1000" | bc -l)" \
    "$(echo "1.048576 / $sha0" | bc -l)"
printf 'ours: dsa_verify alone            %9.3f ms per call\n' "$(echo "$dsa * 1000" | bc -l)"
for variant in "default" "no-sha-ext" "plain"; do
    case $variant in
        default) cap= ;;
        no-sha-ext) cap=$no_sha ;;
        plain) cap=$plain ;;
    esac
    sha1=$(sha1_rate "$cap")
    dsav=$(dsa_verify_rate "$cap")
    theirs=$(echo "1048576 / $sha1 + 1 / $dsav" | bc -l)
    printf 'openssl %-11s SHA-1 1 MiB %7.3f ms + DSA-1024 verify %6.3f ms = %7.3f ms; ratio ours/openssl %.2f\n' \
        "$variant:" "$(echo "1048576000 / $sha1" | bc -l)" "$(echo "1000 / $dsav" | bc -l)" \
        "$(echo "$theirs * 1000" | bc -l)" "$(echo "$ours / $theirs" | bc -l)"
done

# The whole command, start-up included.
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out "$work/params.pem" 2>/dev/null
openssl genpkey -paramfile "$work/params.pem" -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
openssl dgst -sha1 -sign "$work/key.pem" -out "$work/data.sig" "$work/data"
start=$(date +%s.%N)
for _ in $(seq 20); do
    openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/data.sig" "$work/data" >/dev/null
done
end=$(date +%s.%N)
printf 'openssl dgst -sha1 -verify (process, 1 MiB) %7.3f ms per run\n' "$(echo "($end - $start) * 50" | bc -l)"
