// plugin_path.h: the plug-in that ryx-capture loads unless told otherwise.
#ifndef RYX_CAPTURE_PLUGIN_PATH_H
#define RYX_CAPTURE_PLUGIN_PATH_H

#include <string>

namespace ryx_capture {

// The plug-in built with this tool when it runs from its build tree; once installed, the
// one installed with it, found from the tool's own place (bin/ beside the library folder),
// so that an installed tree works wherever its prefix is.
std::string default_plugin_path();

}  // namespace ryx_capture

#endif  // RYX_CAPTURE_PLUGIN_PATH_H
