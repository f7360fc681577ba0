/*
 * Splits event text into lines and takes single fields from them, and builds such text from fixed
 * host records. The field readers share one cursor, the caller's view of the rest of the line:
 * each removes what it read and leaves the space after it, which the next read_field skips and
 * read_counted_text demands. They must therefore be called in the record's field order. expect_end
 * comes last and tolerates the trailing spaces of records padded to 400 characters.
 */
#include "rudiv/src/compile_diagnostics/eventf.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace rudiv::compile_diagnostics {

std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    // The comparison adds 1 or 0: a letter stored as C3 86 adds 1 for its first byte and 0 for the
    // second.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080-U+009F are encoded C2 80 - C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

bool EventLines::next(std::string_view& line) {
    if (rest_.empty()) return false;
    const auto lf = rest_.find('\n');
    // A last line without LF is still returned, and a CR at its end stays on it.
    if (lf == std::string_view::npos) {
        line = rest_;
        rest_ = {};
    } else {
        line = rest_.substr(0, lf);
        rest_.remove_prefix(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return true;
}

std::expected<std::string, std::string> decode_fixed_event_record(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t ccsid) {
    // Empty input passes this test and yields an empty text.
    if (bytes.size() % kEventRecordLength != 0 || bytes.size() > kMaxEventBytes || ccsid != 277)
        return std::unexpected("Unsupported or truncated fixed compiler event data.");
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += kEventRecordLength) {
        auto record = zezuz::ccsid::decode(bytes.subspan(at, kEventRecordLength), 277);
        if (!record) return std::unexpected("Compiler event record decoding failed.");
        // Characters are counted, not bytes, since a letter outside ASCII takes several bytes in
        // UTF-8. A CR or LF inside a record would make EventLines split it or shorten it.
        if (character_count(*record) != kEventRecordLength || record->find_first_of("\r\n") != std::string::npos)
            return std::unexpected("Unsupported fixed compiler event record.");
        // The 1 reserves room for the LF. Pure ASCII records take 401 bytes each, so 653 of them
        // fit (261853 bytes) and the 654th fails.
        if (text.size() + record->size() > kMaxEventBytes - 1)
            return std::unexpected("Decoded compiler event data exceeds the supported size limit.");
        text += *record;
        text += '\n';
    }
    return text;
}

}  // namespace rudiv::compile_diagnostics

namespace rudiv::compile_diagnostics::eventf {

std::expected<std::string_view, std::string> read_field(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Without a further space find returns npos, and min turns that into the length, so the last
    // field ends with the line.
    const auto end = std::min(rest.find(' '), rest.size());
    const auto field = rest.substr(0, end);
    if (field.empty()) return std::unexpected("Malformed EVENTF field.");
    for (unsigned char c : field)
        if (c < 0x20 || c == 0x7F) return std::unexpected("Malformed EVENTF field.");
    rest.remove_prefix(end);
    return field;
}

std::expected<std::uint64_t, std::string> read_number(std::string_view& rest) {
    auto field = read_field(rest);
    if (!field) return std::unexpected(field.error());
    // Ten digits give at most 9999999999, so the 64-bit value cannot overflow. Leading zeros use
    // up digits: 0000000120 reads as 120.
    if (field->size() > 10) return std::unexpected("Malformed EVENTF number.");
    std::uint64_t value = 0;
    for (char c : *field) {
        if (c < '0' || c > '9') return std::unexpected("Malformed EVENTF number.");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::expected<void, std::string> read_version(std::string_view& rest, std::uint64_t expected) {
    auto version = read_number(rest);
    if (!version) return std::unexpected(version.error());
    if (*version != expected) return std::unexpected("Unsupported EVENTF version.");
    return {};
}

std::expected<std::string_view, std::string> read_counted_text(std::string_view& rest, std::uint64_t count) {
    // Just one space separates; further ones belong to the text. From " AB CD" with count 3 the
    // text is "AB " and "CD" remains.
    if (rest.empty() || rest.front() != ' ') return std::unexpected("Missing EVENTF text separator.");
    rest.remove_prefix(1);
    std::size_t at = 0;
    for (std::uint64_t taken = 0; taken < count; ++taken) {
        if (at >= rest.size()) return std::unexpected("Truncated EVENTF text.");
        // Each step takes a whole character with its continuation bytes, so the view never ends
        // inside a UTF-8 sequence.
        ++at;
        while (at < rest.size() && (static_cast<unsigned char>(rest[at]) & 0xC0) == 0x80) ++at;
    }
    const auto text = rest.substr(0, at);
    rest.remove_prefix(at);
    return text;
}

std::expected<void, std::string> expect_end(std::string_view rest) {
    if (rest.find_first_not_of(' ') != std::string_view::npos) return std::unexpected("Unexpected EVENTF fields.");
    return {};
}

bool is_timestamp(std::string_view field) {
    if (field.size() != 14) return false;
    for (char c : field)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_message_identifier(std::string_view field) {
    if (field.empty() || field.size() > 32) return false;
    for (char c : field)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace rudiv::compile_diagnostics::eventf
