#!/usr/bin/env bash
# Checks that every tracked C++ source is laid out as .clang-format says,
# with clang-format 16 (the version the tree was formatted with; other
# versions lay some constructs out differently). Lists the files that differ
# and fails; `clang-format-16 -i FILE` fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."

fmt="$(command -v clang-format-16 || true)"
if [[ -z "$fmt" ]]; then
  echo "format-check.sh: clang-format-16 not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.c')
if ((${#files[@]} == 0)); then
  echo "format-check.sh: no C++ sources found" >&2
  exit 1
fi
# One clang-format per few files, all cores busy; its complaints name the
# files ("FILE:LINE:COL: error: code should be clang-formatted").
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$(nproc)" "$fmt" --dry-run -Werror 2>"$log" ||
  status=$?
if ((status != 0)); then
  bad="$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' "$log" | cut -d: -f1 | sort -u || true)"
  if [[ -z "$bad" ]]; then
    cat "$log" >&2
  else
    sed 's/^/not formatted: /' <<<"$bad" >&2
  fi
  echo "format-check.sh: the C++ sources differ from .clang-format (of ${#files[@]} checked)" >&2
  exit 1
fi
echo "format-check.sh: ${#files[@]} files formatted"
