#pragma once
// The signed-on context a database session is opened with in tests: the
// database server signs the user on itself, at the given password level.

#include "ZEZUZ/src/connection/context.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace devoro::sql::testing {

inline zezuz::SignedOnContext signed_on(std::uint8_t level = 2, std::string_view password = "Secret1",
                                        std::string user = "TESTUSER", std::string host = "localhost") {
    auto state = std::make_shared<zezuz::connection::SignOnState>();
    state->user_profile = std::move(user);
    state->password = base::SecureString(password);
    state->password_level = level;
    return zezuz::SignedOnContext{std::make_shared<const std::string>(std::move(host)), state, nullptr};
}

}  // namespace devoro::sql::testing
