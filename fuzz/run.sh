#!/usr/bin/env bash
# Runs one atheris harness against the coverage-instrumented engine.
#
#   fuzz/run.sh HARNESS SECONDS [libFuzzer options...]
#
# Needs the fuzzing build in the active environment (clang from Debian's
# packages; the instrumentation lets libFuzzer see the engine's own edges):
#   CC=clang CXX=clang++ pip install '.[fuzz]' -C cmake.define.CORVEL_FUZZ=ON -C build-dir=build/fuzz
# The corpus lives in fuzz/corpora/HARNESS (seeded from real workbooks by
# fuzz/seeds.py on first use); crashers are written to fuzz/crashers/.
set -euo pipefail
cd "$(dirname "$0")/.."
harness=$1
seconds=$2
shift 2
corpus=${CORVEL_FUZZ_CORPORA:-fuzz/corpora}/$harness
if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus" 2>/dev/null)" ]; then
  python fuzz/seeds.py "${CORVEL_CORPUS:-../shared/corpus}" "$(dirname "$corpus")" >/dev/null || true
  mkdir -p "$corpus"
fi
mkdir -p fuzz/crashers
runtime=$(python -c "import atheris; print(atheris.path())")/asan_with_fuzzer.so
LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  python "fuzz/$harness.py" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=60 \
  -artifact_prefix="fuzz/crashers/$harness-" "$@" "$corpus"
