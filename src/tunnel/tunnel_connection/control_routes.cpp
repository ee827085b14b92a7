#include "tunnel/tunnel_connection/control_routes.hpp"

#include <algorithm>

namespace lumora::tunnel::tunnel_connection {

void ControlRoutes::Add(std::string_view type, ControlHandler& handler) {
  auto it = byType_.find(type);
  // A new type starts with the handlers of every message registered so far,
  // which keeps registration order across both kinds.
  if (it == byType_.end()) it = byType_.emplace(std::string(type), all_).first;
  Handlers& list = it->second;
  if (std::find(list.begin(), list.end(), &handler) == list.end()) list.push_back(&handler);
}

void ControlRoutes::AddAll(ControlHandler& handler) {
  if (std::find(all_.begin(), all_.end(), &handler) != all_.end()) return;
  all_.push_back(&handler);
  for (auto& [type, list] : byType_) {
    if (std::find(list.begin(), list.end(), &handler) == list.end()) list.push_back(&handler);
  }
}

const ControlRoutes::Handlers& ControlRoutes::For(std::string_view type) const {
  const auto it = byType_.find(type);
  return it == byType_.end() ? all_ : it->second;
}

}  // namespace lumora::tunnel::tunnel_connection
