/*
 * Reads the text of a compiled view in a loop of requests and receipts around the one pending read
 * held in CompiledSources. build_page_request encodes the scheduled range, mark_page_sent records
 * that it went out, and apply_source_receipt takes the read out, checks the answer, and either
 * puts it back with a new range or passes the joined text to complete_source_read. The order
 * matters: a receipt for an unmarked page is refused, and a marked page cannot be built again. An
 * error while a receipt is applied leaves no pending read, so nothing resumes halfway.
 */
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/sources/read_failure.hpp"

#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace zoredidaruv::debugger::dap::native::sources::pages {

namespace json = boost::json;
using debugger::sources::ReadFailure;

namespace {

// These may arrive together with usable text: the page is then kept and the read is marked as
// changed.
constexpr std::array<std::string_view, 4> kChangedSourceMessages = {"CPF9561", "CPF9566", "CPF9596", "CPF9597"};
// These count only when the last page of a SOURCE view comes back without text, where they start
// the fallback for the final line.
constexpr std::array<std::string_view, 2> kFinalLineMessages = {"CPF9565", "CPF9598"};

// A message ID identifies a message only within its message file, so the same ID from another file
// or library must not trigger the special cases below.
bool is_system_message(const protocol::NativeEventMessage& message) {
    return message.message_file == "QCPFMSG" &&
           (message.message_file_library == "*LIBL" || message.message_file_library == "QSYS");
}

template <std::size_t N>
bool system_message_in(const protocol::NativeEventMessage& message, const std::array<std::string_view, N>& ids) {
    return is_system_message(message) && std::find(ids.begin(), ids.end(), message.message_id) != ids.end();
}

// A SOURCE view keeps its fixed bound even when the response limit is lower, and the measured
// response in complete_source_read catches that case. A LISTING view takes the smaller value: with
// a response limit of 1 MiB it may hold 1 MiB, not 8.
std::uint64_t view_limit(const ProgramViewRow& view, std::uint64_t response_limit) {
    return view.view_kind == kSourceView ? kMaxSourceViewBytes : std::min(response_limit, kMaxListingViewBytes);
}

// The range reported is that of the page being handled, not of the whole read, while the total is
// the line count of the view.
ZezuzError budget_failure(ReadFailure::Reason reason, std::uint64_t bytes, std::uint64_t limit,
                          const PendingSourceRead& read) {
    ReadFailure failure;
    failure.reason = reason;
    failure.utf8_bytes = bytes;
    failure.limit = limit;
    failure.first = read.first;
    failure.last = read.last;
    failure.total = read.view.line_count;
    return zezuz::error::with_category(zezuz::ErrorCategory::Data, std::move(failure));
}

// The byte count is the text joined from earlier pages, so the refused page adds nothing to it.
ZezuzError native_failure(const PendingSourceRead& read, const protocol::NativeEventMessage& message) {
    return debugger::sources::native_source_read_failure(read.first, read.last, read.view.line_count,
                                                         read.text.size(), message);
}

// A wrapped sum would be small and slip under the limits it is compared with, so it sticks at the
// maximum instead.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t current_text_bytes(const CompiledSource& source) { return source.content ? source.content->size() : 0; }

// The room the session's cache has for this source's text.
std::uint64_t cache_room(const CompiledSources& sources, const CompiledSource& source) {
    // The source's present text is left out because the new text replaces it. With 5 MiB cached, 1
    // MiB of it for this source, the others hold 4 MiB and the room is 4 MiB. The min calls keep
    // the unsigned subtractions from wrapping below zero.
    const auto others = sources.cached_text_bytes - std::min(sources.cached_text_bytes, current_text_bytes(source));
    return kMaxCachedTextBytes - std::min(kMaxCachedTextBytes, others);
}

// Checks the text against the budgets, caches it, and builds the body.
Result<ReceiptOutcome> complete_source_read(CompiledSources& sources, PendingSourceRead& read,
                                            std::uint64_t response_limit, std::optional<FinalLineGap> notice) {
    const auto found = sources.sources.find(read.source_reference);
    if (found == sources.sources.end()) return std::unexpected(invalid_input_error(kUnknownReference));
    auto& source = found->second;
    const auto limit = view_limit(source.view, response_limit);
    // Checked here as well as per page, because the read that ends with the final line asked for
    // alone arrives without passing the page checks.
    if (read.text.size() > limit) return std::unexpected(budget_failure(ReadFailure::Reason::ViewBudget, read.text.size(), limit, read));
    const auto room = cache_room(sources, source);
    if (read.text.size() > room)
        return std::unexpected(budget_failure(ReadFailure::Reason::CacheBudget, read.text.size(), room, read));

    const std::string_view mime = source.view.view_kind == kListingView ? "text/x-ibmi-listing" : "text/plain";
    // The response is measured with the largest sequence numbers, so that the real one, whose
    // numbers have no more digits, cannot turn out longer than what was checked.
    json::object worst;
    worst["seq"] = message::kMaxSeq;
    worst["type"] = "response";
    worst["request_seq"] = message::kMaxSeq;
    worst["command"] = "source";
    worst["success"] = true;
    json::object worst_body;
    worst_body["content"] = read.text;
    worst_body["mimeType"] = mime;
    worst["body"] = std::move(worst_body);
    const json::value measured(std::move(worst));
    const auto size = message::compact_size(measured, response_limit);
    // A missing size counts as too large; the failure then carries no response byte count.
    if (!size || *size > response_limit) {
        ReadFailure failure;
        failure.reason = ReadFailure::Reason::ResponseLimitExceeded;
        failure.utf8_bytes = read.text.size();
        failure.limit = response_limit;
        if (size) failure.response_bytes = *size;
        failure.first = read.first;
        failure.last = read.last;
        failure.total = read.view.line_count;
        return std::unexpected(zezuz::error::with_category(zezuz::ErrorCategory::Data, std::move(failure)));
    }

    // The old size must be subtracted before content is replaced, since current_text_bytes reads
    // the old text. With 300 bytes cached, 100 of them for this source, a new text of 250 gives
    // 450. No error is returned from here on, so count and content change together.
    sources.cached_text_bytes = sources.cached_text_bytes - std::min(sources.cached_text_bytes, current_text_bytes(source)) +
                                read.text.size();
    source.content = std::move(read.text);
    // A moved-from string has an unspecified value, so it is set to empty explicitly.
    read.text = std::string();
    // An ordinary read passes no gap, which also clears one left by an earlier read of the same
    // source.
    source.final_line_gap = std::move(notice);
    source.changed_since_compile = read.changed;

    json::object body;
    body["content"] = *source.content;
    body["mimeType"] = mime;
    return ReceiptOutcome(CompleteRead{read.source_reference, std::move(body)});
}

// Puts the read back with the next page scheduled.
Result<ReceiptOutcome> schedule(CompiledSources& sources, PendingSourceRead read, std::int32_t first, std::int32_t last) {
    read.first = first;
    read.last = last;
    // Clearing the flag lets build_page_request accept the read again for its new range.
    read.page_sent = false;
    sources.pending_read.emplace(std::move(read));
    return ReceiptOutcome(ContinueRead{});
}

}  // namespace

