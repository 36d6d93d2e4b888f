#!/bin/sh
# install_test.sh: ryx-capture as `cmake --install` puts it under a fresh prefix: the
# program and its manual page, the version naming the plug-in installed beside it, and a
# short capture through that plug-in, as a user runs the installed tool.
# Usage: install_test.sh [--cross SYSROOT EMULATOR CPU] BUILD_DIR CC
# (tests/abi/installed_tree.sh installs the tree and describes --cross).
set -eu
. "$(dirname "$0")/../../abi/installed_tree.sh"
fail() { echo "install_test: $*" >&2; exit 1; }

tool=$prefix/bin/ryx-capture
[ -x "$tool" ] || fail "no $tool"
page=$(find "$prefix" -path '*/man1/ryx-capture.1')
[ -n "$page" ] || fail "no manual page ryx-capture.1 under $prefix"
grep -q '^\.TH RYX-CAPTURE "1"' "$page" || fail "$page is no manual page"
# The page writes each - of an option as \-.
for option in output format overwrite 'list\-options' source verify version; do
  grep -qF -- "\\-\\-$option" "$page" || fail "$page does not describe --$option"
done

# The installed libraries come from their folder, as from a system's library path.
plugin=$(find "$prefix" -name libryx-reader.so.0)
libdir=$(dirname "$plugin")
# shellcheck disable=SC2086
version=$(LD_LIBRARY_PATH="$libdir" $run "$tool" --version)
echo "$version" | grep -qx "plug-in: $plugin" ||
  fail "the installed tool does not load the installed plug-in $plugin: $version"
# shellcheck disable=SC2086
LD_LIBRARY_PATH="$libdir" $run "$tool" -q --fast --frames 3 -o "$work/capture.mkv" \
  --options 'resolution=320x240' || fail "the installed tool does not capture"
[ -s "$work/capture.mkv" ] || fail "the installed tool wrote no file"
echo "installed ryx-capture and its manual page work: $(echo "$version" | head -1)"
