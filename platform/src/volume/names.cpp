/*
 * Checks a child's name and joins it to its parent's drive path, measuring the name in UTF-16
 * units by walking its UTF-8 sequences.
 */
#include "platform/src/volume/names.hpp"

#include "base/json/writer.hpp"

namespace platform::volume {

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    while (!text.empty()) {
        const std::size_t length = base::json::utf8_sequence_length(text);
        if (length == 0) {
            ++units;
            text.remove_prefix(1);
            continue;
        }
        units += length == 4 ? 2 : 1;
        text.remove_prefix(length);
    }
    return units;
}

Outcome<std::string> child_drive_path(std::string_view parent, std::string_view name) {
    // The explicit length 3 keeps NUL in the searched set; a plain literal would end before it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\\/\0", 3)) != name.npos ||
        !base::json::is_valid_utf8(name) || utf16_units(name) > kMaxNameUnits) {
        return std::unexpected(STATUS_OBJECT_NAME_INVALID);
    }
    std::string path(parent);
    // "\" and "a" give "\a", "\src" and "a" give "\src\a"; an empty parent counts as the root.
    if (path.empty() || path.back() != '\\') path += '\\';
    path += name;
    return path;
}

}  // namespace platform::volume
