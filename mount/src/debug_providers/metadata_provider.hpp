#pragma once
// The facts a debug session needs about host objects (an object's
// description), read through the mount's own remote-command channel of the
// session's host connection rather than a connection of the session's own.
// A provider belongs to the channel it was created for: called with another
// channel it refuses before anything is sent.

#include "rudiv/src/qsys/object_description.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace voduzo::debug_providers {

using Channel = zezuz::remote_command::RemoteCommandChannel;

inline constexpr std::string_view kOtherChannel = "debugger metadata belongs to another command channel";

class DebugMetadataProvider {
public:
    explicit DebugMetadataProvider(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

    // Nothing when `channel` is the provider's own (the same object, not an
    // equal one); else the InvalidInput error.
    zezuz::Result<void> check_channel(const std::shared_ptr<Channel>& channel) const;

    // The object's description (QUSROBJD, OBJD0200) through `channel`; the
    // host's and the reply parser's errors pass through unchanged.
    boost::asio::awaitable<zezuz::Result<rudiv::qsys::ObjectDescription>> object_description(
        std::shared_ptr<Channel> channel, std::string library, std::string object, std::string object_type) const;

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace voduzo::debug_providers
