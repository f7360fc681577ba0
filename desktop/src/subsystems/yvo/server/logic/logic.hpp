#pragma once
// The work behind the environment manager's routes and /ws requests: local
// files (read, save, remove, open, browse), host stream files (fetch and
// open, edit and upload, download), PC commands, session artifacts. The
// operations that wait (the file system, child programs, the host web
// application) never block the runtime: their blocking parts run on the
// blocking pool.
//
// What the page names is used as given (a local path of any folder; the
// program runs as the user), but nothing here reports a failure as a
// success, and files are replaced by writing a temporary file beside them
// and renaming it.

#include "desktop/src/subsystems/yvo/server/models/models.hpp"
#include "desktop/src/subsystems/yvo/server/server.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::yvo::logic {

using base::async::Awaitable;

struct Outcome {
    bool success = false;
    std::string message;
};

// A failure text, or nothing on success.
using Failure = std::optional<std::string>;

// Request path -> local path: percent escapes decoded once, U+FFFD for
// invalid UTF-8. "?" and "#" are characters of the name like any other (a
// path, not a URL). Nothing else changes (no "." or ".." resolution,
// relative paths stay relative).
std::string decode_local_path(std::string_view text);

struct ReadFailure {
    // Stopped: a file that had not ended (a fifo, a device) was given up at
    // the server's stop or when the page that asked went away. BadName: the
    // path can name no file (a name or path longer than the system takes).
    enum class Kind { NotFound, TooLarge, NotText, Io, Stopped, BadName };
    Kind kind = Kind::Io;
    std::string message;
};

// Who a read of a file that may not end is for, so that it is given up
// once they have gone: a /ws page (its connection's stop, set when the
// connection ends) or an HTTP client (its connection's socket, watched for
// the client's end and never read, so that a request it sent behind this
// one stays whole for the parser).
struct Asker {
    std::shared_ptr<const server::StopEvent> gone;
    int socket = -1;
};

// The whole local file (as text: UTF-8 checked). A fifo or a device is read
// until its end (a fifo's writer closes), given up at the server's stop and
// when `asker` has gone.
Awaitable<std::expected<std::string, ReadFailure>> read_local_bytes(server::ServerState& state, models::IfsPost post,
                                                                    Asker asker = {});
Awaitable<std::expected<std::string, ReadFailure>> read_local_text(server::ServerState& state, models::IfsPost post,
                                                                   Asker asker = {});
Awaitable<Failure> save_local_file(server::ServerState& state, models::IfsSave save);
Awaitable<Failure> save_raw_value(server::ServerState& state, models::IfsSaveRaw save);
Awaitable<Failure> remove_local_path(server::ServerState& state, models::IfsRemove remove);
Awaitable<Failure> open_local_path(server::ServerState& state, models::IfsPost post);
Awaitable<std::vector<models::IfsTreeNode>> browse_local_files(server::ServerState& state, models::IfsPost post);

// JSON text of a save: two spaces per level, members in byte order.
std::string pretty_json(const mcp::json::Value& value);
// The text a raw save writes, or none for an array or an object.
std::optional<std::string> raw_text(const mcp::json::Value& value);

// Refuses a local file the opener must not start: a program, a script, a
// desktop entry. The text says why.
Failure refuse_executable(const std::string& path);

struct HostHeaders {
    std::optional<std::string> host;
    std::optional<std::string> referer;
    std::optional<std::string> cookie;
};

Awaitable<std::expected<Outcome, std::string>> open_host_file(server::ServerState& state, models::FileQuery query,
                                                              HostHeaders headers);
Awaitable<Failure> read_stream_file(server::ServerState& state, models::IfsDownload download);

Awaitable<Outcome> run_pc_command(server::ServerState& state, models::Info info, std::optional<std::string> conn_id);

// The command text handed to /bin/sh -c: the text after the last "cmd=",
// doubled backslashes made single, then split into words (double quotes
// group) and each word single-quoted.
std::string shell_command(std::string_view text);

// The default opener: xdg-open (or $YVO_OPENER) with the target.
server::Opener default_opener(server::ServerState& state);

// The session artifacts route's answer parts.
struct Artifact {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};
Awaitable<Artifact> get_artifact(server::ServerState& state, std::string artifact);
bool artifact_name_allowed(std::string_view artifact);
std::string artifact_content_type(std::string_view file_name);

}  // namespace quovanta::yvo::logic
