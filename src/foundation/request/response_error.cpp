#include "foundation/request/response_error.hpp"

#include <fmt/format.h>

namespace lumora::foundation::request {
namespace {

class ResponseCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lumora.response"; }
  std::string message(int status) const override { return fmt::format("HTTP status {}", status); }
};

}  // namespace

const std::error_category& ResponseCategory() {
  static const ResponseCategoryImpl category;
  return category;
}

lumora::Error ResponseError::ToError() const {
  lumora::Error e(body, std::error_code(StatusCode, ResponseCategory()));
  return std::move(e).WithCode(Code);
}

std::optional<ResponseError> AsResponseError(const lumora::Error& e) {
  const std::error_code ec = e.sys();
  if (ec.category() != ResponseCategory()) return std::nullopt;
  return ResponseError{ec.value(), e.code(), e.message()};
}

}  // namespace lumora::foundation::request
