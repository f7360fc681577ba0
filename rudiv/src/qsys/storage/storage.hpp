#pragma once
// The host's storage figures (QWCRSSTS, SSTS0200): the drive's size and free
// space, and the health check of a command/file session pair.

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace rudiv::qsys::storage {

struct SystemStorage {
    std::uint32_t system_asp_capacity = 0;      // millions of bytes
    std::uint32_t system_asp_usage = 0;         // ten-thousandths of a percent, at most 1,000,000
    std::uint32_t total_auxiliary_storage = 0;  // millions of bytes
    friend bool operator==(const SystemStorage&, const SystemStorage&) = default;
};

std::expected<SystemStorage, std::string> parse_system_status(std::span<const std::uint8_t> reply);
boost::asio::awaitable<zezuz::Result<SystemStorage>> retrieve_system_storage(
    zezuz::remote_command::RemoteCommandChannel& channel);

}  // namespace rudiv::qsys::storage
