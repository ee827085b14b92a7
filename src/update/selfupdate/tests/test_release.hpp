// What the tests that make their own releases share: the cloud's API root
// they serve them under, and the zip archives of their files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::update::selfupdate::test_release {

// The path of the update API under the test cloud's address.
inline constexpr std::string_view kRoot = "/v48817/63";

struct ZipEntry {
  std::string name;  // a trailing "/" makes a directory entry
  std::string data;
  unsigned mode = 0644;
};

// A zip archive of the entries, in order, as bytes.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  lumora::testing::test_support::TempDir dir("lumora-zip-");
  const std::string file = dir.File("a.zip");
  int err = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {};
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.name.ends_with('/')) {
      zip_source_t* src = zip_source_buffer(archive, nullptr, 0, 0);
      index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    unsigned type = e.name.ends_with('/') ? S_IFDIR : S_IFREG;
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((type | e.mode) << 16));
  }
  EXPECT_EQ(zip_close(archive), 0);
  return lumora::testing::test_support::ReadFile(file);
}

// The permission bits of the file `p` names (links followed).
inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace lumora::update::selfupdate::test_release
