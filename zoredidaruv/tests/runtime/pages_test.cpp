// Reading a compiled view's text in pages: the page request's bytes, the
// split of a page at its first and last line, pages joined through the line
// they share, the host refusing a SOURCE view's final line, a source changed
// since compilation, the view, cache and response budgets, and the caller
// views a stop may bring.

#include "zoredidaruv/src/debugger/dap/native/sources.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/caller.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace runtime_pages_test {
namespace {

namespace json = boost::json;
namespace sources = zoredidaruv::debugger::dap::native::sources;
namespace pages = sources::pages;
namespace caller = sources::caller;
using zoredidaruv::debugger::protocol::NativeEventMessage;
using zoredidaruv::debugger::protocol::ProgramViewRow;
using zoredidaruv::debugger::protocol::SourceEvent;

// The defaults describe a SOURCE view of PGM, the program the registries in these tests are
// created for. The caller tests pass another program name to make a row foreign to that registry.
ProgramViewRow view(std::string id, std::int32_t lines, std::uint32_t kind = sources::kSourceView,
                    std::string program = "PGM") {
    ProgramViewRow row;
    row.program = std::move(program);
    row.library = "LIB";
    row.module = "MOD";
    row.view_id = std::move(id);
    row.view_kind = kind;
    row.line_count = lines;
    row.compiler = 0x170002;
    return row;
}

// Lines first to last, each "L<n>" and a line feed, as the host sends them.
std::string lines(std::int32_t first, std::int32_t last, std::size_t width = 0) {
    std::string text;
    for (auto n = first; n <= last; ++n) {
        auto line = "L" + std::to_string(n);
        // The width leaves out the line feed, so a width of 63 gives 64 bytes a line. A label
        // already longer than the width is kept whole.
        if (line.size() < width) line.append(width - line.size(), 'x');
        text += line + "\n";
    }
    return text;
}

NativeEventMessage system_message(std::string id) {
    NativeEventMessage message;
    message.message_id = std::move(id);
    message.message_file = "QCPFMSG";
    message.message_file_library = "*LIBL";
    message.severity = 30;
    return message;
}

// Drives the read of one registered view. The registry's pending read holds the schedule: send()
// marks its page as sent, and receive() answers exactly that page, after which the registry holds
// the next page or no pending read at all. The two must therefore alternate, beginning with
// send().
struct Reader {
    sources::CompiledSources registry = sources::new_compiled_sources("LIB", "PGM", 0).value();
    std::int32_t reference = 0;

    explicit Reader(std::vector<ProgramViewRow> views, sources::ViewPreference preference = sources::ViewPreference::Auto) {
        // The preference comes first because it decides which view kinds the inventory may
        // register: a LISTING view is refused under the source preference.
        EXPECT_TRUE(sources::bind_view_preference(registry, preference));
        EXPECT_TRUE(sources::register_source_inventory(registry, std::move(views)));
        // The tests give a reader a single view, so the first key is that view's reference.
        reference = registry.sources.begin()->first;
        EXPECT_TRUE(sources::begin_source_read(registry, reference));
    }
    // The scheduled page, as the owner writes it.
    std::pair<std::int32_t, std::int32_t> send() {
        // The request has to be built before the page is marked, since a page marked as sent
        // refuses to build another one.
        EXPECT_TRUE(pages::build_page_request(registry));
        EXPECT_TRUE(pages::mark_page_sent(registry));
        // The range is returned by value because the next receipt replaces or clears the pending
        // read.
        return {registry.pending_read->first, registry.pending_read->last};
    }
    // The host's answer to the scheduled page.
    zoredidaruv::debugger::Result<pages::ReceiptOutcome> receive(std::string text,
                                                               std::optional<NativeEventMessage> message = {},
                                                               std::uint64_t limit = 16 * 1024 * 1024) {
        // This refers into the registry, so the event takes all it needs from it before the
        // receipt is applied and the pending read changes.
        const auto& read = *registry.pending_read;
        SourceEvent event;
        event.view = read.view.view_id;
        event.text = std::move(text);
        event.range_start = static_cast<std::uint32_t>(read.first);
        event.range_end = static_cast<std::uint32_t>(read.last);
        event.range_limit = static_cast<std::uint32_t>(read.view.line_count);
        if (message) event.message = std::move(*message);
        return pages::apply_source_receipt(registry, event, limit);
    }
    // Reads every page as the host has it: the text of the view.
    std::string read_all() {
        // An outcome that is neither an error nor complete has scheduled the next page, which the
        // next send() picks up. A view of 1,100 lines goes round three times: 1-512, 512-1023 and
        // 1023-1100.
        for (;;) {
            const auto [first, last] = send();
            auto outcome = receive(lines(first, last));
            EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
            if (!outcome) return {};
            if (auto* complete = std::get_if<pages::CompleteRead>(&*outcome))
                return std::string(complete->body.at("content").as_string());
        }
    }
};

TEST(SourcePages, RequestNamesTheViewAndThePage) {
    Reader reader({view("ABCD", 2000)});
    reader.registry.pending_read->first = 512;
    reader.registry.pending_read->last = 1023;
    auto request = pages::build_page_request(reader.registry);
    ASSERT_TRUE(request);
    // The view ID goes out as UTF-16 big-endian behind its length in bytes, so four characters
    // give 8. The first and last line follow as 32-bit big-endian numbers: 0x200 is 512 and 0x3FF
    // is 1023.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 8, 0, 'A', 0, 'B', 0, 'C', 0, 'D',
                                                0, 0, 2, 0, 0, 0, 3, 0xFF, 0, 0, 0, 1};
    EXPECT_EQ(*request, expected);
    ASSERT_TRUE(pages::mark_page_sent(reader.registry));
    // Once marked, a page accepts neither a second request nor a second mark; only a receipt opens
    // the way for the next page.
    EXPECT_EQ(pages::build_page_request(reader.registry).error().display(),
              "native source page already has a transmitted request");
    EXPECT_EQ(pages::mark_page_sent(reader.registry).error().display(), "native source page was already sent");
}

