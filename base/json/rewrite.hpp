#pragma once
// JSON text rewritten into the writer's sorted compact form in one pass,
// without building a value: for any text and options, the result is what
// `write_sorted(read(text, options))` gives, refusals included (the same kind,
// message and offset). A relay that must pass on every message in canonical
// form uses it to avoid building, copying and walking a value per message.
//
// The text may be given in pieces as it arrives (then a bad UTF-8 sequence
// cut between two pieces is reported at the start of the second); the
// rewriter keeps its buffers from one text to the next. Long string runs of
// pieces that stay in place until `reset` are referred to, not copied, and
// objects are put in order without moving their text: the result comes as a
// few spans for a gathered write, or joined in one string.
//
//   base::json::SortedRewriter rewriter(options);
//   rewriter.feed(first_part);
//   rewriter.feed(second_part);
//   if (auto done = rewriter.finish(); done) send(rewriter.spans());

#include "base/json/reader.hpp"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base::json {

class SortedRewriter {
public:
    explicit SortedRewriter(const ReadOptions& options);
    ~SortedRewriter();
    SortedRewriter(const SortedRewriter&) = delete;
    SortedRewriter& operator=(const SortedRewriter&) = delete;

    enum class Piece {
        Copied,        // gone after `feed`
        StaysInPlace,  // where it is, unchanged, until `reset`
    };
    // The next piece of the text. Once the text is refused (or longer than
    // its bound) the rest is only counted.
    void feed(std::string_view piece, Piece kind = Piece::Copied);
    // The end of the text: success, or the refusal `read` gives for it.
    std::expected<void, JsonError> finish();
    // The rewritten text after a successful `finish`, as spans in order
    // (parts of the pieces that stay and of the rewriter's own memory), valid
    // until the next `feed` or `reset`.
    std::span<const std::string_view> spans();
    // The same text in one string, until `reset` or the next call; the caller
    // may append to it (a line end).
    std::string& text();
    // Ready for the next text.
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One text at once.
std::expected<std::string, JsonError> rewrite_sorted(std::string_view text, const ReadOptions& options);

}  // namespace base::json
