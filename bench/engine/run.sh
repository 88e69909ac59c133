#!/usr/bin/env bash
# Update engine against standard tools on the same data, in one run (ratios):
#   1. checking pass, cold (no cache file): engine vs sha256sum vs openssl dgst -sha256
#   2. checking pass, warm (valid cache):   engine vs find -type f -exec stat
#   3. unpacking one ".lzma" file:           engine vs xz --format=lzma -dc, and the
#                                            engine's peak memory for a small and the large file
#   4. a whole run fetching changed files (".lzma" on an nginx mirror): engine vs a
#      shell loop of curl, xz and sha256sum doing the same fetch, unpack and check
#   5. peak memory of a whole run by the number of listed files, all of them tiny so
#      that what grows is the bookkeeping per file: every file present and current
#      (digest cache cold, then warm), and every file fetched as a packed copy; with
#      the growth per listed file between the smallest and the largest count
#
# usage: bench/engine/run.sh [BUILD_DIR]
# sizes (environment): CHECK_FILES=2000 CHECK_MIB=1024 UNPACK_MIB=256 RUN_FILES=500 RUN_MIB=200
#                      MEMORY_FILES="1000 5000 20000 40000" (counts of listed files)
#                      LZMA_PRESET=1 (xz preset used to pack the test data)
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_init engine "${1:-}"
check_files=${CHECK_FILES:-2000}
check_mib=${CHECK_MIB:-1024}
unpack_mib=${UNPACK_MIB:-256}
run_files=${RUN_FILES:-500}
run_mib=${RUN_MIB:-200}
memory_files=${MEMORY_FILES:-1000 5000 20000 40000}
preset=${LZMA_PRESET:-1}

bench_build bench_engine tavik-sign
driver=$build/bench/engine/bench_engine
sign=$build/tools/tavik-sign
key=$src/tools/dev-key.private

# Writes COUNT files of about TOTAL_MIB together into DIR; base64 text when
# the last argument is "text" (compressible, like real update files).
make_files() {
  python3 - "$@" << 'PY'
import base64, os, sys
directory, count, total_mib, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
size = total_mib * 1024 * 1024 // count
os.makedirs(directory, exist_ok=True)
for i in range(count):
    data = os.urandom(size * 3 // 4) if kind == "text" else os.urandom(size)
    if kind == "text":
        data = base64.encodebytes(data)[:size]
    with open(os.path.join(directory, "f%05d.dat" % i), "wb") as f:
        f.write(data)
PY
}

# Writes COUNT text files of 16 to 1024 bytes into DIR and prints the data
# section of a version list naming each of them with its digest.
make_listed_files() {
  python3 - "$@" << 'PY'
import base64, hashlib, os, random, sys
directory, count = sys.argv[1], int(sys.argv[2])
print("[TavikUpdateList]\n[1]")
for i in range(count):
    size = random.randint(16, 1024)
    data = base64.encodebytes(os.urandom(size))[:size]
    name = "f%05d.dat" % i
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)
    print("+%s, %s, 1" % (name, hashlib.sha256(data).hexdigest()))
print("[TavikUpdateListEnd]")
PY
}

# Change times must lie in the past for digests to be cached.
settle() { sleep 1.1; }