// Changes no state: until mark_page_sent is called, building again gives the same payload.
Result<std::vector<std::uint8_t>> build_page_request(const CompiledSources& sources) {
    const auto& read = sources.pending_read;
    if (!read) return std::unexpected(protocol_error("native source page is not pending"));
    if (read->page_sent) return std::unexpected(protocol_error("native source page already has a transmitted request"));
    base::SecureBuffer payload;
    if (auto encoded = encode_request_string(payload, read->view.view_id); !encoded)
        return std::unexpected(encoded.error());
    base::append_u32(payload, static_cast<std::uint32_t>(read->first));
    base::append_u32(payload, static_cast<std::uint32_t>(read->last));
    base::append_u32(payload, 1);
    return std::vector<std::uint8_t>(payload.data(), payload.data() + payload.size());
}

// To be called once the request has been written; apply_source_receipt relies on this flag to tell
// an expected receipt from a premature one.
Result<void> mark_page_sent(CompiledSources& sources) {
    auto& read = sources.pending_read;
    if (!read) return std::unexpected(protocol_error("native source page write has no pending read"));
    if (read->page_sent) return std::unexpected(protocol_error("native source page was already sent"));
    read->page_sent = true;
    return {};
}

// The returned views point into the caller's text and live only as long as it does. For two lines
// both "a\nb\n" and "a\nb" are accepted, and an empty text counts as one empty line.
Result<PageTextBounds> split_page_text(std::string_view text, std::int64_t line_count) {
    const auto feeds = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    std::string_view content = text;
    // The closing line end is cut off so that it does not look like the start of one more line.
    // "a\n" asked for as two lines does not match here and keeps its feed, which makes the second
    // line empty.
    if (!text.empty() && feeds == line_count && text.back() == '\n') {
        const bool crlf = text.size() >= 2 && text[text.size() - 2] == '\r';
        content = text.substr(0, text.size() - (crlf ? 2 : 1));
    } else if (line_count != feeds + 1) {
        return std::unexpected(protocol_error("native source page text does not match its line range"));
    }
    PageTextBounds bounds;
    bounds.text = text;
    const auto first_end = content.find('\n');
    auto first_length = first_end == std::string_view::npos ? content.size() : first_end;
    // The carriage return is dropped here just as the closing one is above. A line must compare
    // equal as the last of one page and the first of the next.
    if (first_end != std::string_view::npos && first_length > 0 && content[first_length - 1] == '\r') --first_length;
    bounds.first_line_length = first_length;
    if (line_count == 1) {
        bounds.last_line_offset = 0;
        bounds.last_line = content;
        return bounds;
    }
    std::size_t position = 0;
    // The count check guarantees line_count - 1 feeds in content, so find succeeds on each pass.
    // For "ab\ncd\nef" and three lines the position goes from 0 to 3 to 6, leaving "ef".
    for (std::int64_t i = 0; i < line_count - 1; ++i) position = content.find('\n', position) + 1;
    if (position > content.size()) return std::unexpected(protocol_error("invalid native source page boundary"));
    bounds.last_line_offset = position;
    bounds.last_line = content.substr(position);
    return bounds;
}

