#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"

namespace zoredidaruv::debugger::dap::native {

namespace {

bool is_ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether something is left of the password once NUL, space and U+3000
// (E3 80 80 in UTF-8) are taken from its end.
bool has_content(std::string_view password) {
    constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
    while (!password.empty()) {
        if (password.back() == '\0' || password.back() == ' ') password.remove_suffix(1);
        else if (password.ends_with(kIdeographicSpace)) password.remove_suffix(kIdeographicSpace.size());
        else return true;
    }
    return false;
}

}  // namespace

Result<DebuggerCredentials> debugger_credentials(const zezuz::SignedOnContext& connection) {
    const std::string_view profile = connection.signon ? std::string_view(connection.signon->user_profile) : "";
    bool profile_ok = !profile.empty() && profile.size() <= 10;
    for (char c : profile) profile_ok = profile_ok && is_ascii_alphanumeric(c);
    if (!profile_ok)
        return std::unexpected(
            unsupported_error("debugger probe supports alphanumeric profiles of 1 to 10 characters"));
    const std::string_view password = connection.signon->password.view();
    if (password.size() > kMaxPasswordBytes || !has_content(password))
        return std::unexpected(invalid_input_error("empty or oversized debugger password"));
    std::string upper(profile);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return DebuggerCredentials{.user_profile = std::move(upper), .connection = connection};
}

}  // namespace zoredidaruv::debugger::dap::native
