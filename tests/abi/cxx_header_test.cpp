// The public header compiles on its own in C++ and gives its functions C linkage.
#include <ryx-reader.h>

#include <type_traits>

static_assert(
    std::is_same_v<decltype(&util_ryx2av_codec_data_parse),
                   guint8 *(*)(const guint8 *, gsize, gboolean, gsize *, gsize *, GError **)>);
extern "C" void abi_cxx_header_links_in_c(void) {}
