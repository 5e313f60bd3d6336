#!/usr/bin/env bash
# A dropped result of a call marked [[nodiscard]] fails the build: a small
# translation unit that drops one does not compile with the project's
# warning flags, and the same unit with the result cast to (void) does (so
# a failure is the drop's, not the unit's).
#
#   dropped_result_test.sh CXX CLANGXX SOURCE_DIR GENERATED_DIR FLAGS...
#
# CXX is the build's compiler, on a free function of platform/env.h. GCC
# (through 12 at least) says nothing about a dropped result of a virtual
# function, so the Env members are checked with CLANGXX, the compiler of
# the clang build (empty: that case is skipped, and says so).
set -euo pipefail
cxx="$1"
clangxx="$2"
src="$3"
gen="$4"
shift 4
flags=("$@" -Werror=unused-result)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# unit NAME CALL: a translation unit that makes CALL as a statement.
unit() {
  cat >"$work/$1.cc" <<UNIT
#include <string>
#include "platform/env.h"
void Caller(doz::File& file) {
  $2;
}
UNIT
}

# check COMPILER NAME CALL: CALL dropped fails, (void)CALL compiles.
check() {
  local compiler="$1" name="$2" call="$3"
  unit "$name-dropped" "$call"
  unit "$name-void" "(void)$call"
  local opts=(-std=c++20 -fsyntax-only -I"$src" -I"$gen" "${flags[@]}")
  if "$compiler" "${opts[@]}" "$work/$name-dropped.cc" >"$work/$name.out" 2>&1; then
    echo "FAIL $name: '$call' with its result dropped compiled with $compiler"
    failures=$((failures + 1))
  elif ! grep -Eq 'nodiscard|unused-result' "$work/$name.out"; then
    echo "FAIL $name: the dropped result did not fail for being dropped:"
    cat "$work/$name.out"
    failures=$((failures + 1))
  else
    echo "ok   $name: a dropped result fails ($compiler)"
  fi
  if ! "$compiler" "${opts[@]}" "$work/$name-void.cc" >"$work/$name-void.out" 2>&1; then
    echo "FAIL $name: '(void)$call' does not compile with $compiler:"
    cat "$work/$name-void.out"
    failures=$((failures + 1))
  fi
}

check "$cxx" write-file-atomic 'doz::WriteFileAtomic("/tmp/x", "data")'
if [[ -n "$clangxx" ]]; then
  check "$clangxx" env-unlink 'doz::env().Unlink("/tmp/x")'
  check "$clangxx" file-sync 'file.Sync()'
else
  echo "skip env-unlink, file-sync: no clang++ to check the Env members with"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