Result<ReceiptOutcome> apply_source_receipt(CompiledSources& sources, const protocol::SourceEvent& receipt,
                                            std::uint64_t response_limit) {
    if (!sources.pending_read) return std::unexpected(protocol_error("unsolicited native source receipt"));
    // The read leaves the session state before anything is checked, so each error return below
    // ends it without further cleanup.
    PendingSourceRead read = std::move(*sources.pending_read);
    sources.pending_read.reset();
    if (!read.page_sent) return std::unexpected(protocol_error("native source receipt has no transmitted page"));
    // The receipt has to echo the view, the range and the line total; otherwise its text could be
    // joined at the wrong place.
    if (receipt.view != read.view.view_id || static_cast<std::int64_t>(receipt.range_start) != read.first ||
        static_cast<std::int64_t>(receipt.range_end) != read.last ||
        static_cast<std::int64_t>(receipt.range_limit) != read.view.line_count)
        return std::unexpected(protocol_error("native source receipt does not match its scheduled view/range/total"));
    const std::int32_t total = read.view.line_count;

    // The final line asked for alone after the host refused it.
    if (read.deferred_failure && read.probing) {
        auto failure = std::move(*read.deferred_failure);
        read.deferred_failure.reset();
        // The read succeeds with a gap only if the host refuses the single line with the same
        // message ID as before. Any other answer, text included, returns the failure kept from the
        // first refusal.
        if (receipt.text.empty() && receipt.message && read.final_line_message &&
            receipt.message->message_id == *read.final_line_message)
            return complete_source_read(sources, read, response_limit,
                                        FinalLineGap{*read.final_line_message, static_cast<std::uint32_t>(read.final_line)});
        return std::unexpected(std::move(failure));
    }
    // The host refuses the final line of a SOURCE view: read one line less,
    // then ask for the line alone.
    if (!read.deferred_failure && read.last == total && read.last - read.first >= 1 && read.last - read.first <= 511 &&
        read.view.view_kind == kSourceView && receipt.text.empty() && receipt.message &&
        system_message_in(*receipt.message, kFinalLineMessages)) {
        // Built before the range shrinks, so that it reports the page the host really refused.
        read.deferred_failure = native_failure(read, *receipt.message);
        read.final_line_message = receipt.message->message_id;
        read.final_line = read.last;
        read.probing = false;
        // Both bounds are copied first because the read itself is moved into the call.
        const auto first = read.first;
        const auto last = read.last - 1;
        return schedule(sources, std::move(read), first, last);
    }
    // Widened before the subtraction so the line count is computed in 64 bits.
    const std::int64_t page_lines = std::int64_t{read.last} - read.first + 1;
    if (receipt.message) {
        // A changed-source message is tolerated only when the text that comes with it holds
        // exactly the lines asked for.
        const bool changed = system_message_in(*receipt.message, kChangedSourceMessages) && !receipt.text.empty() &&
                             split_page_text(receipt.text, page_lines).has_value();
        if (!changed) {
            // Once the fallback has begun, the first refusal is the one reported, not the later
            // message.
            if (read.deferred_failure) return std::unexpected(std::move(*read.deferred_failure));
            return std::unexpected(native_failure(read, *receipt.message));
        }
        // Stays set for the remaining pages and ends up as changed_since_compile.
        read.changed = true;
    }

    // Budgets before the page is kept.
    const std::uint64_t kept = read.first == 1 ? 0 : read.overlap_offset;
    const std::uint64_t page = receipt.text.size();
    const auto found = sources.sources.find(read.source_reference);
    if (found == sources.sources.end()) return std::unexpected(invalid_input_error(kUnknownReference));
    const auto limit = view_limit(found->second.view, response_limit);
    const auto joined = saturating_sum(kept, page);
    if (joined > limit) return std::unexpected(budget_failure(ReadFailure::Reason::ViewBudget, joined, limit, read));
    const auto room = cache_room(sources, found->second);
    if (joined > room) return std::unexpected(budget_failure(ReadFailure::Reason::CacheBudget, joined, room, read));

    // A view that fits in one page needs no join. During the fallback the page ends one line short
    // of the total, so it does not pass through here.
    if (read.first == 1 && read.last == total) {
        read.text = receipt.text;
        return complete_source_read(sources, read, response_limit, std::nullopt);
    }

    auto bounds = split_page_text(receipt.text, page_lines);
    if (!bounds) return std::unexpected(std::move(bounds).error());
    // The shared line must read the same in both pages; a difference means the two pages do not
    // belong to one state of the source.
    if (read.first != 1 && receipt.text.substr(0, bounds->first_line_length) != read.overlap)
        return std::unexpected(protocol_error("native source overlap line changed"));
    // Cutting back to the overlap line and appending the whole page leaves that line in the text
    // once. With "a\nb\n" read and "b\nc\n" arriving, the offset is 2, the text is cut to "a\n"
    // and becomes "a\nb\nc\n".
    read.text.resize(static_cast<std::size_t>(kept));
    read.text.append(receipt.text);
    // Copied because the view points into the receipt, while the overlap must last until the next
    // one.
    const std::string last_line(bounds->last_line);

    // The shortened page was accepted, so the refused final line is now asked for by itself.
    if (read.deferred_failure) {
        read.probing = true;
        read.overlap = last_line;
        return schedule(sources, std::move(read), total, total);
    }
    if (read.last == total) return complete_source_read(sources, read, response_limit, std::nullopt);
    // Offset of the shared line within the joined text, not within this page.
    read.overlap_offset = kept + bounds->last_line_offset;
    read.overlap = last_line;
    // The next page starts on the line just read and spans at most 512 lines. After a page ending
    // at 512 in a view of 1000 lines, the next one is 512 to 1000. The sum is 64-bit so it cannot
    // overflow near the top of the line range.
    const std::int32_t first = read.last;
    const std::int64_t next = std::int64_t{read.last} + 511;
    const std::int32_t last = static_cast<std::int32_t>(
        std::min<std::int64_t>(total, std::min<std::int64_t>(next, std::numeric_limits<std::int32_t>::max())));
    // Reached when the page ended beyond the total; without this the read could be scheduled
    // backwards.
    if (last <= first) return std::unexpected(protocol_error("native source page did not advance"));
    return schedule(sources, std::move(read), first, last);
}

