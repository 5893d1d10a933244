#!/usr/bin/env bash
# Fuzzes every parser of outside input: builds the targets of fuzz/ into build-fuzz/ (clang with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), replays the seeds of
# fuzz/corpus/<target>/ and the kept crash inputs of fuzz/regressions/<target>/, then runs each
# target for SECONDS (default 20) from its seeds, within a whole fuzzing time of BUDGET seconds
# (KRV_FUZZ_BUDGET, default 300, 0 for none): when SECONDS for every target would pass it, each
# target gets BUDGET divided by the number of targets (at least 1 s). The inputs it finds accumulate in
# build-fuzz/corpus/<target>/. A crash, a leak, a hang over 10 s or a broken rule stops that
# target with its input under fuzz/crashes/<target>/, and the script fails.
#
#   bash scripts/fuzz.sh [SECONDS]         KRV_FUZZ_BUDGET=600 bash scripts/fuzz.sh 60
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
seconds=${1:-20}
budget=${KRV_FUZZ_BUDGET:-300}
jobs=${KRV_FUZZ_JOBS:-2}

sources=(fuzz/fuzz_*.cpp)
if ((budget > 0 && seconds * ${#sources[@]} > budget)); then
    seconds=$((budget / ${#sources[@]}))
    ((seconds >= 1)) || seconds=1
    echo "== ${#sources[@]} targets in ${budget}s: ${seconds}s each"
fi

export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DKRV_FUZZ=ON -DKRV_BUILD_TESTS=OFF -DKRV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target krv_fuzzers -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The image and INI targets write a file per input: keep that in memory where we can.
if [[ -d /dev/shm && -w /dev/shm ]]; then
    export TMPDIR=/dev/shm
fi

failed=()
for source in "${sources[@]}"; do
    target=$(basename "$source" .cpp)
    binary=build-fuzz/bin/$target
    seeds=fuzz/corpus/$target
    crashes=fuzz/crashes/$target
    work=build-fuzz/corpus/$target
    mkdir -p "$crashes" "$work"

    kept=()
    for folder in "$seeds" "fuzz/regressions/$target"; do
        [[ -d $folder ]] && kept+=("$folder"/*)
    done
    echo "== $target: replaying ${#kept[@]} kept inputs"
    if ((${#kept[@]})) && ! "$binary" "${kept[@]}" >"build-fuzz/$target.replay.log" 2>&1; then
        tail -n 30 "build-fuzz/$target.replay.log"
        failed+=("$target (kept input)")
        continue
    fi

    echo "== $target: fuzzing for ${seconds}s"
    if ! "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$crashes/" "$work" "$seeds" >"build-fuzz/$target.log" 2>&1; then
        tail -n 40 "build-fuzz/$target.log"
        failed+=("$target")
        continue
    fi
    grep -E '^(stat::number_of_executed_units|Done)' "build-fuzz/$target.log" || true
done

if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]} (inputs under fuzz/crashes/)" >&2
    exit 1
fi
echo "No crash found."
