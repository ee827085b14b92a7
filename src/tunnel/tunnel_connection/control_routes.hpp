#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The routing table of a tunnel's "control" messages: from a message type
// to the handlers that act on it.
namespace lumora::tunnel::tunnel_connection {

class ControlHandler;

// Handlers register, in the tunnel's fixed handler order, either the types
// they act on or, by default, every message. The handlers of a type are
// those registered for it or for every message, in registration order; a
// type nobody registered reaches only the handlers of every message.
//
// Filled while the tunnel is made and read-only afterwards, so lookups need
// no lock. Holds the handlers without owning them: the tunnel keeps them.
class ControlRoutes {
 public:
  using Handlers = std::vector<ControlHandler*>;

  // `handler` acts on messages of `type`; a second registration of the
  // same pair adds nothing.
  void Add(std::string_view type, ControlHandler& handler);
  // `handler` is offered every message, whatever its type.
  void AddAll(ControlHandler& handler);

  // The handlers of a message of `type`, in registration order.
  const Handlers& For(std::string_view type) const;

 private:
  // The handlers of every message.
  Handlers all_;
  // By registered type: its handlers merged with those of every message.
  std::map<std::string, Handlers, std::less<>> byType_;
};

}  // namespace lumora::tunnel::tunnel_connection
