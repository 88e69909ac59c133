# shellcheck shell=bash
# Shared by the benchmark scripts, which source it after `set -euo pipefail`:
#
#   bench_init NAME [BUILD_DIR]   sets src, build (default: build/ of the source
#                                 tree) and work, a fresh directory removed at exit
#   bench_build TARGET...         builds the targets in the build tree
#   start_nginx DOCUMENT_ROOT     serves the directory over HTTP and HTTPS on free
#                                 loopback ports (sets http_port, https_port) until exit
#   wall COMMAND...               runs the command, its output discarded; prints its
#                                 wall seconds (ms resolution) and peak RSS in KiB
#   ratio A B                     A / B with two decimals, "n/a" when B is 0

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
nginx_pid=
work=

bench_cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
  fi
  if [ -n "$work" ]; then
    rm -rf "$work"
  fi
}

bench_init() {
  build=$(cd "${2:-$src/build}" && pwd)
  work=$(mktemp -d "/tmp/tavik-bench-$1-XXXXXX")
  trap bench_cleanup EXIT
}

bench_build() {
  cmake --build "$build" --target "$@" > /dev/null
}

free_port() { # a loopback port on which nothing answers
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null || { echo "$port"; return; }
  done
}

start_nginx() {
  local root=$1 prefix=$work/nginx user_line=""
  mkdir -p "$prefix"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -keyout "$prefix/key.pem" -out "$prefix/cert.pem" 2> /dev/null
  http_port=$(free_port)
  https_port=$(free_port)
  while [ "$https_port" = "$http_port" ]; do https_port=$(free_port); done
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  sed -e "s|@USER_LINE@|$user_line|" -e "s|@PREFIX@|$prefix|g" -e "s|@HTTP_PORT@|$http_port|" \
      -e "s|@HTTPS_PORT@|$https_port|" -e "s|@CERT_FILE@|$prefix/cert.pem|" -e "s|@KEY_FILE@|$prefix/key.pem|" \
      -e "s|@DOCUMENT_ROOT@|$root|" "$src/tests/peers/nginx.conf.in" > "$prefix/nginx.conf"
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  nginx_pid=$!
  # Any answer will do: the document root need not hold an index.
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$http_port/" && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$prefix/error.log" >&2 || true
  exit 1
}

wall() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time.txt" "$@" > /dev/null
  end=$(date +%s%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') $(cat "$work/time.txt")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
