#pragma once
// JSON text rewritten into the writer's sorted compact form in one pass,
// without building a value: for any text and options, the result is what
// `write_sorted(read(text, options))` gives, refusals included (the same kind,
// message and offset). A relay that must pass on every message in canonical
// form uses it to avoid building, copying and walking a value per message.
//
// The text may be given in pieces as it arrives (then a bad UTF-8 sequence
// cut between two pieces is reported at the start of the second); the
// rewriter keeps its buffers from one text to the next.
//
//   base::json::SortedRewriter rewriter(options);
//   rewriter.feed(first_part);
//   rewriter.feed(second_part);
//   if (auto done = rewriter.finish(); done) send(rewriter.text());

#include "base/json/reader.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base::json {

class SortedRewriter {
public:
    explicit SortedRewriter(const ReadOptions& options);
    ~SortedRewriter();
    SortedRewriter(const SortedRewriter&) = delete;
    SortedRewriter& operator=(const SortedRewriter&) = delete;

    // The next piece of the text. Once the text is refused (or longer than
    // its bound) the rest is only counted.
    void feed(std::string_view piece);
    // The end of the text: success, or the refusal `read` gives for it.
    std::expected<void, JsonError> finish();
    // The rewritten text after a successful `finish`, until `reset`; the
    // caller may append to it (a line end).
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
