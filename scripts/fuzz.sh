#!/usr/bin/env bash
# Builds every libFuzzer target apart from the main build, with clang 16 (g++ has no libFuzzer,
# and clang 14 cannot compile libstdc++ 12's std::expected), and runs each for a bounded time
# from its seed corpus: the fixtures the main build made and the target's own crashes/ folder.
# A target is a fuzz/ folder holding a `sources` file (sources from the repository root,
# "seeds: <folder of the build folder>", "-l<library>").
#
#   ZV_FUZZ_SECONDS  time per target (default 60)
#   ZV_BUILD         the main build folder whose fixtures seed the runs (default build)
#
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
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -g -O1 -I.
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

mapfile -t targets < <(find base platform enforcement pkgcheck fileinventory -path '*/fuzz/sources' 2>/dev/null | sort)
for list in "${targets[@]}"; do
  folder=$(dirname "$list")
  name=$(basename "$(ls "$folder"/*Fuzzer.cpp)" .cpp)
  work=$out/$name
  mkdir -p "$work/corpus" "$work/seeds"
  sources=() libraries=()
  while read -r line; do
    case "$line" in
      '' | '#'*) ;;
      seeds:*)
        seedFolder=$build/$(echo "${line#seeds:}" | xargs)
        find "$seedFolder" -maxdepth 1 -type f -exec cp -f {} "$work/seeds/" \;
        ;;
      -l*) libraries+=("$line") ;;
      *) sources+=("$line") ;;
    esac
  done <"$list"
  echo "fuzz: building $name"
  "$compiler" "${flags[@]}" "${sources[@]}" "${libraries[@]}" -o "$work/$name"
  echo "fuzz: running $name for ${seconds}s"
  "$work/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$work/seeds" "$folder/crashes" 2>"$work/log" || {
    tail -n 40 "$work/log" >&2
    echo "fuzz: $name crashed; the input is in $work/" >&2
    exit 1
  }
  grep -E '^Done [0-9]+ runs|^stat::peak_rss_mb' "$work/log" | sed "s/^/fuzz: $name /"
done
echo "fuzz: ${#targets[@]} target(s) ran without a crash"
