#!/usr/bin/env bash
# Builds the unit tests with sanitizers and runs each unit-test program inside the private test session;
# any report fails the script. Run by hand before submitting: it takes too long for CI.
#   scripts/sanitize.sh [ARG...]         AddressSanitizer and UndefinedBehaviorSanitizer, into
#                                        build-sanitize/ (or $TG_SANITIZE_DIR), without the window shell
#   scripts/sanitize.sh thread [ARG...]  ThreadSanitizer, into build-tsan/ (or $TG_TSAN_DIR), with the
#                                        window shell's logic tests and the gate's attack tests; the
#                                        programs the tests start are built with it too and report alike
# Extra arguments go to every test program (for example --gtest_filter=Router*).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = thread ]; then
    shift
    build=${TG_TSAN_DIR:-$here/build-tsan}
    sanitize=thread
    shell=ON
    tests=(tg_core_tests tg_platform_tests tg_gate_tests tg_gate_e2e_tests tg_services_tests tg_window_tests
        tg_shell_tests)
else
    build=${TG_SANITIZE_DIR:-$here/build-sanitize}
    sanitize=address,undefined
    shell=OFF
    tests=(tg_core_tests tg_platform_tests tg_gate_tests tg_services_tests tg_address_tests tg_window_tests)
fi

"$here/scripts/install-deps.sh"
# Warnings stay warnings here: with the sanitizers' checks inlined, GCC 12 reports Beast's parser
# (boost::optional in basic_parser.hpp) as maybe uninitialized.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTG_SANITIZE="$sanitize" \
    -DTG_BUILD_SHELL="$shell" ${TG_CMAKE_ARGS:-} -DTG_WERROR=OFF >/dev/null
cmake --build "$build" --target "${tests[@]}"
TG_ENGINE_DIR=$("$here/scripts/engine-cache.sh")
export TG_ENGINE_DIR
# A report ends the program with a failure, so no finding passes unnoticed in a long run.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Every report is written to a file of its own, also those of the programs a test starts and whose
# output it keeps or drops; a test program goes on after a report, so one run shows them all.
reports=$build/tsan-reports
if [ "$sanitize" = thread ]; then
    rm -rf "$reports"
    mkdir -p "$reports"
    export TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp:second_deadlock_stack=1:log_path=$reports/report"
fi
status=0
for t in "${tests[@]}"; do
    echo "== $t"
    "$here/scripts/test-session.sh" "$build/tests/$t" "$@" || status=1
    if [ "$sanitize" = thread ] && compgen -G "$reports/report.*" >/dev/null; then
        cat "$reports"/report.*
        mkdir -p "$reports/$t"
        mv "$reports"/report.* "$reports/$t/"
        echo "== $t: ThreadSanitizer reports above, kept in $reports/$t"
        status=1
    fi
done
exit "$status"
