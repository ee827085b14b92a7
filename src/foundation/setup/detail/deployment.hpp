#pragma once

#include <string_view>

// Values fixed when the program is built (see cmake/Deployment.cmake).
namespace lumora::foundation::setup::detail {

extern const std::string_view kRestfulApiUrl;
extern const std::string_view kMqttBrokerName;
extern const std::string_view kSignalServerUrl;
extern const std::string_view kStunServerUrl;
extern const std::string_view kTurnServerUrl;
extern const std::string_view kAppSecret;

}  // namespace lumora::foundation::setup::detail
