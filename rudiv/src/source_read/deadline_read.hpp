#pragma once
// A read of one source member over a file-service connection of its own,
// opened for this read and closed after it, for the debugger's source views.
// Connecting, reading and shutting down each have a deadline on an injected
// clock, and the read can be cancelled while it connects or reads. Every
// outcome, failures included, comes back as a DeadlineSourceRead.

#include "rudiv/src/filesystem/session_handle.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/source_read/source_read.hpp"

#include "base/async/clock.hpp"
#include "base/async/watch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rudiv::source_read {

struct SourceReadRequest {
    std::string path;  // the member's path on the file server
    std::uint64_t record_length = 0;
    std::uint64_t byte_limit = 0;
};

struct SourceReadDeadlines {
    base::async::Duration connect = std::chrono::seconds(15);
    base::async::Duration read = std::chrono::seconds(15);
    base::async::Duration shutdown = std::chrono::seconds(5);
};

struct DeadlineSourceRead {
    zezuz::Result<ifs::SourceDocument> result;
    // Absent when no connection was opened.
    std::optional<zezuz::Result<void>> shutdown;
    std::shared_ptr<const SourceReadRequest> request;
    // How far the connection got: 0 not tried, 1 connecting, 2 open.
    AcquisitionState acquisition = AcquisitionState::Waiting;
};

// The file-service steps of a read. The defaults talk to the host; tests may
// put a step of their own in place of one.
struct SourceFileSteps {
    std::function<boost::asio::awaitable<zezuz::Result<ifs::FileServiceSession>>(const zezuz::SignedOnContext&,
                                                                                 std::uint16_t)>
        connect;
    std::function<boost::asio::awaitable<base::Result<ifs::SourceDocument>>(ifs::FileServiceSession&,
                                                                            const SourceReadRequest&)>
        read;
    std::function<boost::asio::awaitable<ifs::IoResult<void>>(ifs::FileServiceSession&)> close;
};
SourceFileSteps file_service_steps();

struct SourceReadInputs {
    filesystem::SharedSessionHandle session;  // the signed-on user the connection is opened for
    std::uint16_t file_port = 0;
    SourceReadDeadlines deadlines;
    // The read's own subscription to the cancellation flag: true cancels, and
    // so does its publisher going away.
    base::async::WatchReceiver<bool> cancellation;
    std::shared_ptr<const SourceReadRequest> request;
    // Shared with whoever watches the read: how far the connection got.
    std::shared_ptr<std::atomic<std::uint8_t>> acquisition;
};

// Completes when the flag is set or its publisher has gone away.
boost::asio::awaitable<void> wait_cancelled(base::async::WatchReceiver<bool> subscription);

boost::asio::awaitable<DeadlineSourceRead> run_source_read(SourceReadInputs inputs, base::async::Clock& clock,
                                                           SourceFileSteps steps = file_service_steps());

}  // namespace rudiv::source_read
