#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/limits/limits.hpp"

#include <fmt/format.h>

namespace rudiv::source_member {
namespace {

std::string_view trim_trailing_white_space(std::string_view s) {
    // Records are decoded from single-byte or Unicode CCSIDs; after control
    // characters became spaces, the trailing white space left is ASCII space or
    // one of the Unicode spaces, trimmed character by character.
    for (;;) {
        if (s.empty()) return s;
        const auto c = static_cast<unsigned char>(s.back());
        if (c == ' ') {
            s.remove_suffix(1);
            continue;
        }
        // Multi-byte white space: U+00A0 (C2 A0), U+1680, U+2000-U+200A, U+2028,
        // U+2029, U+202F, U+205F, U+3000.
        if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") {
            s.remove_suffix(2);
            continue;
        }
        if (s.size() >= 3) {
            const auto t = s.substr(s.size() - 3);
            const auto b0 = static_cast<unsigned char>(t[0]), b1 = static_cast<unsigned char>(t[1]),
                       b2 = static_cast<unsigned char>(t[2]);
            const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                               (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                               (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
            if (space) {
                s.remove_suffix(3);
                continue;
            }
        }
        return s;
    }
}

}  // namespace

std::string blank_control_characters(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\t') {
            out += '\t';
        } else if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += ' ';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::expected<void, std::string> check_source_record_length(std::uint64_t record_length) {
    if (record_length <= 12)
        return std::unexpected(fmt::format("source record length {} does not include source text", record_length));
    if (record_length > kMaxSourceRecordLength)
        return std::unexpected(
            fmt::format("source record length {} exceeds the maximum of {}", record_length, kMaxSourceRecordLength));
    return {};
}

std::expected<std::string, std::string> decode_source_records(base::ByteSpan bytes, std::uint16_t ccsid,
                                                              std::uint64_t record_length) {
    if (auto ok = check_source_record_length(record_length); !ok) return std::unexpected(ok.error());
    auto codec = zezuz::ccsid::codec_for(ccsid);
    if (!codec) return std::unexpected(codec.error());
    const std::uint64_t width = record_length - 12;
    if (bytes.size() % width != 0)
        return std::unexpected(
            fmt::format("source member size {} is not a multiple of source length {}", bytes.size(), width));
    std::string out;
    out.reserve(bytes.size() + bytes.size() / width);
    for (std::size_t at = 0; at < bytes.size(); at += width) {
        auto text = (*codec)->decode(bytes.subspan(at, width));
        if (!text) return std::unexpected(text.error());
        out += trim_trailing_white_space(blank_control_characters(*text));
        out += '\n';
    }
    return out;
}

std::expected<void, std::string> validate_utf8(base::ByteSpan b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const auto c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return std::unexpected(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= b.size())
                return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i));
            const auto x = b[i + k];
            const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
            if (!ok) return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
        }
        i += need + 1;
    }
    return {};
}

}  // namespace rudiv::source_member

namespace rudiv::source_write {
namespace {

// The lines of a text: split at LF (a CR before it belongs to the line end);
// a last line without LF counts, an LF at the very end starts no further line.
std::vector<std::string_view> split_source_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        auto end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return lines;
}

// The first control character of a line (C0, DEL, C1), by its column.
std::optional<std::string> control_character(std::string_view line) {
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++column) {
        const auto c = static_cast<unsigned char>(line[i]);
        std::optional<unsigned> code;
        if (c < 0x20 || c == 0x7F) code = c;
        if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F)
            code = static_cast<unsigned char>(line[i + 1]);
        if (code) {
            if (*code == '\t') return fmt::format("a tab at column {} cannot be stored in a source member", column + 1);
            return fmt::format("control character U+{:04X} at column {} cannot be stored in a source member", *code,
                               column + 1);
        }
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return std::nullopt;
}

