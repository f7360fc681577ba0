#pragma once
// Starting one file-service session under a time limit the caller sets. A
// start that runs out of time is a result of its own kind, apart from the
// errors, so that each caller words it as it needs.

#include "rudiv/src/ifs/session.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

namespace rudiv::service {

// The caller's time limit passed before the start finished.
struct StartTimedOut {
    friend bool operator==(StartTimedOut, StartTimedOut) = default;
};

// The started session or its error; unexpected: the limit passed first (the
// half-opened connection is dropped).
template <class Session>
using TimedStart = std::expected<zezuz::Result<Session>, StartTimedOut>;

boost::asio::awaitable<TimedStart<ifs::FileServiceSession>> start_file_service(const zezuz::SignedOnContext& context,
                                                                               std::uint16_t file_port,
                                                                               base::async::Clock& clock,
                                                                               base::async::Duration limit);

}  // namespace rudiv::service