echo "== checking pass: $check_files files, $check_mib MiB"
make_files "$work/check" "$check_files" "$check_mib" binary
find "$work/check" -type f | sort > "$work/check.list"
settle
cat "$work/check"/* > /dev/null # page cache warm for every contender
mkdir -p "$work/cache"
read -r sha_s _ < <(wall xargs -a "$work/check.list" sha256sum)
read -r ossl_s _ < <(wall xargs -a "$work/check.list" openssl dgst -sha256)
read -r cold_s _ < <(wall "$driver" check "$work/cache" "$work/check.list")
read -r warm_s _ < <(wall "$driver" check "$work/cache" "$work/check.list")
read -r stat_s _ < <(wall find "$work/check" -type f -exec stat {} +)
"$driver" check "$work/cache" "$work/check.list" | grep -q "checked_bytes 0 " ||
  { echo "warm pass read files" >&2; exit 1; }
echo "cold: engine ${cold_s} s, sha256sum ${sha_s} s, openssl dgst ${ossl_s} s"
echo "      ratio engine/sha256sum $(ratio "$cold_s" "$sha_s"), engine/openssl $(ratio "$cold_s" "$ossl_s")"
echo "warm: engine ${warm_s} s, find -exec stat ${stat_s} s, ratio $(ratio "$warm_s" "$stat_s")"
rm -rf "$work/check" "$work/cache"

echo "== unpacking: $unpack_mib MiB (xz -$preset, lzma format)"
make_files "$work/unpack" 1 "$unpack_mib" text
make_files "$work/unpack-small" 1 16 text
xz --format=lzma -"$preset" -c "$work/unpack/f00000.dat" > "$work/large.lzma"
xz --format=lzma -"$preset" -c "$work/unpack-small/f00000.dat" > "$work/small.lzma"
cat "$work/large.lzma" > /dev/null
read -r xz_s xz_kib < <(wall sh -c "xz --format=lzma -dc '$work/large.lzma' > '$work/xz.out'")
read -r unp_s unp_kib < <(wall "$driver" unpack "$work/large.lzma" "$work/engine.out")
read -r _ small_kib < <(wall "$driver" unpack "$work/small.lzma" "$work/engine-small.out")
cmp -s "$work/unpack/f00000.dat" "$work/engine.out" || { echo "unpacked file differs" >&2; exit 1; }
echo "engine ${unp_s} s (peak ${unp_kib} KiB), xz ${xz_s} s (peak ${xz_kib} KiB), ratio $(ratio "$unp_s" "$xz_s")"
echo "engine peak RSS ${unpack_mib} MiB / 16 MiB: $(ratio "$unp_kib" "$small_kib")"
rm -rf "$work/unpack" "$work/unpack-small" "$work"/*.out "$work"/*.lzma

echo "== whole run: $run_files changed files, $run_mib MiB, packed copies on nginx"
mirror=$work/root/m
make_files "$mirror" "$run_files" "$run_mib" text
ls "$mirror" | xargs -P 4 -I{} sh -c "xz --format=lzma -$preset -k '$mirror/{}'"
{
  printf '[TavikUpdateList]\n[1]\n'
  (cd "$mirror" && sha256sum -- *.dat) | awk '{ printf "+%s, %s, 1\n", $2, $1 }'
  printf '[TavikUpdateListEnd]\n'
} > "$work/version.body"
"$sign" lst "$key" "$work/version.body" "$mirror/version.lst"
(cd "$mirror" && sha256sum -- *.dat) > "$work/sums"
# The plain copies stay on the mirror only for the digest list: neither side fetches them.
start_nginx "$work/root"
base="http://127.0.0.1:$http_port/m"
printf 'url=%s\n' "$base" > "$work/msl.body"
"$sign" msl "$key" "$work/msl.body" "$work/bases.msl"
cat "$mirror"/* > /dev/null

cat > "$work/loop.sh" << 'SH'
# Fetch, unpack and check each listed file, as the engine does.
set -e
base=$1 dl=$2 sums=$3
while read -r sum name; do
  curl -sf -o "$dl/$name.lzma" "$base/$name.lzma"
  xz --format=lzma -dc "$dl/$name.lzma" > "$dl/$name"
  rm "$dl/$name.lzma"
  [ "$(sha256sum < "$dl/$name" | cut -d' ' -f1)" = "$sum" ] || { echo "bad $name" >&2; exit 1; }
done < "$sums"
SH
mkdir -p "$work/loop" "$work/update" "$work/local"
read -r loop_s _ < <(wall sh "$work/loop.sh" "$base" "$work/loop" "$work/sums")
read -r run_s run_kib < <(wall "$driver" run "$work/bases.msl" "$work/update" "$work/local")
(cd "$work/update/bases" && sha256sum --quiet -c "$work/sums") || { echo "engine's files differ" >&2; exit 1; }
echo "engine ${run_s} s (peak ${run_kib} KiB), curl+xz+sha256sum loop ${loop_s} s, ratio $(ratio "$run_s" "$loop_s")"
rm -rf "$mirror" "$work/loop" "$work/update" "$work/local"

echo "== memory by listed files: $memory_files (16 to 1024 bytes each, xz -$preset copies on nginx)"
# Fresh directories for each count, holding nothing but the listed files, so
# that the rows differ in the count alone. The files are tiny: what grows is the
# bookkeeping per file, not the buffers of one file.
mem=$work/mem
mirror=$work/root/mem
printf 'url=http://127.0.0.1:%s/mem\n' "$http_port" > "$work/msl.body"
"$sign" msl "$key" "$work/msl.body" "$work/mem.msl"
echo "listed files: peak RSS in KiB, all present (cold cache) / all present (warm cache) / all fetched"
: > "$work/mem.rows"
for count in $memory_files; do
  rm -rf "$mem" "$mirror"
  mkdir -p "$mem/local" "$mem/present" "$mem/fetch" "$mem/empty" "$mirror"
  make_listed_files "$mem/local" "$count" > "$work/mem.body"
  # A thousand files per xz: one process per file would take longer than the runs.
  find "$mem/local" -name '*.dat' -print0 | xargs -0 -r -n 1000 -P 4 xz --format=lzma -"$preset" -k --
  find "$mem/local" -name '*.lzma' -exec mv -t "$mirror" -- {} +
  "$sign" lst "$key" "$work/mem.body" "$mirror/version.lst"
  (cd "$mem/local" && find . -name '*.dat' -exec sha256sum -- {} +) > "$work/mem.sums"
  find "$mem/local" -type f | sort > "$work/mem.list"
  settle
  read -r _ cold_kib < <(wall "$driver" run "$work/mem.msl" "$mem/present" "$mem/local")
  read -r _ warm_kib < <(wall "$driver" run "$work/mem.msl" "$mem/present" "$mem/local")
  [ -z "$(ls -A "$mem/present/bases")" ] || { echo "a run with every file current fetched some" >&2; exit 1; }
  "$driver" check "$mem/present" "$work/mem.list" | grep -q "checked_bytes 0 " ||
    { echo "the first run left no digest cache" >&2; exit 1; }
  read -r _ fetch_kib < <(wall "$driver" run "$work/mem.msl" "$mem/fetch" "$mem/empty")
  (cd "$mem/fetch/bases" && sha256sum --quiet -c "$work/mem.sums") || { echo "engine's files differ" >&2; exit 1; }
  echo "$count $cold_kib $warm_kib $fetch_kib" >> "$work/mem.rows"
  printf '%12d: %s / %s / %s\n' "$count" "$cold_kib" "$warm_kib" "$fetch_kib"
done
rm -rf "$mem" "$mirror"
awk 'NR == 1 || $1 + 0 < lo[1] + 0 { split($0, lo) }
     NR == 1 || $1 + 0 > hi[1] + 0 { split($0, hi) }
     END {
       n = hi[1] - lo[1]
       if (n == 0) { print "growth per listed file: n/a (one count)"; exit }
       printf "growth per listed file, %d to %d files: present cold %.0f, present warm %.0f, fetched %.0f bytes\n",
         lo[1], hi[1], (hi[2] - lo[2]) * 1024 / n, (hi[3] - lo[3]) * 1024 / n, (hi[4] - lo[4]) * 1024 / n
     }' "$work/mem.rows"
