#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top) over src/, tests/, bench/ and the fuzz targets, from the
# compile_commands.json of the test build in build/ (or $TG_BUILD_DIR), which it builds first with the
# benchmarks on, so generated sources exist. The fuzz targets are built by scripts/fuzz.sh outside CMake,
# so their entries are added here with the flags that script prints. Fails on any finding. Extra arguments are
# regular expressions that narrow the files checked (for example src/gate/); TG_TIDY_JOBS sets how many
# run at once (all cores by default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TG_BUILD_DIR:-$here/build}

TG_CMAKE_ARGS="${TG_CMAKE_ARGS:-} -DTG_BUILD_BENCH=ON" "$here/scripts/build.sh"

db=$build/tidy
mkdir -p "$db"
"$here/scripts/fuzz.sh" --flags >"$db/fuzz-flags.txt"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$here" "$db/fuzz-flags.txt" <<'PY'
import glob, json, os, shlex, sys
source, target, root, fuzz_flags = sys.argv[1:5]
entries = json.load(open(source))
flags = open(fuzz_flags).read().splitlines()
for path in sorted(glob.glob(os.path.join(root, "tests/fuzz/*.cc"))):
    entries.append({"directory": root, "file": path,
                    "command": shlex.join(["clang++", *flags, "-c", path, "-o", "/dev/null"])})
json.dump(entries, open(target, "w"), indent=1)
PY

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
    files=("$here/(src|tests|bench)/")
fi
log=$db/findings.txt
status=0
run-clang-tidy -p "$db" -j "${TG_TIDY_JOBS:-$(nproc)}" -quiet "${files[@]}" >"$log" 2>&1 || status=$?
# clang-tidy reports a finding as a warning and ends well, so the findings are counted from its output.
# A header's finding repeats for every file that includes it; each is listed once.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error):' | sort -u || true)
if [ -n "$findings" ]; then
    echo "$findings"
    echo "clang-tidy: findings above (full output in $log)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    exit "$status"
fi
echo "clang-tidy: no findings"