TEST(SourcePages, SplitKeepsExactlyTheLinesOfItsRange) {
    struct Case {
        std::string text;
        std::int64_t lines;
        bool ok;
        std::string last;
    };
    // A line feed ends a line and does not begin another, so "a\n" is one line while "a\nb" is two
    // and is refused for a range of one. Empty text counts as a single empty line, which suits a
    // range of one but not of two. The last line is returned without its line feed or carriage
    // return, so pages can be compared whether or not the text ends in one.
    const std::vector<Case> cases = {
        {"a", 1, true, "a"},          {"a\n", 1, true, "a"},      {"a\r\n", 1, true, "a"},
        {"a\nb", 1, false, ""},       {"", 1, true, ""},          {"", 2, false, ""},
        {"a\nb\n", 2, true, "b"},     {"a\nb", 2, true, "b"},     {"a\nb\nc", 2, false, ""},
        {"a\r\nb\r\n", 2, true, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto bounds = pages::split_page_text(c.text, c.lines);
        // A fatal check, because the bounds are dereferenced below when the case expects them.
        ASSERT_EQ(bounds.has_value(), c.ok);
        if (c.ok) { EXPECT_EQ(bounds->last_line, c.last); }
    }
}

TEST(SourcePages, PagesJoinThroughTheirSharedLine) {
    // 512 lines in one page; 513 in two (1-512, 512-513); 1,100 in three.
    for (const std::int32_t count : {512, 513, 1100}) {
        SCOPED_TRACE(count);
        Reader reader({view("V", count)});
        EXPECT_EQ(reader.read_all(), lines(1, count));
        // Shared lines are counted once: for 1,100 lines, 512 and 1023 arrive twice but add to the
        // cached size a single time.
        EXPECT_EQ(reader.registry.cached_text_bytes, lines(1, count).size());
        EXPECT_FALSE(reader.registry.pending_read);
    }
    // A shared line that changed between two pages refuses the read.
    Reader reader({view("V", 600)});
    reader.send();
    ASSERT_TRUE(reader.receive(lines(1, 512)));
    reader.send();
    auto changed = lines(512, 600);
    // The second page begins with "L512", so index 1 is the 5 and the shared line becomes "LX12".
    // Its length and the page's line count stay the same, which leaves the comparison with the
    // first page as the only reason to refuse.
    changed[1] = 'X';
    auto outcome = reader.receive(changed);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "native source overlap line changed");
    EXPECT_FALSE(reader.registry.pending_read) << "a failed read ends";
}

