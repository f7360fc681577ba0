#pragma once
// The debugger's credentials: the user profile in the form the hub takes it
// and the connection context that holds the password. Only checks and
// copies: the password is read in place and never copied.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <string>

namespace zoredidaruv::debugger::dap::native {

struct DebuggerCredentials {
    // 1 to 10 ASCII letters and digits, upper-cased.
    std::string user_profile;
    // Host, password and TLS settings.
    zezuz::SignedOnContext connection;
};

inline constexpr std::size_t kMaxPasswordBytes = 4096;

// Unsupported "debugger probe supports alphanumeric profiles of 1 to 10
// characters" for any other profile (checked first); InvalidInput "empty or
// oversized debugger password" for a password over 4,096 bytes or one that
// is empty once NUL, space and ideographic space are trimmed from its end.
Result<DebuggerCredentials> debugger_credentials(const zezuz::SignedOnContext& connection);

}  // namespace zoredidaruv::debugger::dap::native
