// The small pieces around native requests: request strings and name
// characters, the client's variable capabilities, the source read failure,
// the retained-tree measure and the check of a cleanup breakpoint removal.

#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/measure.hpp"
#include "zoredidaruv/src/debugger/dap/session/variable_capabilities.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"
#include "zoredidaruv/src/debugger/sources/read_failure.hpp"
#include "zoredidaruv/tests/channel/debug_server.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include "base/json/reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace request_parts_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace native = zoredidaruv::debugger::dap::native;
namespace protocol = zoredidaruv::debugger::protocol;
using namespace channel_test;
using namespace std::chrono_literals;

// Encodes into a payload that already holds four bytes, so the count must land at offset 4 and the
// text behind it. The count is in bytes of UTF-16, not in characters: 4,096 letters 'a' give
// 8,192, and one letter more is refused.
TEST(RequestStrings, CountThenUtf16) {
    struct Case {
        std::string text;
        std::string outcome;  // the count written, or the error
    };
    std::string two_byte;
    // Each character is two bytes in UTF-8 and two in UTF-16, so 2,048 of them are 4,096 bytes
    // before and after encoding. The ASCII row of the same input size doubles instead.
    for (int i = 0; i < 2048; ++i) two_byte += "\xC3\xA9";
    const std::vector<Case> cases = {
        {std::string(4096, 'a'), "8192"},
        {std::string(4097, 'a'), "oversized debugger request string"},
        {two_byte, "4096"},
        {"", "0"},
        {"\xFF", "invalid debugger request string"},
    };
    for (const auto& c : cases) {
        base::SecureBuffer payload;
        // These four bytes stand for fields written earlier. They show that the encoder appends,
        // and that a refusal leaves what was there, neither a partial count nor partial text
        // behind it.
        base::append_u32(payload, 7);
        auto encoded = native::encode_request_string(payload, c.text);
        const std::string got =
            encoded ? std::to_string(*base::load_u32_at(payload.span(), 4)) : encoded.error().display();
        EXPECT_EQ(got, c.outcome) << c.text.size();
        if (encoded) {
            // Four bytes of prefix, four of count, then the text: the empty string still writes
            // its count of 0 and ends at 8 bytes.
            EXPECT_EQ(payload.size(), 8 + *base::load_u32_at(payload.span(), 4));
        } else {
            EXPECT_EQ(payload.size(), 4u) << "unchanged on failure";
        }
    }
    base::SecureBuffer payload;
    ASSERT_TRUE(native::encode_request_string(payload, "A\xC3\xA9"));
    // The count 4 comes first, then 'A' as 0041 and the accented letter as 00E9, all with the high
    // byte first.
    EXPECT_EQ(hex(payload.span()), "00000004004100E9");
    // ASCII is written without the converter: every character, at either
    // end of a text and alone, as the converter writes it.
    std::string ascii;
    // The loop starts at 0, so the text has a NUL as its first character and 0x7F as its last, 128
    // characters in all.
    for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
    // The one-character NUL string is built by length; made from a literal it would end at the NUL
    // and be empty.
    for (const std::string& text : {ascii, std::string(1, '\0'), std::string(1, '\x7F'), std::string("VALUES")}) {
        base::SecureBuffer direct;
        ASSERT_TRUE(native::encode_request_string(direct, text));
        // The converter's output is the reference. The direct path must agree with it byte for
        // byte, or the same name would be sent differently depending on the path taken.
        const auto converted = zezuz::ccsid::encode(text, 1200);
        ASSERT_TRUE(converted);
        // Eight upper-case hex digits match the four count bytes as hex() prints them; "VALUES"
        // has six characters, so its count is 12, or 0000000C.
        EXPECT_EQ(hex(direct.span()), fmt::format("{:08X}", converted->size()) + hex(*converted)) << text.size();
    }

    // Upper-case letters, digits and the characters # $ @ _ pass, and an empty name has nothing to
    // object to. One lower-case letter, blank, period or byte outside ASCII is enough to make a
    // name foreign.
    EXPECT_FALSE(native::has_foreign_name_character("QSYS#$@_09"));
    EXPECT_FALSE(native::has_foreign_name_character(""));
    EXPECT_TRUE(native::has_foreign_name_character("QSYs"));
    EXPECT_TRUE(native::has_foreign_name_character("MY LIB"));
    EXPECT_TRUE(native::has_foreign_name_character("MY.LIB"));
    EXPECT_TRUE(native::has_foreign_name_character("LIB\xC3\x89"));
}

