#include "update/updateauth/updateauth.hpp"

#include "update/selfupdate/install.hpp"

namespace lumora::update::updateauth {

Result<std::string> PublicKey() { return selfupdate::ParseUpdatePublicKey(updatePublicKeyPEM); }

}  // namespace lumora::update::updateauth
