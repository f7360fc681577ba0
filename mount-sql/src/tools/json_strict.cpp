/*
 * Reads JSON text under the strict options, turns a reading error into an `InvalidData` error that
 * names the place, and tells real strings from numbers kept as text.
 */
#include "mount-sql/src/tools/json_strict.hpp"

#include "base/json/reader.hpp"

#include <string>

namespace mount_sql::tools {

namespace {

// Line and column (both from 1) of a byte offset.
std::string position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

base::Result<boost::json::value> check_duplicate_keys(std::string_view text) {
    auto value = base::json::read(text, STRICT_READ);
    if (!value) {
        const auto& e = value.error();
        std::string message = e.kind() == base::json::JsonError::Kind::DuplicateKey ? "Duplicate JSON key" : e.display();
        message += " at " + position_of(text, e.offset());
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, std::move(message)));
    }
    return std::move(*value);
}

// One pass suffices, since the reader refuses repeated names while it builds the value.
base::Result<boost::json::value> parse_json_strict(std::string_view text) { return check_duplicate_keys(text); }

std::optional<std::string_view> json_text(const boost::json::value& value) {
    const auto* s = value.if_string();
    // A number kept as its exact text can also look like a string here, hence the second test.
    if (s == nullptr || base::json::number_text(value)) return std::nullopt;
    return std::string_view(s->data(), s->size());
}

}  // namespace mount_sql::tools