TEST(VariableCapabilities, BooleansOrRefusal) {
    struct Case {
        std::string arguments;
        std::string outcome;
    };
    // Arguments that are null or an array count as a client with no capabilities, and an unknown
    // member is ignored. A known member that is present must be a real boolean: null or the string
    // "true" fails the whole read and does not fall back to false.
    const std::vector<Case> cases = {
        {"null", "false false false"},
        {"[]", "false false false"},
        {"{}", "false false false"},
        {R"({"supportsVariablePaging":true,"supportsInvalidatedEvent":true})", "true false true"},
        {R"({"supportsVariableType":true,"other":1})", "false true false"},
        {R"({"supportsVariablePaging":null})", "invalid variable client capability"},
        {R"({"supportsVariableType":"true"})", "invalid variable client capability"},
    };
    for (const auto& c : cases) {
        auto value = base::json::read(c.arguments, {.max_bytes = 4096, .max_depth = 4});
        ASSERT_TRUE(value) << c.arguments;
        auto got = dbg::dap::session::read_variable_client_capabilities(*value);
        // The flags are joined in a fixed order (paging, type, invalidated event), so two swapped
        // flags show up as a different text.
        const std::string text = got ? std::string(got->supports_variable_paging ? "true" : "false") + " " +
                                           (got->supports_variable_type ? "true" : "false") + " " +
                                           (got->supports_invalidated_event ? "true" : "false")
                                     : got.error().display();
        EXPECT_EQ(text, c.outcome) << c.arguments;
    }
}

// The category and the display text are the same for each message; what differs is in the
// ReadFailure reached through the error's source.
TEST(SourceReadFailure, ClassificationOfTheHostMessage) {
    struct Case {
        std::string id, file, library;
        std::uint32_t severity;
        std::optional<std::string> kept_id;
        std::optional<std::uint32_t> kept_severity;
        bool system;
    };
    // The id, the severity and the system mark are decided separately. Severity 99 is kept and 100
    // dropped, while the id beside it stays. Library MYLIB or file QCPFMSX clears both id and
    // mark. SQL0204, a lower-case id and an id of eight characters lose the id though the message
    // still counts as a system message.
    const std::vector<Case> cases = {
        {"CPF1234", "QCPFMSG", "QSYS", 99, "CPF1234", 99, true},
        {"CPD0001", "QCPFMSG", "*LIBL", 100, "CPD0001", std::nullopt, true},
        {"CPF1234", "QCPFMSG", "MYLIB", 30, std::nullopt, 30, false},
        {"CPF1234", "QCPFMSX", "QSYS", 30, std::nullopt, 30, false},
        {"SQL0204", "QCPFMSG", "QSYS", 30, std::nullopt, 30, true},
        {"cpf1234", "QCPFMSG", "QSYS", 30, std::nullopt, 30, true},
        {"CPF12345", "QCPFMSG", "QSYS", 30, std::nullopt, 30, true},
    };
    for (const auto& c : cases) {
        protocol::NativeEventMessage message;
        message.message_id = c.id;
        message.message_file = c.file;
        message.message_file_library = c.library;
        message.severity = c.severity;
        auto error = dbg::sources::native_source_read_failure(1, 200, 500, 4096, message);
        EXPECT_EQ(error.category(), zezuz::ErrorCategory::Data);
        EXPECT_EQ(error.display(), "native compiled source read failed");
        const auto* failure = error.source()->as<dbg::sources::ReadFailure>();
        // Has to stop the test on a null pointer, since the checks below read through it.
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->native.message_id, c.kept_id) << c.id << " " << c.library;
        EXPECT_EQ(failure->native.severity, c.kept_severity) << c.severity;
        EXPECT_EQ(failure->native.system_message, c.system) << c.file << " " << c.library;
        EXPECT_EQ(failure->first, 1);
        EXPECT_EQ(failure->last, 200);
        EXPECT_EQ(failure->total, 500);
        EXPECT_EQ(failure->utf8_bytes, 4096u);
        EXPECT_FALSE(failure->limit || failure->response_bytes);
    }
    dbg::sources::ReadFailure cache;
    cache.reason = dbg::sources::ReadFailure::Reason::CacheBudget;
    EXPECT_EQ(cache.display(), "compiled source exceeds the bounded DAP source cache");
    // Compares the beginning alone, so fields printed after the limit can change without breaking
    // this test.
    EXPECT_TRUE(cache.debug().starts_with("ReadFailure { reason: CacheBudget, utf8_bytes: 0, limit: None"));
}