TEST(SourcePages, AnUnreadableFinalLineIsProbedAloneAndNoted) {
    struct Case {
        const char* what;
        std::string probe_id;
        bool probe_text;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"refused again", "CPF9565", false, true},
                                           {"another refusal", "CPF9598", false, false},
                                           {"text after all", "CPF9565", true, false}}) {
        SCOPED_TRACE(c.what);
        Reader reader({view("V", 600)});
        reader.send();
        ASSERT_TRUE(reader.receive(lines(1, 512)));
        EXPECT_EQ(reader.send(), std::make_pair(512, 600));
        // The refusal covers the whole page 512-600, so nothing of it is kept. The retry starts at
        // 512 again because that line must still match the end of the first page.
        ASSERT_TRUE(reader.receive("", system_message("CPF9565")));
        EXPECT_EQ(reader.send(), std::make_pair(512, 599)) << "the page one line shorter";
        ASSERT_TRUE(reader.receive(lines(512, 599)));
        EXPECT_EQ(reader.send(), std::make_pair(600, 600)) << "then the final line alone";
        auto outcome = reader.receive(c.probe_text ? lines(600, 600) : "", system_message(c.probe_id));
        ASSERT_EQ(outcome.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(outcome.error().display(), "native compiled source read failed");
            continue;
        }
        const auto& source = reader.registry.sources.at(reader.reference);
        EXPECT_EQ(*source.content, lines(1, 599));
        ASSERT_TRUE(source.final_line_gap);
        EXPECT_EQ(source.final_line_gap->line, 600u);
        auto notice = sources::held_source_warning(reader.registry, reader.reference);
        // Two checks in one: the call succeeded, and it returned a notice rather than an empty
        // optional.
        ASSERT_TRUE(notice && *notice);
        EXPECT_TRUE((**notice).at("body").at("output").as_string().starts_with("Final source line 600 is unavailable."));
    }
    // A LISTING view is not probed.
    Reader listing({view("L", 600, sources::kListingView)}, sources::ViewPreference::Listing);
    listing.send();
    ASSERT_TRUE(listing.receive(lines(1, 512)));
    listing.send();
    // The same CPF9565 that makes a SOURCE view retry with 512-599 ends this read at once.
    EXPECT_FALSE(listing.receive("", system_message("CPF9565")));
}

TEST(SourcePages, AChangedSourceIsMarkedAndOtherMessagesRefuse) {
    Reader reader({view("V", 3)});
    reader.send();
    // All three lines fit one page, so this receipt completes the read: CPF9566 beside the full
    // text is accepted and only sets the mark.
    auto outcome = reader.receive(lines(1, 3), system_message("CPF9566"));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(reader.registry.sources.at(reader.reference).changed_since_compile);
    auto notice = sources::held_source_warning(reader.registry, reader.reference);
    EXPECT_NE((**notice).at("body").at("output").as_string().find("Source has changed since compilation."),
              std::string::npos);

    // CPF9566 does not excuse a text that misses lines of its range, here one of three, and
    // CPF9560 is refused even with the full text.
    for (const auto& [what, text, id] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"changed, wrong line count", lines(1, 1), "CPF9566"},
             {"another message", lines(1, 3), "CPF9560"}}) {
        SCOPED_TRACE(what);
        Reader other({view("V", 3)});
        other.send();
        auto refused = other.receive(text, system_message(id));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::Data);
        // The diagnostics are drawn from the error alone and carry the host's message ID, so the
        // cause stays visible after the read has ended.
        const auto diagnostics = pages::source_read_diagnostics(refused.error());
        EXPECT_EQ(diagnostics.at("sourceReadReason"), "nativeSourceError");
        EXPECT_EQ(diagnostics.at("sourceReadSystemMessageId").as_string(), id);
    }
}

