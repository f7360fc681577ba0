#pragma once
// Files replaced whole, never seen half written: the text goes to a new file
// beside the target, is flushed to the disk, and takes the target's name in
// one rename; the folder is flushed too, so that the new name survives a
// crash. A reader opening the target at any moment meets either the old
// content or the new one.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quovanta_lib {

// The operating system's text for `code` followed by " (os error N)", the
// form the desktop's error texts carry.
std::string os_error_text(int code);

// Replaces (or creates) `path` with `text`, the new file made with `mode`
// (narrowed by the umask). The parent folder must exist. The error is the
// operating system's text (os_error_text); the target is then unchanged and
// no temporary file is left behind.
std::expected<void, std::string> replace_file_durably(const std::string& path, std::string_view text, mode_t mode = 0644);

// The whole of `path` as UTF-8 text, refused unread when it is longer than
// `max_bytes`. Errors: the operating system's text (a folder is EISDIR),
// "the file is longer than {max_bytes} bytes", "stream did not contain
// valid UTF-8".
std::expected<std::string, std::string> read_text_file(const std::string& path, std::size_t max_bytes);

}  // namespace quovanta_lib
