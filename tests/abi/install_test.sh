#!/bin/sh
# The installed tree as a user of the library meets it: everything installed under a fresh
# prefix, a C program built from the public header with only what `pkg-config ryx-reader`
# gives, run with no library path, and the tree removed again by the uninstall target.
# Usage: install_test.sh [--cross SYSROOT EMULATOR CPU] BUILD_DIR CC [FLAGS...]
# (installed_tree.sh describes --cross).
set -eu
. "$(dirname "$0")/installed_tree.sh"

cat >"$work/user.c" <<'PROGRAM'
#include <ryx-reader.h>
#include <stdio.h>

#if !RYX_READER_CHECK_VERSION(RYX_READER_VERSION_MAJOR, RYX_READER_VERSION_MINOR, 0) || \
    RYX_READER_CHECK_VERSION(RYX_READER_VERSION_MAJOR + 1, 0, 0)
#error "RYX_READER_CHECK_VERSION does not order versions"
#endif

int main(void) {
  gsize offset = 0, size = 0;
  g_autoptr(GError) error = NULL;
  /* An SPS without a PPS: the library answers with its own error. */
  static const guint8 header[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88};
  guint8 *record =
      util_ryx2av_codec_data_parse(header, sizeof header, TRUE, &offset, &size, &error);
  if (record != NULL || error == NULL) {
    return 1;
  }
  printf("%s %s\n", RYX_READER_VERSION_STRING, error->message);
  return 0;
}
PROGRAM
build_program "$work/user.c" "$work/user" "$@"
# The libraries the plug-in itself needs (the option parser, the framework) are found by
# its run path.
out=$($run "$work/user")
version=$(pkg-config --modversion ryx-reader)
[ "$out" = "$version missing PPS" ] || { echo "unexpected output: $out" >&2; exit 1; }
echo "installed tree usable through pkg-config: $out"

# Run paths must name the installed tree, never the build tree: a library that still
# found its neighbours in the build tree would pass the run above and break once the build
# tree is gone.
for lib in $(find "$prefix" -name 'lib*.so.*.*'); do
  if readelf -d "$lib" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    echo "$lib: run path into the build tree: $(readelf -d "$lib" | grep -E 'R(UN)?PATH')" >&2
    exit 1
  fi
done

cmake --build "$build" --target uninstall >"$work/uninstall.log" ||
  { cat "$work/uninstall.log"; exit 1; }
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || { printf 'uninstall left:\n%s\n' "$left" >&2; exit 1; }
[ ! -e "$prefix/include/ryx-reader" ] || { echo "uninstall left include/ryx-reader" >&2; exit 1; }
echo "uninstall removed every installed file"