TEST(SourcePages, ViewCacheAndResponseBudgets) {
    // A SOURCE view of 512 KiB + 1 byte, in pages of 80-byte lines.
    const std::int32_t count = 524288 / 64 + 1;
    {
        Reader reader({view("V", count)});
        bool refused = false;
        // The first page brings 512 lines and each later one at most 511 new ones, so 8,193 lines
        // take 17 pages. The bound of 40 only keeps a missing refusal from looping on.
        for (int page = 0; page < 40 && !refused; ++page) {
            const auto [first, last] = reader.send();
            auto outcome = reader.receive(lines(first, last, 63));
            if (!outcome) {
                refused = true;
                const auto diagnostics = pages::source_read_diagnostics(outcome.error());
                EXPECT_EQ(diagnostics.at("sourceReadReason"), "viewBudget");
                EXPECT_EQ(diagnostics.at("sourceReadLimitBytes"), "524288");
                EXPECT_FALSE(diagnostics.contains("sourceReadResponseBytes"));
            }
        }
        EXPECT_TRUE(refused);
    }
    // LISTING views up to 8 MiB each, at most 8 MiB cached in all: the second
    // one is refused and the first stays cached.
    {
        auto registry = sources::new_compiled_sources("LIB", "PGM", 0).value();
        ASSERT_TRUE(sources::bind_view_preference(registry, sources::ViewPreference::Listing));
        ASSERT_TRUE(sources::register_source_inventory(
            registry, {view("A", 1, sources::kListingView), view("B", 1, sources::kListingView)}));
        // One text of 5 MiB fits the 8 MiB cache, two together make 10 MiB. Having no line feed,
        // it still counts as the one line each view declares.
        const std::string big(5 * 1024 * 1024, 'x');
        std::vector<std::string> reasons;
        for (const auto& [reference, source] : registry.sources) {
            ASSERT_TRUE(sources::begin_source_read(registry, reference));
            // The page is marked without building its request, since only the receipt matters
            // here.
            ASSERT_TRUE(pages::mark_page_sent(registry));
            SourceEvent event;
            event.view = source.view.view_id;
            event.text = big;
            event.range_start = event.range_end = event.range_limit = 1;
            auto outcome = pages::apply_source_receipt(registry, event, 16 * 1024 * 1024);
            reasons.push_back(outcome ? "read"
                                      : std::string(pages::source_read_diagnostics(outcome.error())
                                                        .at("sourceReadReason")
                                                        .as_string()));
        }
        EXPECT_EQ(reasons, (std::vector<std::string>{"read", "cacheBudget"}));
        // The refused text adds nothing to the total, which stays at the size of the first.
        EXPECT_EQ(registry.cached_text_bytes, big.size());
    }
    // A text that fits the cache but not the response.
    Reader reader({view("V", 1)});
    reader.send();
    // A single line of 2,000 bytes is far below the view and cache budgets, so only the response
    // limit of 1,024 can refuse it.
    auto outcome = reader.receive(std::string(2000, 'y'), std::nullopt, 1024);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "compiled source cannot fit the DAP response limit");
}

TEST(CallerSources, OnlyTheVerifiedCallerBringsNewViews) {
    auto registry = sources::new_compiled_sources("LIB", "PGM", 0).value();
    ASSERT_TRUE(sources::register_source_inventory(registry, {view("OWN", 5)}));
    const caller::VerifiedCaller verified{"LIB", "CALLER", 0};

    // 768 rows is the most an inventory may hold; 769 are refused below. The kind 3 rows are
    // passed over without an error, while kind 4 below is refused as unknown.
    std::vector<ProgramViewRow> inventory(768, view("X", 1, 3, "CALLER"));
    for (std::size_t i = 0; i < inventory.size(); ++i) inventory[i].view_id = "X" + std::to_string(i);
    inventory[0] = view("C1", 9, sources::kSourceView, "CALLER");
    // This row equals the one registered above, so it is accepted without an event although its
    // program is not the caller's.
    inventory[1] = view("OWN", 5);
    auto events = caller::announce_caller_sources(registry, inventory, verified);
    ASSERT_TRUE(events) << events.error().display();
    ASSERT_EQ(events->size(), 1u) << "768 entries examined; only the caller's new SOURCE view registered";
    EXPECT_EQ((*events)[0].at("body").at("source").at("name"), "LIB/CALLER:MOD (SOURCE)");
    EXPECT_EQ(registry.sources.size(), 2u);

    struct Case {
        const char* what;
        std::vector<ProgramViewRow> inventory;
        std::string error;
    };
    // The cases run on the registry left by the announcement, which holds OWN and C1. C1 with 10
    // lines therefore clashes with the 9 lines registered for it.
    const std::vector<Case> cases = {
        {"769 entries", std::vector<ProgramViewRow>(769, view("C2", 1, sources::kSourceView, "CALLER")),
         "caller source inventory is empty or oversized"},
        {"empty", {}, "caller source inventory is empty or oversized"},
        {"another program", {view("Z", 1, sources::kSourceView, "OTHER")},
         "new source does not match the verified stack caller"},
        {"a registered view changed", {view("C1", 10, sources::kSourceView, "CALLER")},
         "caller source would replace an existing binding"},
        {"listings only under source", {view("C3", 1, sources::kListingView, "CALLER")},
         "caller source inventory is absent or exceeds the session bound"},
        {"a view kind of its own", {view("C4", 1, 4, "CALLER")}, "unknown caller source view kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = caller::announce_caller_sources(registry, c.inventory, verified);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), c.error);
        // A refused inventory registers nothing, so each case starts from the same two sources.
        EXPECT_EQ(registry.sources.size(), 2u);
    }
}

}  // namespace
}  // namespace runtime_pages_test
