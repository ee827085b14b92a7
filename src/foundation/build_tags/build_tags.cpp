#include "foundation/build_tags/build_tags.hpp"

namespace lumora::foundation::build_tags {

const BuildTags& Current() {
  static constexpr BuildTags kThisBuild{.RemoteDesktop = true, .Systray = true, .Service = true};
  return kThisBuild;
}

}  // namespace lumora::foundation::build_tags
