#include "access_control/web/local_access.hpp"

namespace lumora::access_control::web {

// The "/auth/" and "/access-control/" handlers by route path. Routes whose
// handler is not listed answer 501 behind their wrapper.
std::map<std::string, http::Handler, std::less<>> LocalAccess::Handlers() { return {}; }

}  // namespace lumora::access_control::web
