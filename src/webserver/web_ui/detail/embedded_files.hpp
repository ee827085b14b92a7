#pragma once

#include <span>

#include "webserver/web_ui/file_tree.hpp"

namespace lumora::webserver::web_ui::detail {

// The files of the web interface, generated at build time from the built
// front-end, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace lumora::webserver::web_ui::detail
