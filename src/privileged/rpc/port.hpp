#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/result.hpp"

namespace lumora::foundation::setup {
class Setup;
}

// The port of the privileged RPC: its default, its parsing and the choice a
// runtime process makes at start.
namespace lumora::privileged::rpc {

inline constexpr std::string_view kDefaultPort = "42588";
// The one address the server binds and the client connects to.
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kEnvPort = "ZK_LUMORA_PRIVILEGED_RPC_PORT";

inline constexpr std::string_view kErrInvalidPort = "invalid privileged RPC port \"{}\"";

// The port text trimmed, as a number: decimal digits only, 0 to 65535. An
// empty text means "42588".
Result<std::uint16_t> ParsePort(std::string_view port);

// A TCP port that is free on 127.0.0.1 at this moment, as decimal text.
Result<std::string> AvailableLoopbackPort();

// The port a runtime process uses: ZK_LUMORA_PRIVILEGED_RPC_PORT when it is
// non-empty after trimming; else, when the setup record's data path is
// non-empty after trimming, the RPC_PORT of ".preferences.env" in it when
// above 0; else the setup record's RpcPort, trimmed, or "42588" when that is
// empty.
std::string ConfiguredPort(const foundation::setup::Setup& setup);

}  // namespace lumora::privileged::rpc
