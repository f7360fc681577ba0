#include "desktop/src/sdk/secrets.hpp"

#include "base/json/writer.hpp"

namespace quovanta::sdk::secrets {

namespace {

// The seal's authenticated purpose: what it is and whose it is, the
// application by its id and its package folder, so that a package in
// another folder that declares the same id cannot open it.
std::string purpose(std::string_view application_id, const std::filesystem::path& package_root) {
    return "Quovanta application secret\n" + std::string(application_id) + "\n" + package_root.string();
}

constexpr std::string_view kWindowsRefusal =
    "secret was protected by Windows data protection, which cannot be opened on this system; protect it again here";

}  // namespace

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 160) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::string, std::string> protect_secret(const platform::secrets::Sealer& sealer,
                                                       std::string_view application_id,
                                                       const std::filesystem::path& package_root, std::string_view secret) {
    auto sealed = sealer.seal(secret, purpose(application_id, package_root));
    if (!sealed) return std::unexpected("could not protect secret: " + sealed.error()->display());
    return std::move(*sealed);
}

std::expected<std::string, std::string> reveal_secret(const platform::secrets::Sealer& sealer,
                                                      std::string_view application_id,
                                                      const std::filesystem::path& package_root,
                                                      std::string_view protected_value) {
    const bool mount = application_id == kMountApplication;
    if (platform::secrets::is_sealed(protected_value)) {
        auto opened = sealer.open(protected_value, purpose(application_id, package_root));
        if (!opened) return std::unexpected("could not reveal secret: " + opened.error()->display());
        if (!base::json::is_valid_utf8(opened->view()))
            return std::unexpected(std::string("could not reveal secret: the secret is not valid UTF-8"));
        return std::string(opened->view());
    }
    if (protected_value.starts_with("dpapi:v2:")) return std::unexpected(std::string(kWindowsRefusal));
    if (protected_value.starts_with("dpapi:")) {
        if (!mount) return std::unexpected(std::string("legacy unscoped secrets are only available to the Mount migration"));
        return std::unexpected(std::string(kWindowsRefusal));
    }
    if (!mount) return std::unexpected(std::string("unmarked legacy secrets are only available to the Mount migration"));
    return std::unexpected(std::string(kWindowsRefusal));
}

}  // namespace quovanta::sdk::secrets