// The line's field, or why the records cannot hold it.
std::expected<std::vector<std::uint8_t>, TextRefusal> encode_line(std::string_view line, std::size_t index,
                                                                  const zezuz::ccsid::CcsidCodec& codec,
                                                                  std::uint64_t width) {
    if (auto control = control_character(line))
        return std::unexpected(TextRefusal{TextRefusal::Kind::Character, index + 1, std::move(*control)});
    auto encoded = codec.encode(line);
    if (!encoded) return std::unexpected(TextRefusal{TextRefusal::Kind::Character, index + 1, encoded.error()});
    if (encoded->size() > width)
        return std::unexpected(
            TextRefusal{TextRefusal::Kind::LineTooLong, index + 1,
                        fmt::format("encodes to {} bytes but the source file allows {}", encoded->size(), width)});
    return std::move(*encoded);
}

}  // namespace

std::optional<TextRefusal> find_unstorable_line(std::string_view text, std::uint16_t ccsid,
                                                std::uint64_t record_length) {
    if (!source_member::check_source_record_length(record_length)) return std::nullopt;
    auto codec = zezuz::ccsid::codec_for(ccsid);
    if (!codec) return std::nullopt;
    const auto lines = split_source_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto encoded = encode_line(lines[i], i, **codec, record_length - 12); !encoded) return encoded.error();
    }
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_source_lines(std::string_view text, std::uint16_t ccsid,
                                                                          std::uint64_t record_length) {
    const auto lines = split_source_lines(text);
    if (lines.size() > kMaxSourceRecords)
        return std::unexpected(fmt::format(
            "source document contains {} records; ZEZUZ supports at most {} records so every SRCSEQ remains unique",
            lines.size(), kMaxSourceRecords));
    if (auto ok = source_member::check_source_record_length(record_length); !ok) return std::unexpected(ok.error());
    const std::uint64_t width = record_length - 12;
    // Bounded by the record and line limits (under 33 GB), but the stream is
    // held in memory: it must fit the client's file size limit.
    const std::uint64_t stream_size = lines.size() * width;
    auto max = zezuz::limits::max_file_size_bytes();
    if (!max) return std::unexpected(max.error());
    if (stream_size > *max)
        return std::unexpected(
            fmt::format("source member of {} records of {} bytes exceeds maximum size", lines.size(), width));
    auto codec = zezuz::ccsid::codec_for(ccsid);
    if (!codec) return std::unexpected(codec.error());
    auto space = (*codec)->encode(" ");
    if (!space) return std::unexpected(space.error());
    if (space->empty()) return std::unexpected(fmt::format("CCSID {} encoded a space as zero bytes", ccsid));
    std::vector<std::uint8_t> out;
    out.reserve(stream_size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto encoded = encode_line(lines[i], i, **codec, width);
        if (!encoded) {
            const auto& refused = encoded.error();
            if (refused.kind == TextRefusal::Kind::LineTooLong)
                return std::unexpected(fmt::format("source line {} {}", refused.line, refused.reason));
            return std::unexpected(source_line_error(i, refused.reason));
        }
        out.insert(out.end(), encoded->begin(), encoded->end());
        for (std::size_t filled = encoded->size(); filled < width; filled += space->size()) {
            if (space->size() > width - filled)
                return std::unexpected(fmt::format("CCSID {} space width {} cannot pad a {}-byte source field", ccsid,
                                                   space->size(), width));
            out.insert(out.end(), space->begin(), space->end());
        }
    }
    return out;
}

std::string source_line_error(std::size_t index, std::string_view error) {
    return fmt::format("source line {}: {}", index + 1, error);
}

std::expected<std::string, std::string> existing_member_text(std::vector<std::uint8_t> bytes) {
    if (auto ok = source_member::validate_utf8(bytes); !ok)
        return std::unexpected("existing source member is not valid UTF-8: " + ok.error());
    return std::string(bytes.begin(), bytes.end());
}

bool is_file_in_use_failure(std::string_view text) {
    return text.find("file is in use") != std::string_view::npos &&
           text.find("return code 1") != std::string_view::npos;
}

}  // namespace rudiv::source_write
