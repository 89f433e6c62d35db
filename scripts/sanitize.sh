#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ (or
# $TG_SANITIZE_DIR), without the window shell, and runs each unit-test program inside the private test
# session; any report fails the script. Extra arguments go to every test program (for example
# --gtest_filter=Router*). Run by hand before submitting: it takes too long for CI.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_SANITIZE_DIR:-$here/build-sanitize}
tests=(tg_core_tests tg_platform_tests tg_gate_tests tg_services_tests tg_address_tests tg_window_tests)

"$here/scripts/install-deps.sh"
# Warnings stay warnings here: with the sanitizers' checks inlined, GCC 12 reports Beast's parser
# (boost::optional in basic_parser.hpp) as maybe uninitialized.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTG_SANITIZE=address,undefined \
    -DTG_BUILD_SHELL=OFF ${TG_CMAKE_ARGS:-} -DTG_WERROR=OFF >/dev/null
cmake --build "$build" --target "${tests[@]}"
TG_ENGINE_DIR=$("$here/scripts/engine-cache.sh")
export TG_ENGINE_DIR
# A report ends the program with a failure, so no finding passes unnoticed in a long run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for t in "${tests[@]}"; do
    echo "== $t"
    "$here/scripts/test-session.sh" "$build/tests/$t" "$@" || status=1
done
exit "$status"
