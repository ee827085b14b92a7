// The one request of a recovery session, {requestId, newPassword}, as it
// arrives on its channel.
//
// Properties: no crash, no exception; the password hook runs only for a
// request with a non-blank id and gets the password as sent; every answer
// encodes to a JSON object with the code and the truth of `ok`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/local_admin_recovery/local_admin_recovery.hpp"
#include "common/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lar = lumora::app::local_admin_recovery;
  std::optional<std::string> given;
  // Passwords of an odd length are refused.
  const lar::ResetHook reset = [&given](const std::string& password) -> lumora::Status {
    given = password;
    if (password.size() % 2 == 1) return lumora::Fail(std::string("refused"));
    return lumora::Ok();
  };
  const lar::Response r = lar::processLocalAdminRecoveryRequest(lumora::fuzz::AsText(data, size), reset);
  if (given) {
    LUMORA_FUZZ_CHECK(!r.requestId.empty());
    LUMORA_FUZZ_CHECK(r.ok == (given->size() % 2 == 0));
    LUMORA_FUZZ_CHECK(r.code == (r.ok ? lar::kCodeOk : lar::kCodePasswordPolicy));
  } else {
    LUMORA_FUZZ_CHECK(!r.ok && r.code == lar::kCodeInvalidRequest && r.requestId.empty());
  }
  const nlohmann::json encoded = nlohmann::json::parse(lar::EncodeResponse(r), nullptr, false);
  LUMORA_FUZZ_CHECK(encoded.is_object());
  LUMORA_FUZZ_CHECK(encoded.value("code", "") == r.code && encoded.value("ok", !r.ok) == r.ok);
  return 0;
}
