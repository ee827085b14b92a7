#include "foundation/features/features.hpp"

#include <utility>

#include "foundation/logger/logger.hpp"

namespace lumora::foundation::features {
namespace {

constexpr std::string_view kDhcpServer = "DHCP_SERVER";
constexpr std::string_view kNtpServer = "NTP_SERVER";
constexpr std::string_view kApn = "APN";
constexpr std::string_view kDiscoverDevices = "DISCOVER_DEVICES";
constexpr std::string_view kOff = "false";

}  // namespace

Features::Features(std::string fileName) : fileName_(std::move(fileName)) {
  if (auto loaded = Load(); !loaded) {
    logger::Info("error loading features file");
    logger::Error(loaded.error());
  }
}

parser::Fields Features::Fields() {
  return {
      {kDhcpServer, kOff, "", &DhcpServer},
      {kNtpServer, kOff, "", &NtpServer},
      {kApn, kOff, "", &Apn},
      {kDiscoverDevices, kOff, "", &DiscoverDevices},
  };
}

Status Features::Load() { return parser::ParseEnv(Fields(), fileName_); }

Status Features::Save() const {
  // SaveEnv only reads through the bound pointers.
  return parser::SaveEnv(const_cast<Features*>(this)->Fields(), fileName_);
}

}  // namespace lumora::foundation::features
