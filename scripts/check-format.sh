#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or bench/ differs from .clang-format (clang-format 14), or when
# a file under src/ breaks the layering of docs/architecture.md (scripts/check-layers.py).
# To fix the formatting, format the files it names:  clang-format -i path/to/file.cc
# or the whole tree:  git ls-files '*.h' '*.cc' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- 'src/*.h' 'src/*.cc' 'tests/*.h' 'tests/*.cc' 'bench/*.h' 'bench/*.cc')
if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "Formatting differs from .clang-format; run: clang-format -i on the files above" >&2
    exit 1
fi
python3 scripts/check-layers.py
