#pragma once
// The text of one compiled view, read from the debug server a page at a
// time: the request of the scheduled page, the check of each page receipt
// against the page that was asked for, the join of consecutive pages through
// the one line they share, the fallback when the host refuses a SOURCE
// view's final line (the page one line shorter, then the line alone), the
// mark of a source changed since compilation, and the budgets of one view
// (512 KiB SOURCE, at most 8 MiB LISTING), of a session's cached texts
// (8 MiB) and of the `source` response. A failure ends the read and leaves
// the cached text and the cache's byte count as they were.
//
// Everything runs on the session's owner task; nothing is sent from here.

#include "zoredidaruv/src/debugger/dap/native/sources.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::sources::pages {

inline constexpr std::uint64_t kMaxSourceViewBytes = 512 * 1024;
inline constexpr std::uint64_t kMaxListingViewBytes = 8 * 1024 * 1024;

// The payload of the request for the scheduled page: the view name as a
// request string, then first, last and 1 (big-endian). Protocol "native
// source page is not pending" / "native source page already has a
// transmitted request"; the request-string errors as they come.
Result<std::vector<std::uint8_t>> build_page_request(const CompiledSources& sources);

// The scheduled page's request was written: Protocol "native source page
// write has no pending read" / "native source page was already sent".
Result<void> mark_page_sent(CompiledSources& sources);

struct PageTextBounds {
    std::string_view text;
    std::size_t first_line_length = 0;
    std::size_t last_line_offset = 0;
    std::string_view last_line;
};

// Splits a page that must hold `line_count` lines: that many line feeds with
// a final one, or one fewer and none at the end. Protocol "native source page
// text does not match its line range" / "invalid native source page boundary".
Result<PageTextBounds> split_page_text(std::string_view text, std::int64_t line_count);

// Another page is scheduled and not yet sent: the caller builds, sends and
// marks it.
struct ContinueRead {};
// The read is complete: the text is cached under the reference; `body` is
// the `source` response's {content, mimeType}.
struct CompleteRead {
    std::int32_t reference = 0;
    boost::json::object body;
};
using ReceiptOutcome = std::variant<ContinueRead, CompleteRead>;

// Applies one page receipt to the pending read (which it takes out, and
// puts back only to continue). `response_limit` bounds the worst-case
// `source` response and a LISTING view's text.
Result<ReceiptOutcome> apply_source_receipt(CompiledSources& sources, const protocol::SourceEvent& receipt,
                                            std::uint64_t response_limit);

// Protocol "invalid compiled Unicode source text".
ZezuzError invalid_source_text_error();

// The diagnostics of a failed source read, every value a string: `category`
// "Data", and for a read failure its reason, sizes, page and host message.
boost::json::object source_read_diagnostics(const ZezuzError& error);

}  // namespace zoredidaruv::debugger::dap::native::sources::pages
