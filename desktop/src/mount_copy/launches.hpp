#pragma once
// Pending library-copy launches: the copy windows the Mount application is
// asked to open, parked by the deep links until it takes them.

#include "desktop/src/deep_link/pending_queue.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_lib::mount_copy {

inline constexpr std::string_view kRefusal = "Library-copy launches belong to the Mount application";
inline constexpr std::string_view kFull = "Too many pending library-copy windows";

struct LibraryCopyLaunch {
    // The mount the request concerns; never 0.
    std::uint32_t zizirUr = 0;
    // A library copy: the library (1 to 10 characters) and the path as
    // decoded; a selection: both empty.
    std::string library;
    std::string path;
    std::optional<std::string> ticket;
    std::optional<std::string> operation;
    std::optional<std::vector<std::string>> nativePaths;
    std::optional<std::string> nativeSession;

    bool operator==(const LibraryCopyLaunch&) const = default;
};

// A full queue refuses even a record equal to a queued one.
class Launches : public pending::Queue<LibraryCopyLaunch> {
public:
    Launches() : Queue(pending::FullCheck::BeforeDuplicate, kFull) {}
};

// The records as the take answers them: a bare array, absent optional
// fields left out.
std::string to_json(const std::vector<LibraryCopyLaunch>& launches);

// Text carried as hexadecimal digits (two per UTF-8 byte, high half first,
// either case): refused when odd, longer than twice `max_bytes`, not hex,
// not UTF-8 or holding a control character (U+0000-U+001F, U+007F-U+009F).
std::expected<std::string, std::string> decode_hex_text(std::string_view hex, std::size_t max_bytes);

}  // namespace quovanta_lib::mount_copy
