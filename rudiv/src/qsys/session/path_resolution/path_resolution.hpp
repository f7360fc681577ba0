#pragma once
// Which QSYS object an absolute IFS path names, answered by the host procedure
// Qp0lCvtPathToQSYSObjName (service program QSYS/QP0LLIB2) through QZRUCLSP.

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rudiv::qsys::session::path_resolution {

// A host message reported in one of the two error codes of the call.
class PathResolutionError final : public base::Error {
public:
    PathResolutionError(std::string message_id, bool target_api)
        : message_id_(std::move(message_id)), target_api_(target_api) {}
    const std::string& message_id() const { return message_id_; }
    // True when the procedure reported it, false when QZRUCLSP itself did.
    bool target_api() const { return target_api_; }
    std::string display() const override { return "resolve IFS target failed: " + message_id_; }
    std::string debug() const override;

private:
    std::string message_id_;
    bool target_api_;
};

// True when the procedure itself reported CPFA0A7.
bool is_cpfa0a7(const zezuz::ZezuzError& error);
// The native QSYS path, absent when the path names no QSYS object.
zezuz::Result<std::optional<std::string>> resolve_qsys_object_name(std::span<const std::uint8_t> reply);
std::expected<std::string, std::string> parse_qsys0100_name(std::span<const std::uint8_t> receiver, std::size_t offset,
                                                            std::size_t width);
// Builds the request, calls QSYS/QZRUCLSP and reads the reply.
boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> convert_path_to_qsys_name(
    zezuz::remote_command::RemoteCommandChannel& channel, std::string path);

}  // namespace rudiv::qsys::session::path_resolution
