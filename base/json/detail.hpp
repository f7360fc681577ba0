#pragma once
// What the reader, the writer and the rewriter of this folder share; not for
// use outside it.

#include "base/json/reader.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::json::detail {

// The parser settings every reader uses: strict JSON within the depth bound.
boost::json::parse_options parse_options_of(const ReadOptions& options);

// The refusal of a text longer than `options.max_bytes`.
JsonError too_large(std::size_t size, const ReadOptions& options);

// The refusal, if any, of a text of `size` bytes that the parser stopped on
// after `used` bytes with `ec`: `failure` is a handler's own refusal, which
// tells more than the parser's code; `complete` says that a whole value was
// read.
std::optional<JsonError> refusal(const std::optional<JsonError>& failure, boost::json::error_code ec,
                                 std::size_t used, std::size_t size, bool complete, const ReadOptions& options);

// The length of the leading run of `text` that a string literal holds as it
// is: no quote, backslash or control character, and with `AsciiOnly` no byte
// from 0x80 either (so that its UTF-8 can be checked apart).
template <bool AsciiOnly>
std::size_t plain_run(std::string_view text);

// Appends the escape of one byte that a string literal cannot hold as it is
// (a quote, a backslash or a control character).
void append_escape(std::string& out, unsigned char c);

// The text the writer gives for a double (see writer.hpp), in `text`.
inline constexpr std::size_t kDoubleTextBytes = 64;
std::string_view double_text(double d, char (&text)[kDoubleTextBytes]);

// Appends the body of a string literal (no quotes) for text already known to
// be UTF-8: only quotes, backslashes and control characters are escaped.
void append_escaped(std::string& out, std::string_view utf8);

}  // namespace base::json::detail
