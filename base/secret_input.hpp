#pragma once
// Where a program's secrets come from: an environment variable taken once at
// start (and removed, so neither /proc/PID/environ nor a child process sees
// it), or a line read from a terminal without stdio buffering. A process that
// holds a secret also keeps it out of core images and from same-user tracers.

#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// The value of environment variable `name`, if set. Every entry of that name
// is removed from the environment and then overwritten with zeros where it
// lies, so later reads, /proc/PID/environ and child processes see none of it.
// Call it at start, before any other thread reads the environment.
std::optional<SecureString> take_environment_secret(std::string_view name);

// Marks the process not dumpable: no core image, and /proc/PID/mem and ptrace
// stay closed to other processes of the same user. Returns false when the
// system refused.
bool keep_secrets_out_of_dumps() noexcept;

// One line read byte by byte from `input_fd` (no stdio buffer holds it) after
// `prompt` was written to `output_fd`; echo is off while it is read when
// `input_fd` is a terminal. The line end is not part of the secret; bytes past
// `max_bytes` are read and dropped so the line still ends.
Result<SecureString> read_secret_line(int input_fd, int output_fd, std::string_view prompt, std::size_t max_bytes);

}  // namespace base
