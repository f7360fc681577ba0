#pragma once
// The text form of a compiler event file: one record a line, fields separated
// by spaces, the record name first and its version second. The readers of
// single fields that every consumer of event records uses, the line splitter,
// and the conversion of the host's 400-byte fixed records into this text.
//
// Each field reader takes the rest of a line as a view and advances it past
// what it consumed; on failure the view's position does not matter, because
// the record and the whole read fail with the fixed message returned.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace rudiv::compile_diagnostics {

inline constexpr std::size_t kEventRecordLength = 400;
inline constexpr std::size_t kMaxEventBytes = 262144;
inline constexpr std::size_t kMaxEventLines = 4096;
inline constexpr std::size_t kMaxEventLineCharacters = 400;

// Unicode scalar values of a UTF-8 text (its non-continuation bytes).
std::size_t character_count(std::string_view text);
// U+0000-U+001F or U+007F-U+009F anywhere in a UTF-8 text.
bool has_control_character(std::string_view text);

// The lines of an event text: split at LF, a CR before the LF dropped, no
// empty line after the final LF. Views into the text; nothing is copied.
class EventLines {
public:
    explicit EventLines(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line);
    // Bytes of the text before the line that next() returns now.
    std::size_t offset(std::string_view text) const { return text.size() - rest_.size(); }

private:
    std::string_view rest_;
};

// The fixed record form as event text: each 400-byte record of CCSID 277
// becomes one line of 400 characters with a line feed after it.
std::expected<std::string, std::string> decode_fixed_event_record(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t ccsid);

}  // namespace rudiv::compile_diagnostics

namespace rudiv::compile_diagnostics::eventf {

std::expected<std::string_view, std::string> read_field(std::string_view& rest);
std::expected<std::uint64_t, std::string> read_number(std::string_view& rest);
std::expected<void, std::string> read_version(std::string_view& rest, std::uint64_t expected);
// `N` numbers in a row.
template <std::size_t N>
std::expected<std::array<std::uint64_t, N>, std::string> read_numbers(std::string_view& rest) {
    std::array<std::uint64_t, N> out{};
    for (auto& v : out) {
        auto r = read_number(rest);
        if (!r) return std::unexpected(std::move(r.error()));
        v = *r;
    }
    return out;
}
// One space, then exactly `count` characters (spaces included).
std::expected<std::string_view, std::string> read_counted_text(std::string_view& rest, std::uint64_t count);
// Only spaces may remain.
std::expected<void, std::string> expect_end(std::string_view rest);
// Exactly 14 ASCII digits.
bool is_timestamp(std::string_view field);
// 1-32 ASCII letters or digits.
bool is_message_identifier(std::string_view field);

}  // namespace rudiv::compile_diagnostics::eventf
