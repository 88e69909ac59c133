#!/usr/bin/env bash
# Throughput and memory of the downloader against curl: both fetch the same
# file from one nginx on loopback into a file, in one run. Prints the ratio of
# their wall times and the downloader's peak resident size for a small and a
# large file (the peak must not grow with the file size).
#
# usage: bench/http/run.sh [BUILD_DIR] [SIZE_MIB]   (defaults: build, 256)
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
size_mib=${2:-256}
driver=$build/bench/http/bench_http_fetch
[ -x "$driver" ] || { echo "build the bench_http_fetch target first ($driver)" >&2; exit 1; }

work=$(mktemp -d /tmp/tavik-bench-http-XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { # a loopback port on which nothing answers
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

mkdir -p "$work/root"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/root/large.bin"
head -c $((16 * 1024 * 1024)) /dev/urandom > "$work/root/small.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

http_port=$(free_port)
https_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
sed -e "s|@USER_LINE@|$user_line|" -e "s|@PREFIX@|$work|g" -e "s|@HTTP_PORT@|$http_port|" \
    -e "s|@HTTPS_PORT@|$https_port|" -e "s|@CERT_FILE@|$work/cert.pem|" -e "s|@KEY_FILE@|$work/key.pem|" \
    -e "s|@DOCUMENT_ROOT@|$work/root|" "$src/tests/peers/nginx.conf.in" > "$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/small.bin" && break
  sleep 0.1
done

base="http://127.0.0.1:$http_port"
# Warm the page cache so that neither side pays for the first read of the file.
cat "$work/root/large.bin" > /dev/null

wall() { # prints wall seconds and peak RSS (KiB) of a command
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > /dev/null
  cat "$work/time.txt"
}

read -r curl_s curl_kib < <(wall curl -s -o "$work/curl.out" "$base/large.bin")
read -r upd_s upd_kib < <(wall "$driver" "$base/large.bin" "$work/upd.out")
read -r _ small_kib < <(wall "$driver" "$base/small.bin" "$work/upd-small.out")
cmp -s "$work/root/large.bin" "$work/upd.out" || { echo "downloaded file differs" >&2; exit 1; }
cmp -s "$work/root/large.bin" "$work/curl.out" || { echo "curl's file differs" >&2; exit 1; }

echo "file:                      ${size_mib} MiB over HTTP on loopback"
echo "curl:                      ${curl_s} s, peak RSS ${curl_kib} KiB"
echo "downloader:                ${upd_s} s, peak RSS ${upd_kib} KiB"
echo "downloader peak, 16 MiB:   ${small_kib} KiB"
awk -v c="$curl_s" -v u="$upd_s" 'BEGIN { if (c > 0) printf "time ratio downloader/curl: %.2f\n", u / c; else print "time ratio downloader/curl: curl took no measurable time" }'
awk -v s="$small_kib" -v l="$upd_kib" 'BEGIN { printf "peak RSS ratio %s MiB / 16 MiB: %.2f\n", '"$size_mib"', l / s }'