ZezuzError invalid_source_text_error() { return protocol_error("invalid compiled Unicode source text"); }

json::object source_read_diagnostics(const ZezuzError& error) {
    json::object diagnostics;
    diagnostics["category"] = "Data";
    // An error with another source, or none, yields the category alone.
    const auto* failure = dynamic_cast<const ReadFailure*>(error.source());
    if (!failure) return diagnostics;
    static constexpr std::array<std::string_view, 4> kReasons = {"nativeSourceError", "viewBudget", "cacheBudget",
                                                                 "responseBudget"};
    // The enumerator's value is the index, so the names must stay in the order of
    // ReadFailure::Reason.
    diagnostics["sourceReadReason"] = kReasons[static_cast<std::size_t>(failure->reason)];
    diagnostics["sourceReadUtf8Bytes"] = std::to_string(failure->utf8_bytes);
    diagnostics["sourceReadPageFirst"] = std::to_string(failure->first);
    diagnostics["sourceReadPageLast"] = std::to_string(failure->last);
    diagnostics["sourceReadTotalLines"] = std::to_string(failure->total);
    // Absent values leave their key out rather than writing a zero.
    if (failure->limit) diagnostics["sourceReadLimitBytes"] = std::to_string(*failure->limit);
    if (failure->response_bytes) diagnostics["sourceReadResponseBytes"] = std::to_string(*failure->response_bytes);
    if (failure->reason == ReadFailure::Reason::NativeReadFailed) {
        diagnostics["sourceReadSystemMessage"] = failure->native.system_message ? "true" : "false";
        if (failure->native.message_id) diagnostics["sourceReadSystemMessageId"] = *failure->native.message_id;
        if (failure->native.severity) diagnostics["sourceReadSeverity"] = std::to_string(*failure->native.severity);
    }
    return diagnostics;
}

}  // namespace zoredidaruv::debugger::dap::native::sources::pages
