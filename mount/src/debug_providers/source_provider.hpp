#pragma once
// The mount's source reader for the debugger: each read is one source member
// read over a file-service connection of its own, opened for the read and
// closed after it, with the debugger's time limits for connecting, reading and
// shutting down. The work starts when the debugger first waits for it; asking
// it to finish cancels it where it stands.

#include "zoredidaruv/src/debugger/dap/source_read.hpp"

#include "rudiv/src/source_read/deadline_read.hpp"

#include "base/async/clock.hpp"

#include <memory>

namespace voduzo::debug_providers {

namespace source_read = zoredidaruv::debugger::dap::source_read;

class DebugSourceProvider final : public source_read::SourceProvider {
public:
    explicit DebugSourceProvider(base::async::Clock& clock = base::async::steady_clock(),
                                 rudiv::source_read::SourceFileSteps steps = rudiv::source_read::file_service_steps())
        : clock_(&clock), steps_(std::move(steps)) {}

    zezuz::Result<std::unique_ptr<source_read::SourceWork>> start_source_work(
        const zezuz::SignedOnContext& context, std::uint16_t file_port, source_read::SourceReadRequest request,
        source_read::SourceTimeLimits limits) override;

private:
    base::async::Clock* clock_;
    rudiv::source_read::SourceFileSteps steps_;
};

}  // namespace voduzo::debug_providers
