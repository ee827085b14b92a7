#pragma once

#include <string>
#include <string_view>

#include "foundation/setup/setup.hpp"

namespace lumora::entry::dispatch {

// The privileged RPC port of a runtime process: ZK_LUMORA_PRIVILEGED_RPC_PORT
// (trimmed) when non-blank; else, when the setup record names a data path,
// RPC_PORT of ".preferences.env" there when above 0; else the setup record's
// RPC_PORT (trimmed), or "42588" when that is blank.
std::string configuredRPCPort(const foundation::setup::Setup& setup);
// The same for the process's setup record; before Prepare, the variable or
// "42588".
std::string configuredRPCPort();

}  // namespace lumora::entry::dispatch
