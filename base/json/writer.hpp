#pragma once
// Compact JSON text from Boost.JSON values, byte-for-byte predictable:
// - no white space; object keys in insertion order or sorted by bytes;
// - strings escape only '"', '\\' and control characters below 0x20 (as \n \r
//   \t \b \f, else \u00xx); everything else, non-ASCII UTF-8 included, is
//   written as is; text that is not valid UTF-8 is refused or replaced by
//   U+FFFD, as the caller chooses;
// - doubles in the shortest form that reads back to the same value, always
//   with a fraction or exponent ("1.0", "1e+20") so they stay doubles; NaN and
//   infinities, which JSON cannot carry, are written as null.

#include "base/json/reader.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base::json {

enum class InvalidUtf8 { Reject, Replace };

struct WriteOptions {
    bool sort_keys = false;
    InvalidUtf8 invalid_utf8 = InvalidUtf8::Reject;
};

std::expected<std::string, JsonError> write(const boost::json::value& value, const WriteOptions& options = {});

// The same text written into `out` in place of what it held, in the memory it
// already has: a caller that writes one large message after another keeps one
// buffer instead of faulting in fresh pages for each. `out` is empty on failure.
std::expected<void, JsonError> write_into(std::string& out, const boost::json::value& value,
                                          const WriteOptions& options = {});

// The text appended to `out` after what it holds; `out` as it was on failure.
std::expected<void, JsonError> append_value(std::string& out, const boost::json::value& value,
                                            const WriteOptions& options = {});

// A value given as its JSON text, written once where it was made (a large
// part of a message the program builds itself, such as a page of rows): a
// string value marked by a prefix that no UTF-8 text can hold, so it can come
// from nowhere but here. The writer puts the text in as it is; it must be one
// compact JSON value with valid UTF-8 and keys in the order wanted (its maker
// answers for that: nothing reads it again).
boost::json::value written_value(std::string_view text, boost::json::storage_ptr storage = {});
// The text of a written value; none for every other value.
std::optional<std::string_view> written_text(const boost::json::value& value);

namespace detail {
// A written value's string with room for `room` bytes of text after its
// marker, none of them set yet.
boost::json::string written_room(std::size_t room, boost::json::storage_ptr storage);
}  // namespace detail

// A written value whose text is put straight into the value's own memory
// (no text made elsewhere and copied in): `write(char* at)` writes at most
// `room` bytes from `at` and says how many, or gives up (none; no value
// then). The same promise as for written_value: one compact JSON value.
template <class Write>
std::optional<boost::json::value> written_value_in_place(std::size_t room, Write&& write,
                                                         boost::json::storage_ptr storage = {}) {
    auto text = detail::written_room(room, std::move(storage));
    const std::optional<std::size_t> written = write(text.data() + text.size());
    if (!written || *written > room) return std::nullopt;
    text.grow(*written);
    return boost::json::value(std::move(text));
}

// Sorted keys; invalid UTF-8 refused.
inline std::expected<std::string, JsonError> write_sorted(const boost::json::value& value) {
    return write(value, WriteOptions{.sort_keys = true});
}

// Appends one JSON string literal. False (out unchanged) when `text` is not
// UTF-8 and the policy is Reject.
bool append_string(std::string& out, std::string_view text, InvalidUtf8 policy = InvalidUtf8::Reject);

// The length of the literal append_string writes for UTF-8 text.
std::uint64_t written_string_size(std::string_view utf8);

// Appends a double as described above.
void append_double(std::string& out, double d);

// Length of the valid UTF-8 sequence at the start of `text`, 0 if none.
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The length of the run at the start of `text` that a JSON string holds as
// it is: printable ASCII other than the quote and the backslash (read eight
// bytes at a time; large texts are mostly such runs).
std::size_t plain_run_length(std::string_view text);

// The text with every ill-formed sequence (its maximal subpart) replaced by
// U+FFFD, as lossy UTF-8 decoders do.
std::string to_valid_utf8(std::string_view text);

}  // namespace base::json
