#include "app/update_notice/update_notice.hpp"

#include <nlohmann/json.hpp>

#include "app/wire_text/wire_text.hpp"
#include "foundation/logger/logger.hpp"
#include "foundation/text/text.hpp"
#include "update/rollback/rollback.hpp"

namespace lumora::app::update_notice {

void notifyUpdateIntegrityViolation(std::string_view channel, std::string_view version, const Status& error,
                                    const BroadcastFn& broadcast) {
  if (!update::rollback::isUpdateIntegrityViolation(error)) return;
  const std::string trimmedVersion(foundation::text::TrimSpace(version));
  foundation::logger::Errorf("SECURITY_EVENT update_integrity_violation channel={} version={} error={}",
                             channel, trimmedVersion, update::rollback::updateIntegrityClientError);
  foundation::logger::Debugf("Update integrity violation detail: {}",
                             wire_text::compactErrorString(error.error().message()));
  if (!broadcast) return;
  const nlohmann::json message = {
      {"type", kIntegrityViolationType}, {"channel", channel}, {"version", trimmedVersion}};
  broadcast(kSecurityEventCommand, message, update::rollback::updateIntegrityClientError);
}

}  // namespace lumora::app::update_notice
