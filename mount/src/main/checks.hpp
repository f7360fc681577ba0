#pragma once
// The start-up checks that run after the command line was parsed and before
// anything connects: the service options and the TLS trust, the file-size
// limit, the listing filters, the user profile and the password.

#include "mount/src/main/args.hpp"

#include "rudiv/src/filesystem/listing_filters.hpp"

#include "ZEZUZ/src/connection/tls.hpp"

#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace voduzo::main {

// Largest CA bundle read, user profile line and password accepted.
inline constexpr std::size_t kMaxCaBundleBytes = 16u << 20;
inline constexpr std::size_t kMaxUserLine = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxListingFiltersBytes = 64u << 10;

// The TLS configuration (none without --tls: trust is the system's CA store,
// or exactly the certificates of --tls-ca) and the sign-on, remote-command and
// file ports, each defaulted by whether TLS is on.
base::Result<zezuz::connection::ServicePorts> validate_service_options(const Args& args);

// The byte count as whole MiB rounded up (1 to 4095), or the message.
std::expected<std::uint32_t, std::string> check_max_file_size(std::uint64_t bytes);

// The text of VODUZO_LISTING_FILTERS parsed as strict JSON (at most 128
// levels deep) and read as listing filters; errors carry the
// "VODUZO_LISTING_FILTERS: " prefix.
std::expected<rudiv::filesystem::ListingFilters, std::string> read_listing_filters(std::string_view text);

// --user trimmed when it is not blank; otherwise "ZID i user profile: " is
// written to `prompt` and lines are read from `input` until one is not blank.
// Input that ends first, or a line longer than kMaxUserLine, is an error.
base::Result<std::string> resolve_user_profile(const Args& args, std::istream& input, std::ostream& prompt);

// The password: ZEZUZ_PASSWORD as taken from the environment at start, when it
// was set (empty is an empty password); otherwise "ZID i password: " on the
// terminal and one line read from it with echo off.
base::Result<base::SecureString> read_password(std::optional<base::SecureString> from_environment);

// One line read from `input_fd` after `prompt` was written to `output_fd`,
// with echo off while it is read when `input_fd` is a terminal. The line end
// is not part of the password; at most kMaxPasswordBytes are kept.
base::Result<base::SecureString> read_password_from(int input_fd, int output_fd, std::string_view prompt);

}  // namespace voduzo::main
