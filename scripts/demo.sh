#!/usr/bin/env bash
# One whole update run, end to end, on this machine only:
#   - installs the Debian packages (scripts/install-deps.sh) and builds;
#   - lays out a small mirror (a signed version list, plain and ".lzma" files)
#     served by nginx on 127.0.0.1, and a signed mirror list naming it;
#   - lays out an installation whose bases are partly out of date;
#   - runs tavik-update under the stand-in configuration daemon, which prints
#     the progress notifications and the install request and answers it.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-build}

scripts/install-deps.sh
# The demo signs its lists with the development key: the build must trust it.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_PUBLIC_KEY="$src/tools/dev-key.public" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavik-update tavik-sign configd-standin

updater="$src/$build/tavik-update"
sign="$src/$build/tools/tavik-sign"
standin="$src/$build/tools/standin/configd-standin"
key="$src/tools/dev-key.private"
nginx=$(command -v nginx || echo /usr/sbin/nginx)

demo=$(mktemp -d /tmp/tavik-demo-XXXXXX)
# nginx's workers run as an unprivileged user and must reach the document root.
chmod 755 "$demo"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$demo"
}
trap cleanup EXIT

www="$demo/www"
local="$demo/local"
mkdir -p "$www/bases" "$local/bases" "$local/version" "$local/nxs" "$demo/nginx"

# --- the mirror ---------------------------------------------------------------
# timestamp is always fetched plain; the other files are offered as ".lzma"
# copies, main.avc plainly as well, and weekly.avc only plainly (the updater
# asks for the packed copy first and falls back to the plain one).
mirror="$www/bases"
date -u +%Y%m%d%H%M > "$mirror/timestamp"
printf 'main virus base, release 2\n%.0s' $(seq 1 200) > "$mirror/main.avc"
printf 'daily virus base, release 2\n' > "$mirror/daily.avc"
printf 'core engine, release 2\n%.0s' $(seq 1 50) > "$mirror/engine.bin"
printf 'weekly virus base, release 1\n' > "$mirror/weekly.avc"
for f in main.avc daily.avc engine.bin; do
  xz --format=lzma --keep --stdout "$mirror/$f" > "$mirror/$f.lzma"
done
lst_entry() { printf '+%s, %s, %s\n' "$1" "$(sha256sum "$mirror/$1" | cut -d' ' -f1)" "$(stat -c %s "$mirror/$1")"; }
{
  printf '[TavikUpdateList]\n[2]\n'
  for f in timestamp main.avc daily.avc engine.bin weekly.avc; do lst_entry "$f"; done
  printf -- '-*.tmp,\n'
  printf '[TavikUpdateListEnd]\n'
} > "$demo/version.lst.body"
"$sign" lst "$key" "$demo/version.lst.body" "$mirror/version.lst"
# Only the packed copies of these two are served: they must be unpacked.
rm "$mirror/daily.avc" "$mirror/engine.bin"

# --- nginx on loopback ----------------------------------------------------------
start_nginx() {
  local port=$1
  cat > "$demo/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
EOF
  "$nginx" -p "$demo/nginx" -c "$demo/nginx/nginx.conf" 2>/dev/null &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/bases/version.lst" 2>/dev/null; then return 0; fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}
port=""
for candidate in $(seq 18380 18399); do
  if start_nginx "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "demo: nginx did not start on 127.0.0.1" >&2; exit 1; }
: > "$demo/nginx/access.log"   # forget the start-up probe
echo "demo: mirror at http://127.0.0.1:$port/bases"

# --- the installation -------------------------------------------------------------
printf 'url=http://127.0.0.1:%s/bases\n' "$port" > "$demo/base.msl.body"
"$sign" msl "$key" "$demo/base.msl.body" "$local/base.msl"
cp "$mirror/main.avc" "$local/bases/main.avc"                 # up to date
printf 'daily virus base, release 1\n' > "$local/bases/daily.avc"  # out of date
printf 'left over\n' > "$local/bases/old.tmp"                  # removable by mask
printf 'core engine, release 1\n' > "$local/engine.bin"         # out of date

cat > "$demo/update.conf" <<EOF
log_level: LOG_LEVEL_INFO
actual_log { type: STDERR }
network_timeout: 10000
installed_applications: "demo"
base_installed: true
base_update_enabled: true
base_msl_path: "$local/base.msl"
base_custom_msl_path: ""
version_msl_path: ""
core_engine_path: "$local/engine.bin"
virus_base_dir: "$local/bases"
version_dir: "$local/version"
nxs_dir: "$local/nxs"
update_dir: "$demo/update"
EOF

echo "demo: configuration sent to the updater:"
sed 's/^/  /' "$demo/update.conf"
echo "demo: running tavik-update under the stand-in configuration daemon"
status=0
"$standin" --updater "$updater" "$demo/update.conf" || status=$?
echo "demo: requests served by the mirror:"
sed -E 's/.*"(GET [^"]*)" ([0-9]+).*/  \1 -> \2/' "$demo/nginx/access.log"
echo "demo: downloaded copies in $demo/update:"
(cd "$demo/update" && find . -type f | sort | sed 's/^/  /')
exit "$status"
