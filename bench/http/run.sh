#!/usr/bin/env bash
# Throughput and memory of the downloader against curl: both fetch the same
# file from one nginx on loopback into a file, in one run. Prints the ratio of
# their wall times and the downloader's peak resident size for a small and a
# large file (the peak must not grow with the file size).
#
# usage: bench/http/run.sh [BUILD_DIR] [SIZE_MIB]   (defaults: build, 256)
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_init http "${1:-}"
size_mib=${2:-256}
bench_build bench_http_fetch
driver=$build/bench/http/bench_http_fetch

mkdir -p "$work/root"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/root/large.bin"
head -c $((16 * 1024 * 1024)) /dev/urandom > "$work/root/small.bin"
start_nginx "$work/root"

base="http://127.0.0.1:$http_port"
# Warm the page cache so that neither side pays for the first read of the file.
cat "$work/root/large.bin" > /dev/null

read -r curl_s curl_kib < <(wall curl -s -o "$work/curl.out" "$base/large.bin")
read -r upd_s upd_kib < <(wall "$driver" "$base/large.bin" "$work/upd.out")
read -r _ small_kib < <(wall "$driver" "$base/small.bin" "$work/upd-small.out")
cmp -s "$work/root/large.bin" "$work/upd.out" || { echo "downloaded file differs" >&2; exit 1; }
cmp -s "$work/root/large.bin" "$work/curl.out" || { echo "curl's file differs" >&2; exit 1; }

echo "file:                      ${size_mib} MiB over HTTP on loopback"
echo "curl:                      ${curl_s} s, peak RSS ${curl_kib} KiB"
echo "downloader:                ${upd_s} s, peak RSS ${upd_kib} KiB"
echo "downloader peak, 16 MiB:   ${small_kib} KiB"
echo "time ratio downloader/curl: $(ratio "$upd_s" "$curl_s")"
echo "peak RSS ratio ${size_mib} MiB / 16 MiB: $(ratio "$upd_kib" "$small_kib")"
