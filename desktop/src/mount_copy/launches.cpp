/*
 * Writes library-copy launches as JSON and decodes text that arrives as hexadecimal digits. Both
 * are stateless: to_json builds a fresh array, and decode_hex_text checks size, digits, UTF-8 and
 * control characters in that order, returning the first failure.
 */
#include "desktop/src/mount_copy/launches.hpp"

#include "base/bytes.hpp"
#include "base/json/writer.hpp"

#include <boost/json.hpp>

namespace quovanta_lib::mount_copy {

std::string to_json(const std::vector<LibraryCopyLaunch>& launches) {
    boost::json::array out;
    for (const auto& launch : launches) {
        boost::json::object element;
        element["zizirUr"] = launch.zizirUr;
        element["library"] = launch.library;
        element["path"] = launch.path;
        if (launch.ticket) element["ticket"] = *launch.ticket;
        if (launch.operation) element["operation"] = *launch.operation;
        // An engaged but empty list is written as [], which keeps it distinct from an absent one.
        if (launch.nativePaths) {
            boost::json::array paths;
            for (const auto& path : *launch.nativePaths) paths.emplace_back(path);
            element["nativePaths"] = std::move(paths);
        }
        if (launch.nativeSession) element["nativeSession"] = *launch.nativeSession;
        out.push_back(std::move(element));
    }
    return boost::json::serialize(out);
}

namespace {

// Expects valid UTF-8: a byte after C2 is then 80 to BF, so the upper bound suffices. C2 85 is
// caught, C2 A0 passes.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

}  // namespace

std::expected<std::string, std::string> decode_hex_text(std::string_view hex, std::size_t max_bytes) {
    if (hex.size() % 2 != 0) return std::unexpected(std::string("odd number of hexadecimal digits"));
    // The limit counts decoded bytes, not characters, and is checked before anything is allocated.
    if (hex.size() > 2 * max_bytes) return std::unexpected(std::string("hexadecimal text too long"));
    std::string text;
    text.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = base::hex_digit_value(hex[i]), low = base::hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::unexpected(std::string("not a hexadecimal digit"));
        // "c3a9" gives 12 * 16 + 3 = 0xc3, then 0xa9: one character.
        text.push_back(static_cast<char>(high * 16 + low));
    }
    if (!base::json::is_valid_utf8(text)) return std::unexpected(std::string("not UTF-8"));
    if (has_control_character(text)) return std::unexpected(std::string("control character"));
    return text;
}

}  // namespace quovanta_lib::mount_copy
