#pragma once
// Capturing what a CL command prints: the command travels in a job variable,
// a QSH wrapper runs it with the `system` utility and writes its output and
// exit status into two private stream files in /tmp, which are read back and
// removed. Here are the names of one capture, the commands that set it up and
// tear it down, the reading of the status file and the removal of the files.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::capture {

struct Capture {
    std::string variable;     // "ZEZUZ_CMD_<hex>"
    std::string output_path;  // "/tmp/zezuz-output-<hex>.txt"
    std::string status_path;  // "/tmp/zezuz-status-<hex>.txt"
};

struct CaptureOutcome {
    std::vector<zezuz::remote_command::protocol::CommandMessage> messages;  // of the wrapper command
    std::uint16_t return_code = 0;                                          // the exit status it wrote
    std::string output;                                                     // UTF-8
    std::vector<std::string> warnings;
};

inline constexpr std::size_t kMaxStatusBytes = 16;
inline constexpr std::uint16_t kOutputCcsid = 1208;

// Names from 16 random bytes of the system's random source.
std::expected<Capture, std::string> new_capture();
// Names from the given bytes (32 lower-case hex digits).
Capture capture_from(const std::array<std::uint8_t, 16>& token);

// "ADDENVVAR ENVVAR(<variable>) VALUE('<command, apostrophes doubled>') LEVEL(*JOB) REPLACE(*NO)".
std::string add_env_var_command(const Capture& capture, std::string_view command);
std::string qsh_wrapper_command(const Capture& capture);
std::string set_ccsid_command(const Capture& capture);
std::string remove_env_var_command(const Capture& capture);

// The exit status the wrapper wrote: a decimal number 0-65535 (one leading '+'
// allowed) between white space, or the text saying why not.
std::expected<std::uint16_t, std::string> parse_status(std::span<const std::uint8_t> bytes);

// Removes one capture file; a failure becomes the warning
// "could not delete temporary <label> file <path>: <error>".
boost::asio::awaitable<void> remove_capture_file(ifs::FileServiceSession& files, std::string_view label,
                                                 std::string_view path, std::vector<std::string>& warnings);
// Removes the output file, then the status file; always tries both.
boost::asio::awaitable<void> remove_capture_files(ifs::FileServiceSession& files, const Capture& capture,
                                                  std::vector<std::string>& warnings);

// Runs `command` with its output captured, in the host job of `commands`
// (where the variable is made) and reading back through `files`: the output,
// the exit status and the wrapper's host messages, with a warning for each
// clean-up step that failed. `command_sent`, when given, is set once the
// command has reached the job, so a caller whose budget runs out after that
// knows the outcome is unknown.
boost::asio::awaitable<zezuz::Result<CaptureOutcome>> run_captured_command(qsys::CommandSession& commands,
                                                                           ifs::FileServiceSession& files,
                                                                           std::string command,
                                                                           bool* command_sent = nullptr);

// Text helpers the one-shot operations share.
// Unicode white space removed at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// A text in double quotes with control characters, quotes and backslashes escaped.
std::string quoted(std::string_view text);

}  // namespace rudiv::capture
