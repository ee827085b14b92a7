#pragma once

#include <fmt/format.h>

#include <utility>

#include "foundation/logger/logger.hpp"

// The module's debug lines, scope "mediadevices".
namespace lumora::mediadevices::detail {

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!foundation::logger::DebugEnabled()) return;
  foundation::logger::Debug("mediadevices:", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace lumora::mediadevices::detail
