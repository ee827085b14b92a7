#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/base/result.hpp"

namespace lumora::privileged::rpc {

// The name of the service object: every method is called as "Handler."
// followed by the operation ("Handler.Ping").
inline constexpr std::string_view kServiceName = "Handler";

inline constexpr std::string_view kErrEmptyOperationName = "privileged RPC operation name is empty";
inline constexpr std::string_view kErrInvalidOperationName = "invalid privileged RPC operation name \"{}\"";
inline constexpr std::string_view kErrEmptyOperation = "privileged RPC operation \"{}\" has no function";
inline constexpr std::string_view kErrDuplicateOperation =
    "privileged RPC operation \"{}\" is already registered";

// One operation: the call's argument value in, the reply value or the error
// out. Its error's text reaches the client unchanged. It runs on the
// server's pool of worker threads, so it may block; several may run at once.
using Operation = std::function<Result<nlohmann::json>(const nlohmann::json& params)>;

// The operations a server serves, by method name. Safe for concurrent use:
// operations may be registered while a server runs.
class Registry {
 public:
  // Registers `operation` under "Handler." + `name`. The name must be
  // non-empty and hold no "." (it is the operation, not the method); a name
  // registered before and an empty function are refused.
  Status Register(std::string_view name, Operation operation);

  // The operation of `method` ("Handler.Ping"), or nothing.
  std::optional<Operation> Find(std::string_view method) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Operation, std::less<>> operations_;  // guarded by mu_
};

}  // namespace lumora::privileged::rpc
