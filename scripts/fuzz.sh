#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (ASan + UBSan) in
# build-fuzz, then runs each for FUZZ_SECONDS (default 60) from its seed corpus
# and prints the executions per target and the largest input each ran.
# FUZZ_SECONDS=0 only replays the seed corpora. FUZZ_TARGETS="a b" picks
# targets; FUZZ_CXX picks the compiler; FUZZ_MAX_LEN (default 65536) is the
# largest input tried.
#
# Inputs may reach FUZZ_MAX_LEN from the start (-len_control=0): a class of
# faults such as a few thousand levels of nesting needs inputs of several
# KiB, beyond what a short run's slowly growing length limit would reach.
# JSON and YAML targets get a dictionary of their syntax and keys (fuzz/dict).
#
# New inputs go to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/artifacts/; the committed seeds in fuzz/corpus/ stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
if grep -q '^ *fuzz)' scripts/install-deps.sh; then scripts/install-deps.sh fuzz; else scripts/install-deps.sh test; fi

seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
build=build-fuzz
all_targets=(request_object json_view state_file controller_answers mihomo_patch singbox_patch sub_url sha256_sums
  lan_devices proc_metrics)
max_len=${FUZZ_MAX_LEN:-65536}
dict_for() {
  case $1 in
    request_object | json_view | state_file | controller_answers | singbox_patch) echo fuzz/dict/json.dict ;;
    mihomo_patch) echo fuzz/dict/yaml.dict ;;
  esac
}
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

# libstdc++ 12 offers std::expected only when __cpp_concepts says C++20
# concepts are complete. clang 16 implements what it needs (conditionally
# trivial special members) but still reports 201907, so the macro is raised;
# clang 14 and 15 cannot compile std::expected of non-trivial types at all.
probe_flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
probe() {
  local cxx=$1 dir
  dir=$(mktemp -d)
  printf '%s\n' '#include <expected>' '#include <string>' \
    'std::expected<std::string, std::string> f(int x) { if (x) return std::unexpected(std::string("e")); return "v"; }' \
    'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long n) { auto r = f(int(n)); auto c = r; return c ? 0 : 0; }' \
    >"$dir/probe.cpp"
  "$cxx" "${probe_flags[@]}" -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for v in 19 18 17 16 ""; do
    c=clang++${v:+-$v}
    command -v "$c" >/dev/null 2>&1 || continue
    if probe "$c"; then cxx=$c; break; fi
  done
fi
if [ -z "$cxx" ] || ! probe "$cxx"; then
  echo "fuzz: no clang with libFuzzer that compiles std::expected (clang 16 or newer: apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}
echo "fuzz: compiler $cxx"

flags="${probe_flags[*]} -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_TESTS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
summary=()
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  seeds="fuzz/corpus/$t"
  log="$build/fuzz_$t.log"
  if [ "$seconds" = 0 ]; then
    if "$bin" -runs=0 "$seeds" >"$log" 2>&1; then r=ok; else r=FAILED; failed=1; fi
    summary+=("$(printf '%-16s replay %s (%s inputs)' "$t" "$r" "$(find "$seeds" -type f | wc -l)")")
    continue
  fi
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "fuzz: $t for ${seconds}s"
  extra=()
  dict=$(dict_for "$t")
  [ -n "$dict" ] && extra+=(-dict="$dict")
  largest_file="$build/largest_$t"
  rm -f "$largest_file"
  if KV_FUZZ_LARGEST="$largest_file" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -len_control=0 "${extra[@]}" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$work" "$seeds" >"$log" 2>&1; then
    r=ok
  else
    r=FAILED
    failed=1
    tail -40 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  largest=$(cat "$largest_file" 2>/dev/null || echo "?")
  summary+=("$(printf '%-18s %-6s executions %-10s largest input %-7s coverage %-6s corpus %s' "$t" "$r" \
    "${execs:-?}" "$largest" "${cov:-?}" "$(find "$work" -type f | wc -l)")")
done
printf '%s\n' "fuzz summary (${seconds}s per target, inputs up to $max_len bytes):" "${summary[@]}"
exit $failed
