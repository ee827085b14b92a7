#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "foundation/logger/logger.hpp"

// The module's leveled logger, scope "mediadevices". Warnings go out as info
// lines marked "warning".
namespace lumora::mediadevices::track::detail {

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!foundation::logger::DebugEnabled()) return;
  foundation::logger::Debug("mediadevices:", fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  foundation::logger::Info("mediadevices: warning:", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace lumora::mediadevices::track::detail
