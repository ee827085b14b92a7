#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/base/error.hpp"

namespace lumora::foundation::request {

inline constexpr std::string_view kErrApiRedirect = "ERR_API_REDIRECT";
inline constexpr std::string_view kApiRedirectRefused = "API redirect refused";
inline constexpr std::string_view kErrUnauthorized = "ERR_UNAUTHORIZED";

// A reply of the cloud service with a status outside 200-299.
//
// Carried in a lumora::Error as: message = body, code = Code, and an
// std::error_code of ResponseCategory() whose value is StatusCode. Wrapping
// the Error (Error::Wrap) keeps the code and the status, so a wrapped error is
// still recognised; its body is then the wrapped text.
struct ResponseError {
  int StatusCode = 0;
  std::string Code;  // the reply's JSON "code" member, or "ERR_API_REDIRECT"
  std::string body;  // the whole reply body, or "API redirect refused"

  // The message: the body text alone.
  const std::string& Error() const { return body; }

  // This error as a lumora::Error.
  lumora::Error ToError() const;
};

// The category of the status codes carried by ResponseError values.
const std::error_category& ResponseCategory();

// The ResponseError that `e` carries, if any.
std::optional<ResponseError> AsResponseError(const lumora::Error& e);

}  // namespace lumora::foundation::request
