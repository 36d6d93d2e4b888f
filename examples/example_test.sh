#!/bin/sh
# An example as a device engineer builds it: against a fresh install of the tree, with
# nothing but `pkg-config ryx-reader`, warnings as errors, run with no library path; the
# last line it prints must be EXPECTED.
# Usage: example_test.sh [--cross SYSROOT EMULATOR CPU] BUILD_DIR CC EXAMPLE EXPECTED
#        [FLAGS...] -- [ARGS...]
# (tests/abi/installed_tree.sh describes --cross).
set -eu
. "$(dirname "$0")/../tests/abi/installed_tree.sh"
example=$1
expected=$2
shift 2
flags=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  flags="$flags $1"
  shift
done
[ $# -gt 0 ] && shift

# shellcheck disable=SC2086
build_program "$example" "$work/example" -Wall -Wextra -Werror $flags
# shellcheck disable=SC2086
out=$($run "$work/example" "$@")
printf '%s\n' "$out"
last=$(printf '%s\n' "$out" | tail -n 1)
[ "$last" = "$expected" ] || { echo "expected as the last line: $expected" >&2; exit 1; }
