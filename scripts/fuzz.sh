#!/usr/bin/env bash
# Builds the fuzz targets of the gate's two HTTP readers (the phone's requests, the engine's answers)
# with clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer and assertions on, and runs each
# for a bounded time (TG_FUZZ_SECONDS, 60 by default) from the corpus in tests/fuzz/corpus. New inputs
# go to a scratch folder; a crash leaves its input in build-fuzz/ and fails the script. With --flags it
# only prints the targets' compile flags, one a line, for scripts/tidy.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${TG_FUZZ_DIR:-$here/build-fuzz}
seconds=${TG_FUZZ_SECONDS:-60}

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$here/src" -I"$here/tests"
       -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED
       -DBOOST_BEAST_USE_STD_STRING_VIEW -DBOOST_ENABLE_ASSERT_HANDLER)
# The targets link only the two readers and Beast, none of it coroutines: clang 14 can't compile this
# tree's coroutines with coverage, AddressSanitizer and UndefinedBehaviorSanitizer at once (an LLVM
# fault: "Cannot represent a difference across sections"), nor with UBSan's function check alone.
sanitizers=address,undefined
flags+=(-fno-sanitize=function)
if [ "${1:-}" = "--flags" ]; then
    printf '%s\n' "${flags[@]}"
    exit 0
fi
mkdir -p "$out/obj"

compile() { # source object
    if [ ! -f "$2" ] || [ "$1" -nt "$2" ]; then
        clang++ "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "$1" -o "$2"
    fi
}
compile "$here/src/asio_impl.cc" "$out/obj/asio_impl.o"
compile "$here/src/gate/http/request_head.cc" "$out/obj/request_head.o"
compile "$here/src/gate/http/engine_answer.cc" "$out/obj/engine_answer.o"
compile "$here/tests/fuzz/assert_handler.cc" "$out/obj/assert_handler.o"

for target in engine_answer phone_request; do
    clang++ "${flags[@]}" -fsanitize=fuzzer,$sanitizers "$here/tests/fuzz/${target}_fuzz.cc" \
        "$out/obj/asio_impl.o" "$out/obj/request_head.o" "$out/obj/engine_answer.o" "$out/obj/assert_handler.o" \
        -lpthread -o "$out/${target}_fuzz"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    echo "fuzzing $target for ${seconds}s"
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
        -max_len=4096 -artifact_prefix="$out/${target}-" -print_final_stats=1 \
        "$scratch" "$here/tests/fuzz/corpus/$target"
    rm -rf "$scratch"
done
