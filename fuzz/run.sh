#!/usr/bin/env bash
# Runs the fuzz targets of a built fuzz tree: each for SECONDS, FUZZ_JOBS of them at a time.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]      (targets: text validators csv time row sheet
#                                                   sample_block)
# New inputs go to BUILD_DIR/corpus/<target> (the seeds in fuzz/corpus/<target> stay as they
# are), crashes to BUILD_DIR/artifacts/<target>/, the output to BUILD_DIR/logs/<target>.log.
# FUZZ_CORPUS names another directory than "corpus" under BUILD_DIR (emptied first), so that a
# short run starts from the seeds alone.
# Exit status 1 when a target found something; its log and the failing input are printed.
set -uo pipefail

build=$1
seconds=$2
shift 2
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(text validators csv time row sheet sample_block)
jobs=${FUZZ_JOBS:-2}
corpus=${FUZZ_CORPUS:-corpus}
logs=$build/logs
if [[ $corpus != corpus ]]; then
    rm -rf "${build:?}/$corpus"
    logs=$build/$corpus/logs
fi
here=$(cd "$(dirname "$0")" && pwd)

run_one() {
    local t=$1
    mkdir -p "$build/$corpus/$t" "$build/artifacts/$t" "$logs"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
        "$build/$corpus/$t" "$here/corpus/$t" >"$logs/$t.log" 2>&1
    local rc=$?
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$')
    if [[ $rc -eq 0 ]]; then
        echo "[fuzz] $t: ${runs:-?} executions in ${seconds}s, nothing found"
    else
        echo "[fuzz] $t: FOUND something (exit $rc), see $logs/$t.log and $build/artifacts/$t/"
        grep -E 'property failed|runtime error|ERROR: |SUMMARY' "$logs/$t.log" | head -5
    fi
    return $rc
}
export -f run_one
export build seconds here corpus logs

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
