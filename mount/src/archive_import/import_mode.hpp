#pragma once
// `voduzo-mount --archive-import`: one .savfx package restored into a library
// of a destination host, led by request lines on standard input. One process
// serves one job, chosen by its first request: `open` validates the package
// and describes it; `browse` lists the destination's libraries; `preview`
// validates the package again, stages and inspects its save file on the
// destination and publishes the restore plan, which only an `execute` naming
// that preview runs. Nothing on the destination changes before that.
//
// A failure that ends the mode is its last line, `archiveImportError` with the
// error's category, and exit code 1; a failed inspection or restore is an
// `archiveImportResult` with `ok` false.

#include "mount/src/archive_import/package/reader.hpp"
#include "mount/src/tool_lines/request_lines.hpp"

#include "ZEZUZ/src/connection/tls.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"
#include "rudiv/src/transfer/import/evidence.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::archive_import {

struct Input {
    enum class Type { Open, Preview, Browse, Execute, Cancel, Close };
    Type type = Type::Open;
    std::string path;
    std::uint64_t maximum_archive_bytes = 0;
    std::string expected_package_id;
    std::string destination;
    bool overwrite = false;
    std::optional<rudiv::transfer::CreationPolicy> member_container_policy;
    std::optional<rudiv::transfer::CreationPolicy> library_creation_policy;
    std::string operation_id;
};
using RequestItem = tool_lines::QueuedRequest<Input>;
using RequestQueue = tool_lines::RequestQueue<RequestItem>;

inline constexpr std::string_view kLimitText = "Import request exceeds its limit or is incomplete";

RequestItem parse_input(std::string_view line);

// The reader thread's body; reading stops after an over-long line.
void read_requests(int fd, RequestQueue& queue);

// {bytesCopied, operationId, phase, totalBytes, type "archiveImportProgress"}.
boost::json::object progress_json(const rudiv::transfer::ProgressSnapshot& progress);

// The engine's evidence of what a package holds, as its manifest declares it.
rudiv::transfer::import::ArchiveEvidence archive_evidence(const voduzo::package::Manifest& manifest);

namespace package {
// The session's package validation: `open_package` run on the blocking pool,
// so that requests are answered while the save file is extracted.
base::async::Awaitable<base::Result<OpenedPackage>> validate_package(std::string path, OpenOptions options);
}  // namespace package

// Where the destination is; each value is checked only when a request needs it.
struct Destination {
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<base::SecureString> password;
    zezuz::connection::ServicePorts ports;
};

struct SessionInputs {
    RequestQueue* requests = nullptr;
    Destination destination;
    tool_lines::MessageWriter* writer = nullptr;
    // Where the package's save file is extracted (empty: the system's).
    std::filesystem::path temp_directory;
};

// The session: one job from its first request to its last line. An error is
// the mode's own failure (the caller writes its last error line).
base::async::Awaitable<base::Result<void>> run_session(SessionInputs inputs);

struct ModeOptions {
    Destination destination;
    int in_fd = 0;
    int out_fd = 1;
};

// The mode: the reader thread, the runtime, the session; on an error the
// last error line is written and the error returned.
base::Result<void> run(ModeOptions options);

}  // namespace voduzo::archive_import
