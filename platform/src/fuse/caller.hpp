#pragma once
// The process behind a kernel request. The kernel names the calling thread;
// the drive keeps per-process state, so the thread is mapped to its thread
// group (the process id) through /proc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fuse {

// The "Tgid:" value of a /proc/<id>/status text.
std::optional<std::uint32_t> parse_thread_group(std::string_view status);

// The process of thread `thread_id`, read from `<proc_root>/<id>/status`;
// 0 when it cannot be told (the thread has ended, /proc is not there).
std::uint32_t process_of_thread(std::uint32_t thread_id, const std::string& proc_root = "/proc");

}  // namespace platform::fuse