TEST(RuntimeMeasures, RetainedTrees) {
    namespace rl = native::runtime::locals;
    EXPECT_EQ(rl::measure_children({}), (rl::TreeMeasure{0, 0}));
    // The second argument is a starting measure that the children are added to; with no children
    // it comes back as it was.
    EXPECT_EQ(rl::measure_children({}, rl::TreeMeasure{3, 7}), (rl::TreeMeasure{3, 7}));
    protocol::VariableNode tree{"d", 0, "name", "expr", 0, "value", "1..2", {}};
    tree.children.push_back({"", 0, "a", "", 0, "1", "", {}});
    tree.children.push_back({"", 0, "b", "", 0, "22", "", {{"x", 0, "", "", 0, "", "", {}}}});
    // Four nodes: the root, its two children and one grandchild. The root's texts have 1 + 4 + 4 +
    // 5 + 4 bytes, "a" and "1" add 2, "b" and "22" add 3, and "x" adds 1, which makes 24.
    EXPECT_EQ(rl::measure_tree(tree), (rl::TreeMeasure{4, 1 + 4 + 4 + 5 + 4 + 2 + 3 + 1}));
    const std::map<std::string, protocol::VariableNode> retained = {{"T1", tree}, {"T2", tree}};
    // Starting from 1 and 1, two trees of 4 nodes and 24 bytes give 9 and 49. The map's keys "T1"
    // and "T2" are not counted.
    EXPECT_EQ(rl::measure_children(retained, rl::TreeMeasure{1, 1}), (rl::TreeMeasure{9, 49}));
    // Both bounds are inclusive: 4,096 nodes with 8 MiB of text still fit. One node more is
    // refused even with no text at all.
    EXPECT_TRUE(rl::within_retained_budget({4096, 8 * 1024 * 1024}));
    EXPECT_FALSE(rl::within_retained_budget({4097, 0}));
}

TEST(CleanupBreakpoint, PayloadChecksBeforeTheCleanupRequest) {
    auto removal = [](std::uint32_t first, std::u16string identity, std::uint32_t number, std::uint32_t third,
                      std::u16string descriptor, std::u16string last) {
        PayloadBuilder p;
        // The fields are read back by position, so this order is part of the format. The second
        // and sixth numbers are the same in each row; the arguments vary the rest.
        p.num(first).num(1).str(identity).num(number).num(third).num(0xFFFF'FFFFu).str(descriptor).str(last);
        return p;
    };
    const std::u16string view = u"MYLIB/MYPGM:MOD:1";
    struct Case {
        std::string name;
        PayloadBuilder payload;
        std::string outcome;
    };
    // A valid removal with one byte added at the end: it passes the field checks and is refused
    // just for what is left over.
    PayloadBuilder trailing = removal(2, view, 7, 0, u"line 12", u"");
    trailing.raw_bytes({0});
    // 0x80000000 is the lowest negative value when read as a signed 32-bit number, so it is
    // refused with the same error as breakpoint number 0.
    const std::vector<Case> cases = {
        {"a removal", removal(2, view, 7, 0, u"line 12", u""), "sent"},
        {"first number 3", removal(3, view, 7, 0, u"line 12", u""), "cleanup requires one breakpoint removal"},
        {"identity of 1,025 bytes", removal(2, std::u16string(1025, u'a'), 7, 0, u"", u""),
         "invalid cleanup breakpoint identity"},
        {"empty identity", removal(2, u"", 7, 0, u"", u""), "invalid cleanup breakpoint identity"},
        {"breakpoint number 0", removal(2, view, 0, 0, u"", u""), "invalid cleanup breakpoint identity"},
        {"negative breakpoint number", removal(2, view, 0x8000'0000u, 0, u"", u""),
         "invalid cleanup breakpoint identity"},
        {"third number 1", removal(2, view, 7, 1, u"", u""), "invalid cleanup breakpoint identity"},
        {"descriptor with a line feed", removal(2, view, 7, 0, u"a\nb", u""), "invalid cleanup breakpoint descriptor"},
        {"a last text", removal(2, view, 7, 0, u"", u"x"), "invalid cleanup breakpoint descriptor"},
        {"a trailing byte", trailing, "unexpected trailing debugger event fields"},
    };
    base::async::ManualClock clock;
    // The coroutine uses the captures of a temporary closure. That closure lives until run
    // returns, so the coroutine must not outlive this call.
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await connected_pair();
        auto state = dbg::server::channel::make_channel_state();
        // The client end moves into the session, while the peer end stays in this coroutine and
        // keeps the connection open for the whole table.
        auto channel =
            dbg::server::channel::open_persistent_channel(ex, fresh_session(std::move(pair.client)), state, clock);
        for (const auto& c : cases) {
            // Decoding also queues the request: success yields something to wait for, and a
            // refused payload yields just the error.
            auto sent = protocol::decode_cleanup_breakpoint(
                *channel, base::SecureBuffer(std::span<const std::uint8_t>(c.payload.bytes())));
            EXPECT_EQ(sent ? std::string("sent") : sent.error().display(), c.outcome) << c.name;
            // Admission refuses it outside an attach's cleanup; the request itself went through the queue.
            if (sent) {
                auto outcome = co_await dbg::server::channel::await_completion(std::move(*sent));
                EXPECT_EQ(outcome.error().display(), "native request is not admitted in this phase");
            }
        }
        co_await dbg::server::channel::signal_shutdown(*channel);
    }());
}

}  // namespace
}  // namespace request_parts_test
