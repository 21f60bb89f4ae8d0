#!/usr/bin/env bash
# Builds every libFuzzer target apart from the main build, with clang 16 (g++ has no libFuzzer,
# and clang 14 cannot compile libstdc++ 12's std::expected), and runs each for a bounded time
# from its seed corpus: the fixtures the main build made, the repository's own samples and the
# target's crashes/ folder. A target is a fuzz/ folder holding a `sources` file, one entry a line:
#   a source from the repository root (a pattern such as base/xml/*.cpp takes every match)
#   -I<folder>, -D<name>     compile options of the target's sources
#   -l<library>              a library to link
#   seeds: <folder>          seeds the main build made, in its build folder
#   samples: <folder>        seeds kept in the repository
#
#   ZV_FUZZ_SECONDS  time per target (default 60); the targets run as many at once as there
#                    are cores
#   ZV_BUILD         the main build folder whose fixtures seed the runs (default build)
#
# Each target is built by Ninja in build-fuzz/<target>/, an object per source on every core,
# through ccache when it is there.
# A crash stops the script with a non-zero status; the input is left as crash-* in
# build-fuzz/<target>/ and belongs in the target's crashes/ folder as a fixture once mended.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ZV_FUZZ_SECONDS:-60}
build=${ZV_BUILD:-build}
out=build-fuzz
compiler=clang++-16
if ! command -v "$compiler" >/dev/null; then
  echo "fuzz: $compiler is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
launcher=
if command -v ccache >/dev/null; then launcher="env CCACHE_BASEDIR=$PWD ccache"; fi
flags="-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -g -O1 -I$PWD -ffile-prefix-map=$PWD/="
flags+=" -fsanitize=address,undefined -fno-sanitize-recover=undefined"

# The Ninja file of one target: an object per source, then the fuzzer.
writeNinja() {
  local name=$1 objects=() source
  echo "rule cxx"
  echo "  command = $launcher $compiler $flags -fsanitize=fuzzer-no-link ${options[*]}" \
    "-MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule link"
  echo "  command = $compiler $flags -fsanitize=fuzzer \$in ${libraries[*]} -o \$out"
  for source in "${sources[@]}"; do
    echo "build objects/$source.o: cxx $PWD/$source"
    objects+=("objects/$source.o")
  done
  echo "build $name: link ${objects[*]}"
}

runs=()
mapfile -t targets < <(find base platform enforcement pkgcheck fileinventory -path '*/fuzz/sources' 2>/dev/null | sort)
for list in "${targets[@]}"; do
  folder=$(dirname "$list")
  name=$(basename "$(ls "$folder"/*Fuzzer.cpp)" .cpp)
  work=$out/$name
  rm -rf "$work/seeds"
  mkdir -p "$work/corpus" "$work/seeds"
  sources=() options=() libraries=()
  while read -r line; do
    case "$line" in
      '' | '#'*) ;;
      seeds:* | samples:*)
        seedFolder=$(echo "${line#*:}" | xargs)
        case "$line" in seeds:*) seedFolder=$build/$seedFolder ;; esac
        find "$seedFolder" -maxdepth 1 -type f -exec cp -f {} "$work/seeds/" \;
        ;;
      -l*) libraries+=("$line") ;;
      -I* | -D*) options+=("$line") ;;
      *)
        # shellcheck disable=SC2206  # a pattern names every source it matches
        matches=($line)
        sources+=("${matches[@]}")
        ;;
    esac
  done <"$list"
  mapfile -t sources < <(printf '%s\n' "${sources[@]}" | awk '!seen[$0]++')
  echo "fuzz: building $name from ${#sources[@]} sources"
  writeNinja "$name" >"$work/build.ninja"
  ninja -C "$work" -j "$(nproc)" --quiet "$name"
  runs+=("$name|$folder")
done

# Each target runs on a core of its own, as many at once as there are cores; a target that
# crashes leaves a mark in its folder, read once all have ended.
runTarget() {
  local name=$1 folder=$2 work=$out/$1
  local corpora=("$work/corpus" "$work/seeds")
  if [ -d "$folder/crashes" ]; then corpora+=("$folder/crashes"); fi
  # The timeout bounds a hang; a loaded machine may take seconds for one large input.
  if "$work/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "${corpora[@]}" 2>"$work/log"; then
    grep -E '^Done [0-9]+ runs|^stat::peak_rss_mb' "$work/log" | sed "s/^/fuzz: $name /"
  else
    tail -n 40 "$work/log" >&2
    echo "fuzz: $name crashed; the input is in $work/" >&2
    touch "$work/crashed"
  fi
}

for entry in "${runs[@]}"; do
  rm -f "$out/${entry%%|*}/crashed"
done
for entry in "${runs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "fuzz: running ${entry%%|*} for ${seconds}s"
  runTarget "${entry%%|*}" "${entry#*|}" &
done
wait
for entry in "${runs[@]}"; do
  if [ -e "$out/${entry%%|*}/crashed" ]; then exit 1; fi
done
echo "fuzz: ${#targets[@]} target(s) ran without a crash"
