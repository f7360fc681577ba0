#pragma once
// Source members as the file service shows them: a stream of fixed-width
// record text fields (the record length minus the 12-byte sequence-and-date
// prefix), in the member's CCSID, padded with that CCSID's space.

#include "base/bytes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::source_member {

// The longest record a source physical file can have on the host (12 bytes of
// sequence number and date, the rest text). Larger record lengths come only
// from a faulty or hostile reply and are refused before any buffer is sized.
inline constexpr std::uint64_t kMaxSourceRecordLength = 32766;

// Whether a record length can be a source file's: above 12 and at most the maximum.
std::expected<void, std::string> check_source_record_length(std::uint64_t record_length);

// UTF-8 text, one line per record, each followed by a line feed: control
// characters other than the tab become spaces (a stored tab reads as a tab)
// and trailing white space is trimmed.
std::expected<std::string, std::string> decode_source_records(base::ByteSpan bytes, std::uint16_t ccsid,
                                                              std::uint64_t record_length);

// The text with every C0 and C1 control character and DEL (U+0000-U+001F,
// U+007F-U+009F) but the tab replaced by a space; the text is valid UTF-8.
std::string blank_control_characters(std::string_view text);

// Checks that bytes are UTF-8; the error names the first bad sequence
// ("invalid utf-8 sequence of N bytes from index I", or "incomplete utf-8 byte
// sequence from index I" at the end).
std::expected<void, std::string> validate_utf8(base::ByteSpan bytes);

}  // namespace rudiv::source_member

namespace rudiv::source_write {

inline constexpr std::size_t kMaxSourceRecords = 999999;

// A line of a new text that the member's records cannot hold: a character
// outside the member's CCSID or a control character (the tab too: nothing is
// turned into blanks), or a line longer than the record's text field.
struct TextRefusal {
    enum class Kind : std::uint8_t { Character, LineTooLong };
    Kind kind = Kind::Character;
    std::size_t line = 0;  // 1-based
    // "character '€' (U+20AC) is not representable in CCSID 37", "a tab at
    // column 4 cannot be stored in a source member", "encodes to 81 bytes but
    // the source file allows 80"
    std::string reason;
};

// The first line of `text` (lines as encode_source_lines splits them) that
// records of `record_length` bytes in `ccsid` cannot hold; none when every
// line fits. A CCSID without a codec or a bad record length is not a line's
// fault: encode_source_lines reports those.
std::optional<TextRefusal> find_unstorable_line(std::string_view text, std::uint16_t ccsid,
                                                std::uint64_t record_length);

// The record stream of a text: one padded field per line. A line the records
// cannot hold fails with its TextRefusal's reason.
std::expected<std::vector<std::uint8_t>, std::string> encode_source_lines(std::string_view text, std::uint16_t ccsid,
                                                                          std::uint64_t record_length);

// Whether a failure that arrived as text says the member is in use (the file
// server's return code 1): the text holds both "file is in use" and
// "return code 1".
bool is_file_in_use_failure(std::string_view text);

// "source line <index + 1>: <error>".
std::string source_line_error(std::size_t index, std::string_view error);

// The member text read back before a write, when it is UTF-8; else
// "existing source member is not valid UTF-8: " and where it stops being so.
std::expected<std::string, std::string> existing_member_text(std::vector<std::uint8_t> bytes);

}  // namespace rudiv::source_write
