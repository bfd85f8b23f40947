#!/usr/bin/env bash
# CI, before any build: shellcheck over every shell script, clang-format
# (the repository's .clang-format) over every C and C++ source, and
# clang-tidy (the checks of .clang-tidy) over every source that CMake
# compiles, the fuzzer's included.  Any finding fails the stage.
#
#   bash .ci/lint.sh                      build dir build-lint/ (configured only)
#   TOLVE_LINT_BUILD=DIR bash .ci/lint.sh
#   bash .ci/lint.sh shell|format|tidy    one of the three checks
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh

build=${TOLVE_LINT_BUILD:-build-lint}
failed=()

# The project's files, one a line: those git knows (tracked, or new and not
# ignored) in a checkout, every file outside the build directories otherwise.
project_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard | while IFS= read -r f; do
      [ -f "$f" ] && printf '%s\n' "$f"
    done
  else
    find . -path './build*' -prune -o -path ./.git -prune -o -type f -print | sed 's#^\./##'
  fi
}

# Shell scripts: *.sh, and any file whose first line runs sh or bash.
shell_scripts() {
  local f first
  project_files | while IFS= read -r f; do
    case $f in
      *.sh) printf '%s\n' "$f" ;;
      *.*) ;;
      *)
        IFS= read -r first <"$f" || true
        case $first in '#!'*sh | '#!'*bash*) printf '%s\n' "$f" ;; esac
        ;;
    esac
  done | LC_ALL=C sort
}

c_sources() { project_files | grep -E '\.(c|cc|cpp|h|hpp)$' | LC_ALL=C sort; }

check_shell() {
  need_packages shellcheck
  local scripts
  mapfile -t scripts < <(shell_scripts)
  echo "== shellcheck ($(shellcheck --version | sed -n 's/^version: //p')): ${#scripts[@]} scripts"
  shellcheck -x "${scripts[@]}" || failed+=(shellcheck)
}

check_format() {
  need_packages clang-format
  local sources
  mapfile -t sources < <(c_sources)
  echo "== clang-format --dry-run -Werror ($(clang-format --version | grep -o 'version [0-9.]*')): ${#sources[@]} files"
  clang-format --dry-run -Werror "${sources[@]}" || failed+=(clang-format)
}

# clang-tidy reads each compiler command from a configured build tree's
# compile_commands.json; nothing is built.  clang is the compiler there so
# that the fuzzer's target is configured too.
check_tidy() {
  need_packages clang clang-tidy cmake libgtest-dev python3
  echo "== clang-tidy ($(clang-tidy --version | grep -o 'version [0-9.]*')), commands from $build"
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVE_TESTS=ON \
    -DTOLVE_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  local sources
  mapfile -t sources < <(python3 -c '
import json, sys
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))
' "$build/compile_commands.json")
  echo "   ${#sources[@]} sources"
  local log=$build/clang-tidy.log status=0
  printf '%s\n' "${sources[@]}" |
    xargs -d '\n' -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    grep -E '(warning|error): ' "$log" | LC_ALL=C sort -u || cat "$log"
    failed+=(clang-tidy)
  fi
}

main() {
  local stages=("$@")
  [ ${#stages[@]} -gt 0 ] || stages=(shell format tidy)
  local s
  for s in "${stages[@]}"; do
    case $s in
      shell) check_shell ;;
      format) check_format ;;
      tidy) check_tidy ;;
      *)
        echo "lint.sh: no check '$s' (shell, format, tidy)" >&2
        exit 2
        ;;
    esac
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "lint.sh: FAIL: ${failed[*]}" >&2
    exit 1
  fi
  echo "lint.sh: ${stages[*]} clean"
}

main "$@"
