#include "desktop/drm_library/drm_library.hpp"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace lumora::desktop::drm_library {
namespace {

// The library's functions in the order of the program's function table:
// all of them must be there for the library to be usable.
constexpr std::array<const char*, 13> kFunctions = {
    "drmtap_version",       "drmtap_open",           "drmtap_close",      "drmtap_list_devices",
    "drmtap_list_displays", "drmtap_render_node",    "drmtap_grab_desc",  "drmtap_frame_release",
    "drmtap_open_render",   "drmtap_convert_dmabuf", "drmtap_get_cursor", "drmtap_cursor_release",
    "drmtap_error",
};

using VersionFn = int (*)();

// The loader's pending failure text, or "unknown error" when it has none.
std::string LoaderText() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// One handle of dlopen, closed once.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  ~LoadedLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  void* get() const { return handle_; }

 private:
  void* handle_;
};

}  // namespace

Status ProbeRuntimeLibrary(const std::filesystem::path& path) {
  if (path.empty()) return Fail("libdrmtap path is empty");
  // The loader's failure text belongs to the calling thread; everything
  // from the load to reading that text happens here.
  (void)::dlerror();
  LoadedLibrary library(::dlopen(path.c_str(), RTLD_NOW));
  if (library.get() == nullptr) return Fail("load libdrmtap: " + LoaderText());
  std::array<void*, kFunctions.size()> table{};
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    (void)::dlerror();
    table[i] = ::dlsym(library.get(), kFunctions[i]);
    const char* failure = ::dlerror();
    if (failure != nullptr || table[i] == nullptr) {
      return Fail(fmt::format("missing libdrmtap symbol {}: {}", kFunctions[i],
                              failure != nullptr ? failure : "unknown error"));
    }
  }
  const int abi = reinterpret_cast<VersionFn>(table[0])();
  if (abi != drmtapVersion) {
    return Fail(fmt::format("unsupported libdrmtap ABI {}.{}.{}; expected 0.5.4", (abi >> 16) & 0xff,
                            (abi >> 8) & 0xff, abi & 0xff));
  }
  return Ok();
}

}  // namespace lumora::desktop::drm_library
