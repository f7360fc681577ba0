#pragma once
// Installed applications' secrets: a secret is sealed for the current user
// with the per-user sealer and bound to the calling application (its id is
// part of what the seal authenticates), so another application's value
// does not open. Nothing is stored here: the application keeps the sealed
// text where it likes. Values sealed on Windows by its data protection
// ("dpapi:v2:", "dpapi:" or unmarked Base64) cannot be opened on this
// system and are refused with a text that says so.

#include "platform/src/secrets/sealed.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quovanta::sdk::secrets {

// The one application that may present values sealed without a binding.
inline constexpr std::string_view kMountApplication = "dev.quovanta.mount";

// 1 to 160 ASCII letters, digits, dots, underscores, colons and hyphens.
bool valid_key(std::string_view key);

// Sealed for the application `application_id` in its package folder
// `package_root` (both are the seal's associated data): the same id in
// another folder does not open it.
std::expected<std::string, std::string> protect_secret(const platform::secrets::Sealer& sealer,
                                                       std::string_view application_id,
                                                       const std::filesystem::path& package_root, std::string_view secret);
std::expected<std::string, std::string> reveal_secret(const platform::secrets::Sealer& sealer,
                                                      std::string_view application_id,
                                                      const std::filesystem::path& package_root,
                                                      std::string_view protected_value);

}  // namespace quovanta::sdk::secrets
