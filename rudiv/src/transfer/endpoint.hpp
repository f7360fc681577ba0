#pragma once
// One host side of a transfer: its command and file-service sessions, the flag
// of each that says whether it may still carry a request, the host artefacts
// registered for removal and the time limits its requests run under. The
// driver of a transfer owns the endpoint; the steps borrow it one at a time.
//
// A request that times out, fails in a way that leaves its connection in doubt
// or is abandoned leaves its flag clear; the connection is then closed, so the
// request in flight really ends, and every later request on that side fails at
// once. Nothing is retried.

#include "base/async/clock.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rudiv::transfer {

namespace stream {
class FileRequestPass;
}

// The time limits of the host work of one endpoint, on an injectable clock.
struct NativeLimits {
    base::async::Clock* clock = &base::async::steady_clock();
    base::async::Duration command = std::chrono::seconds(600);
    base::async::Duration file_request = std::chrono::seconds(60);
    base::async::Duration cleanup = std::chrono::seconds(5);
    base::async::Duration close = std::chrono::seconds(5);
};

struct NativeEndpoint {
    std::string role;  // "source" or "destination"
    std::optional<qsys::CommandSession> command;
    std::optional<ifs::FileServiceSession> files;
    std::uint32_t command_ccsid = 37;
    std::uint32_t chunk_size = 1048576;
    std::string save_file_name = "IRARCHIVE";
    std::string outfile_name;
    std::optional<std::string> staging_directory;
    std::vector<std::string> stream_files;  // IFS paths to remove, in registration order
    std::vector<std::string> qtemp_files;   // QTEMP names to remove, in registration order
    bool command_transport_usable = true;
    bool file_transport_usable = true;
    NativeLimits limits;
    // The pass over an archive whose file requests run now, when one does:
    // they share its timer (stream::FileRequestPass).
    stream::FileRequestPass* file_pass = nullptr;
};

}  // namespace rudiv::transfer
