#include "desktop/drm_library/drm_library.hpp"

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/test_support/test_support.hpp"

namespace lumora::desktop::drm_library {
namespace {

using testing::test_support::TempDir;
using testing::test_support::WriteFile;

// Whether the library at `path` is still loaded in this process.
bool StillLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(ProbeRuntimeLibrary, AcceptsOnlyACompleteLibraryOfTheAcceptedAbi) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  WriteFile(dir.path() / "not-a-library.so", "just text\n");
  struct Case {
    std::string name;
    std::string path;
    std::string error_prefix;  // empty: accepted
    std::string error_part;    // also in the error text
  };
  const Case cases[] = {
      {"accepted ABI", LUMORA_DRM_STAND_IN, "", ""},
      {"older ABI", LUMORA_DRM_STAND_IN_OLD_ABI, "unsupported libdrmtap ABI 0.5.3; expected 0.5.4", ""},
      {"missing function", LUMORA_DRM_STAND_IN_INCOMPLETE,
       "missing libdrmtap symbol drmtap_cursor_release: ", "undefined symbol: drmtap_cursor_release"},
      {"no file", dir.File("libdrmtap.so.0.5.4"), "load libdrmtap: ", "libdrmtap.so.0.5.4"},
      {"not a library", dir.File("not-a-library.so"), "load libdrmtap: ", "not-a-library.so"},
      {"empty path", "", "libdrmtap path is empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = ProbeRuntimeLibrary(c.path);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error_prefix)) << st.error().message();
      if (c.error_prefix.back() != ' ') {
        EXPECT_EQ(st.error().message(), c.error_prefix);
      }
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << st.error().message();
    }
    // Whatever the outcome, nothing of the library stays loaded.
    if (!c.path.empty()) {
      EXPECT_FALSE(StillLoaded(c.path));
    }
  }
}

}  // namespace
}  // namespace lumora::desktop::drm_library
