#pragma once

#include <string>
#include <string_view>

#include "foundation/base/result.hpp"
#include "foundation/parser/parser.hpp"

namespace lumora::foundation::features {

// The feature-flags file's name.
inline constexpr std::string_view kFeaturesFileName = ".features.env";

// Switches of optional device functions, kept in the feature-flags file.
class Features {
 public:
  // Loads the file; a failure is logged and the record keeps its defaults.
  explicit Features(std::string fileName);

  Status Load();
  Status Save() const;

  const std::string& FileName() const { return fileName_; }

  parser::Fields Fields();

  bool DhcpServer = false;
  bool NtpServer = false;
  bool Apn = false;
  bool DiscoverDevices = false;

 private:
  std::string fileName_;
};

}  // namespace lumora::foundation::features
