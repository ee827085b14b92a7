#include "privileged/rpc/registry.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace lumora::privileged::rpc {

Status Registry::Register(std::string_view name, Operation operation) {
  if (name.empty()) return Fail(std::string(kErrEmptyOperationName));
  if (name.find('.') != std::string_view::npos) {
    return Fail(fmt::format(fmt::runtime(kErrInvalidOperationName), name));
  }
  if (!operation) return Fail(fmt::format(fmt::runtime(kErrEmptyOperation), name));
  std::string method = fmt::format("{}.{}", kServiceName, name);
  std::unique_lock lock(mu_);
  if (operations_.contains(method)) return Fail(fmt::format(fmt::runtime(kErrDuplicateOperation), name));
  operations_.emplace(std::move(method), std::move(operation));
  return Ok();
}

std::optional<Operation> Registry::Find(std::string_view method) const {
  std::shared_lock lock(mu_);
  const auto it = operations_.find(method);
  if (it == operations_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumora::privileged::rpc
