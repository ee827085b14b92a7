#include "tunnel/tunnel_connection/envelope.hpp"

#include <nlohmann/json.hpp>

namespace lumora::tunnel::tunnel_connection {

std::string DataJSON(const Data& d) {
  return nlohmann::json(d).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumora::tunnel::tunnel_connection
