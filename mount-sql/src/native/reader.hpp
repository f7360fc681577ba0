#pragma once
// The reader task of a native SQL channel: after the greeting it is the only
// reader of the pipe. It hands each reply to the request waiting for its
// sequence number, follows the mount's run events for the current run and
// keeps the mount's last word on the connection; on the first message it
// cannot attribute (another identity, a reply nobody waits for, a run event
// of another run, a request for parameters, bytes that are no JSON) it tears
// the channel down and ends.

#include "base/async/core.hpp"
#include "base/async/task.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/native/channel.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mount_sql::native::reader {

// The read side of the pipe with the bytes already read past the greeting.
struct ReadSide {
    explicit ReadSide(channel::Socket s) : socket(std::move(s)) {}
    ReadSide(const ReadSide&) = delete;
    ReadSide& operator=(const ReadSide&) = delete;

    channel::Socket socket;
    framing::BufferedReader<channel::Socket> frames{socket};
};

// Who the mount's messages must say they come from.
struct Identity {
    std::string zizirUr;
    std::string instanceId;
    boost::json::value ownerId;
};

base::async::Awaitable<void> run(std::unique_ptr<ReadSide> side, std::weak_ptr<channel::ChannelShared> shared,
                                 Identity identity, std::size_t frame_limit);

base::async::JoinHandle<void> spawn(const base::async::Executor& executor, std::unique_ptr<ReadSide> side,
                                    std::weak_ptr<channel::ChannelShared> shared, Identity identity,
                                    std::size_t frame_limit);

// The integer a number was written as (within the signed 64-bit range);
// none for a fraction, an exponent or anything that is no number.
std::optional<std::int64_t> written_integer(const boost::json::value* value);

// Whether `message` carries the identity: version the integer 1, the mount's
// zizirUr and instanceId, and the greeting's ownerId.
bool from_mount(const boost::json::value& message, const Identity& identity);

}  // namespace mount_sql::native::reader
