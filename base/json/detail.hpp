#pragma once
// What the reader, the writer and the rewriter of this folder share; not for
// use outside it.

#include "base/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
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

// A parser of one text given in pieces, around a handler of the parser's
// events that reports its own refusals in `failure`. The whole text at once
// and the same text in pieces come to the same outcome; only a bad UTF-8
// sequence cut between two pieces is found at the start of the second.
template <class Handler>
class PieceParser {
public:
    explicit PieceParser(const ReadOptions& options) : options_(options), parser_(parse_options_of(options_), options_) {}

    Handler& handler() { return parser_.handler(); }

    // Once the text is refused (or longer than its bound) the rest is only
    // counted: the bound is reported first, as a whole text is refused for
    // its size before it is read.
    void feed(std::string_view piece) {
        const std::size_t before = fed_;
        fed_ += piece.size();
        if (stopped_ || piece.empty()) return;
        if (fed_ > options_.max_bytes) {
            stopped_ = true;
            return;
        }
        const std::size_t used = parser_.write_some(true, piece.data(), piece.size(), ec_);
        if (ec_ || used < piece.size()) {
            stopped_at_ = before + used;
            stopped_ = true;
        }
    }

    // The end of the text: its refusal, if it has one.
    std::optional<JsonError> finish() {
        if (fed_ > options_.max_bytes) return too_large(fed_, options_);
        if (!stopped_) {
            static constexpr char kNothing = 0;
            (void)parser_.write_some(false, &kNothing, 0, ec_);
        }
        return refusal(handler().failure, ec_, stopped_at_.value_or(fed_), fed_, parser_.done(), options_);
    }

    // Ready for the next text; the handler clears itself.
    void reset() {
        parser_.reset();
        ec_ = {};
        fed_ = 0;
        stopped_at_.reset();
        stopped_ = false;
    }

private:
    ReadOptions options_;
    boost::json::basic_parser<Handler> parser_;
    boost::json::error_code ec_;
    std::size_t fed_ = 0;                     // bytes given
    std::optional<std::size_t> stopped_at_;  // where a refusal, or more after a whole value, came
    bool stopped_ = false;                    // parsing ended before the text did
};

// The length of the leading run of `text` that a string literal holds as it
// is: no quote, backslash or control character, and with `AsciiOnly` no byte
// from 0x80 either (so that its UTF-8 can be checked apart).
template <bool AsciiOnly>
std::size_t plain_run(std::string_view text);

// Appends the escape of one byte that a string literal cannot hold as it is
// (a quote, a backslash or a control character).
void append_escape(std::string& out, unsigned char c);

// Appends the body of a string literal (no quotes) for text already known to
// be UTF-8: only quotes, backslashes and control characters are escaped.
void append_escaped(std::string& out, std::string_view utf8);

}  // namespace base::json::detail
