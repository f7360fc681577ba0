#pragma once
// The result of a sign-on, from which every later host connection starts: the
// host, the user profile as given, the password and password level, and the
// TLS settings. It holds no seed, port or connection.

#include "ZEZUZ/src/connection/tls.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace zezuz::connection {

struct SignOnState {
    std::string user_profile;     // exactly as the caller gave it
    base::SecureString password;  // wiped when the last context copy goes
    std::uint8_t password_level = 0;
};

struct SignedOnContext {
    std::shared_ptr<const std::string> host;
    std::shared_ptr<const SignOnState> signon;
    TlsConfigPtr tls;
};

namespace context {
SignedOnContext new_shared_target(std::string host, std::shared_ptr<const SignOnState> signon, TlsConfigPtr tls);
}  // namespace context

}  // namespace zezuz::connection

namespace zezuz {
using connection::SignedOnContext;
}
