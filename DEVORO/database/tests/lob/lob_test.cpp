// LOB values: the reply readers of a locator's length and contents, inline
// LOB fields, the LOB profile of a result, and against a scripted server the
// reading of a batch's locators and their release.

#include "DEVORO/database/src/sql/lob/lob.hpp"
#include "DEVORO/database/tests/support/peer.hpp"

#include <gtest/gtest.h>

namespace devoro::sql::lob {
namespace {

using namespace devoro::sql::testing;

// The one `ccsid` argument fills both CCSID fields, so a column made here never has a stored CCSID
// that differs from its encoding CCSID. The default width of 4 is that of a locator field; inline
// columns must pass their own width, including the four bytes of the length prefix.
SqlColumnDescriptor column(std::uint16_t native_type, SqlType type, std::uint16_t ccsid = 37, std::uint32_t width = 4) {
    return SqlColumnDescriptor{
        .byteLength = width, .nativeType = native_type, .ccsid = ccsid, .encodingCcsid = ccsid, .dataType = type};
}

// The three locator columns differ in how a length turns into bytes. A CLOB or BLOB length counts
// bytes, while a DBCLOB length counts two-byte characters, so a length of 3 means 6 bytes for
// `kDbclobLocator`. CCSID 13488 also matters: the decoder refuses surrogate pairs there, which it
// accepts under 1200.
const SqlColumnDescriptor kClobLocator = column(964, SqlType::clob);
const SqlColumnDescriptor kDbclobLocator = column(968, SqlType::dbclob, 13488);
const SqlColumnDescriptor kBlobLocator = column(961, SqlType::blob, 65535);

// Sections are keyed by code point, so a second section with the same code point would replace the
// first. An empty vector yields a reply with no parameters at all, which is how the tests below
// express a missing length or missing contents.
wire::SqlReply reply_with(std::vector<Section> sections) {
    wire::SqlReply reply{.function = wire::kRetrieveLob};
    for (auto& s : sections) reply.parameters[s.code_point] = std::move(s.data);
    return reply;
}

// The current length as the host sends it: its width (00 04), then 4 bytes.
Bytes length_bytes(std::uint32_t value) {
    Bytes b{0, 4};
    // The shift runs from the highest byte down, giving big-endian order: 16'384 is 0x4000, so the
    // whole field becomes 00 04 00 00 40 00.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return b;
}

// `count` is written as given and is not derived from `data`, so a test can make the announced
// count and the bytes that follow disagree.
Bytes contents(std::uint32_t count, const Bytes& data) {
    Bytes b{0x00, 0x25, 0, 0, 0, 0};
    b.reserve(b.size() + data.size());  // g++ 12 at link time warns of the insert's growth path otherwise
    // Overwrites the four zero placeholders after the two leading bytes, so the data starts at
    // offset 6.
    put32(b, 2, count);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Works for a Result of any value type because it never touches the value. A success turns into
// "<ok>", so a case that expects an error fails with a readable comparison instead of reading an
// error that is not there.
template <class R>
std::string failure_text(const R& r) {
    return r ? "<ok>" : r.error().display();
}

TEST(LobReplies, CurrentLength) {
    struct Case {
        Bytes data;
        // Left empty for the refused inputs; the loop picks its branch by this field, and `error`
        // is compared only when it is empty.
        std::optional<std::uint64_t> length;
        std::string_view error;
    };
    // The reader applies no size limit of its own: 1'048'576 is accepted here although
    // `materialize_rows` refuses a CLOB above 16'384. What it does insist on is six bytes with a
    // width of exactly 4, and a value that fits a signed 32-bit integer, so 0x80000000 counts as
    // negative.
    const Case cases[] = {
        {length_bytes(0), 0, ""},
        {length_bytes(16'384), 16'384, ""},
        {length_bytes(1'048'576), 1'048'576, ""},
        {{}, std::nullopt, "missing LOB current length"},
        {{0}, std::nullopt, "invalid LOB current length representation"},
        // The length without its width is not the host's form.
        {{0, 0, 0, 1}, std::nullopt, "invalid LOB current length representation"},
        {{0, 4, 0, 0, 1}, std::nullopt, "invalid LOB current length representation"},
        {{0, 8, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt, "invalid LOB current length representation"},
        {{0, 2, 0, 0, 0, 1}, std::nullopt, "invalid LOB current length representation"},
        {{0, 0}, std::nullopt, "invalid LOB current length representation"},
        {length_bytes(0x80000000), std::nullopt, "negative LOB current length"},
    };
    for (const auto& c : cases) {
        // Empty data stands for a reply without the length parameter, not for a parameter of zero
        // bytes.
        auto reply = c.data.empty() ? reply_with({}) : reply_with({{wire::kLobLengthCp, c.data}});
        auto length = read_current_length(reply);
        if (c.length) {
            ASSERT_TRUE(length) << failure_text(length);
            EXPECT_EQ(*length, *c.length);
        } else {
            EXPECT_EQ(failure_text(length), c.error);
            // EXPECT_EQ does not stop the test, so the error may only be read after checking again
            // that there is one.
            if (!length) {
                EXPECT_EQ(length.error().category(), ErrorCategory::Protocol);
            }
        }
    }
}

TEST(LobReplies, Contents) {
    struct Case {
        Bytes data;
        // Counted in the column's native units, as the locator length is: 3 for a DBCLOB asks for
        // 6 bytes.
        std::uint64_t requested;
        SqlColumnDescriptor column;
        std::string_view error;
    };
    const std::string_view differ = "LOB contents differ from the requested length";
    // The announced count must equal the requested one, and the byte count must equal the request
    // times the unit size; either mismatch gives the same error. A request of 0 with two bytes
    // attached is refused too, since a probe must bring back no data. In the last case, doubling
    // 0x8000000000000000 for two-byte characters would need 2^64, which no longer fits 64 bits, so
    // the length is refused before any comparison.
    const Case cases[] = {
        {contents(3, {1, 2, 3}), 3, kClobLocator, ""},
        {contents(3, Bytes(6, 0x41)), 3, kDbclobLocator, ""},
        {contents(3, Bytes(5, 0x41)), 3, kDbclobLocator, differ},
        {contents(3, {1, 2, 3}), 3, kDbclobLocator, differ},
        {contents(4, {1, 2, 3}), 3, kClobLocator, differ},
        {contents(3, {1, 2, 3, 4}), 3, kClobLocator, differ},
        {contents(2, {1, 2}), 0, kClobLocator, differ},
        {{}, 3, kClobLocator, "missing LOB contents"},
        {contents(0, {}), 0x8000000000000000ULL, kDbclobLocator, "LOB native length exceeds byte accounting"},
    };
    for (const auto& c : cases) {
        auto reply = c.data.empty() ? reply_with({}) : reply_with({{wire::kLobDataCp, c.data}});
        auto bytes = read_lob_contents(reply, c.requested, c.column);
        if (c.error.empty()) {
            ASSERT_TRUE(bytes) << failure_text(bytes);
            // The reader must hand back only what follows the six-byte header, so the expected
            // bytes start at offset 6 of the section.
            EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), Bytes(c.data.begin() + 6, c.data.end()));
        } else {
            EXPECT_EQ(failure_text(bytes), c.error);
        }
    }
}

TEST(LobValues, PayloadsAndInlineFields) {
    // "A" and U+1F600 in UTF-16 big-endian.
    const Bytes utf16{0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00};
    // A field of `width` bytes: the length prefix, then EBCDIC "A"s.
    const auto inline_field = [](std::int32_t length, std::size_t width) {
        // The whole buffer is filled first and the prefix written over its first four bytes, so
        // `width` must be at least 4. A length of -1 becomes FF FF FF FF, which is how a negative
        // length looks on the wire.
        Bytes b(width, 0xC1);
        put32(b, 0, static_cast<std::uint32_t>(length));
        return b;
    };
    struct Case {
        std::string name;
        // Each decode runs while the list is being built; the loop at the end only compares the
        // stored results.
        Result<SqlValue> value;
        std::optional<SqlValue> expected;
        std::string_view error;
    };
    // The widths decide which check a field meets. `clob` has room for 20'000 bytes, so a length
    // of 16'385 passes the width check and reaches the size limit. `binary_clob` has room for 8
    // only, so a length of 9 fails on the width. `dbclob` holds 20 bytes, that is 10 characters.
    const auto clob = column(408, SqlType::clob, 37, 4 + 20'000);
    const auto dbclob = column(412, SqlType::dbclob, 13488, 4 + 20);
    const auto binary_clob = column(408, SqlType::clob, 65535, 4 + 8);
    std::vector<Case> cases;
    cases.push_back({"blob bytes", decode_lob_payload(Bytes{1, 2}, kBlobLocator), SqlValue::of_bytes({1, 2}), ""});
    // CCSID 65535 marks data that is not to be converted, so the value is returned as bytes even
    // though the column's type is a character LOB.
    cases.push_back({"clob in CCSID 65535 is bytes", decode_lob_payload(Bytes{0xC1}, column(408, SqlType::clob, 65535)),
                     SqlValue::of_bytes({0xC1}), ""});
    cases.push_back({"clob text", decode_lob_payload(ebcdic("Hi"), kClobLocator),
                     SqlValue::of_text(SqlValue::Kind::Text, "Hi"), ""});
    // The same six bytes are decoded twice. Under 13488 the pair D83D DE00 is an error, while the
    // next case, under 1200, joins it into one character of four UTF-8 bytes.
    cases.push_back({"UCS-2 surrogate pair", decode_lob_payload(utf16, kDbclobLocator), std::nullopt,
                     "UCS-2 LOB contains surrogate pairs"});
    cases.push_back({"UTF-16 surrogate pair", decode_lob_payload(utf16, column(968, SqlType::dbclob, 1200)),
                     SqlValue::of_text(SqlValue::Kind::Text, "A\xF0\x9F\x98\x80"), ""});
    // An unknown CCSID must end in an error; neither raw bytes nor substitute characters may be
    // returned as text.
    cases.push_back({"unconvertible CCSID", decode_lob_payload(Bytes{0x41}, column(964, SqlType::clob, 4242)),
                     std::nullopt, "LOB text could not be decoded losslessly"});
    // The four filler "A"s behind the prefix must not show up: only as many bytes as the prefix
    // states belong to the value, here none.
    cases.push_back({"empty inline", decode_lob_field(inline_field(0, 8), clob, 1),
                     SqlValue::of_text(SqlValue::Kind::Text, ""), ""});
    cases.push_back({"inline DBCLOB length counts characters",
                     decode_lob_field(
                         [] {
                             Bytes b(4 + 20, 0);
                             // The prefix counts characters: 5 stands for 10 bytes of text, and
                             // the remaining 10 bytes of the field are ignored. Each character is
                             // big-endian with a zero high byte, so "a" is stored as 00 61 at
                             // offsets 4 and 5.
                             put32(b, 0, 5);
                             for (std::size_t i = 0; i < 5; ++i) b[4 + 2 * i + 1] = static_cast<std::uint8_t>('a' + i);
                             return b;
                         }(),
                         dbclob, 1),
                     SqlValue::of_text(SqlValue::Kind::Text, "abcde"), ""});
    // The limit is inclusive: 16'384 bytes pass and 16'385 do not. The last argument is the
    // column's ordinal, which the next case finds again in the error text.
    cases.push_back({"inline at the limit", decode_lob_field(inline_field(16'384, 4 + 16'384), clob, 2),
                     SqlValue::of_text(SqlValue::Kind::Text, std::string(16'384, 'A')), ""});
    cases.push_back({"inline over the limit", decode_lob_field(inline_field(16'385, 4 + 16'385), clob, 2), std::nullopt,
                     "LOB result exceeds the bounded SQL profile: ValueBytes { actual_byte_length: 16385, max_bytes: "
                     "16384, column_ordinal: 2, native_type: 408 }"});
    cases.push_back({"inline longer than its field", decode_lob_field(inline_field(9, 12), binary_clob, 1),
                     std::nullopt, "inline LOB length exceeds field width"});
    cases.push_back({"negative inline", decode_lob_field(inline_field(-1, 12), binary_clob, 1), std::nullopt,
                     "negative inline LOB length"});
    cases.push_back(
        {"truncated inline", decode_lob_field(Bytes{0, 0, 0}, binary_clob, 1), std::nullopt, "truncated inline LOB"});
    // The four bytes would read as a plausible length of 1, so the native type has to be looked at
    // first. A locator's value can only come from the server, through `materialize_rows`.
    cases.push_back({"locator is not inline", decode_lob_field(Bytes{0, 0, 0, 1}, kClobLocator, 0), std::nullopt,
                     "locator requires owned materialization"});
    for (const auto& c : cases) {
        if (c.expected) {
            ASSERT_TRUE(c.value) << c.name << ": " << failure_text(c.value);
            EXPECT_EQ(*c.value, *c.expected) << c.name;
        } else {
            EXPECT_EQ(failure_text(c.value), c.error) << c.name;
        }
    }
}

TEST(LobProfile, LocatorColumnsAndCommitment) {
    // Builds a result of `locators` CLOB locators, then an optional inline BLOB, then one INTEGER.
    // The order matters to the position checks at the end of the test. The third argument of
    // `column` is the CCSID, so the INTEGER has CCSID 0 and keeps the default width of 4.
    const auto result = [](std::size_t locators, bool inline_lob) {
        query_wire::SqlDescriptorSet set;
        for (std::size_t i = 0; i < locators; ++i) set.columns.push_back(kClobLocator);
        if (inline_lob) set.columns.push_back(column(404, SqlType::blob, 65535, 100));
        set.columns.push_back(column(496, SqlType::int32, 0));
        return set;
    };
    auto eight = admit_lob_result(result(8, false), false);
    ASSERT_TRUE(eight) << failure_text(eight);
    // The admitted result reports its number of locator columns; the INTEGER at the end is not
    // counted.
    EXPECT_EQ(*eight, 8u);
    auto nine = admit_lob_result(result(9, false), false);
    ASSERT_FALSE(nine);
    // The lookup returns null when the error is not a budget error, so this has to stop the test
    // before the pointer is used below.
    ASSERT_NE(query_wire::budget_error_of(nine.error()), nullptr);
    EXPECT_EQ(query_wire::budget_error_of(nine.error())->detail(), SqlBudgetDetail(budget::LocatorColumns{9, 8}));
    EXPECT_EQ(nine.error().category(), ErrorCategory::Data);
    // The refusal under commitment control covers inline LOBs as well: this result has no locator
    // at all. A result without a LOB column is still admitted with the same flag, as checked
    // further down.
    auto manual = admit_lob_result(result(0, true), true);
    EXPECT_EQ(failure_text(manual), "LOB results require NoCommitment");
    if (!manual) {
        EXPECT_EQ(manual.error().category(), ErrorCategory::Unsupported);
    }
    EXPECT_TRUE(admit_lob_result(result(0, false), true));
    EXPECT_EQ(first_locator_column(result(0, true)), std::nullopt);
    auto mixed = result(0, true);
    // The columns are now the inline BLOB at 0, the INTEGER at 1 and the locator at 2. The
    // returned position is therefore zero-based, unlike the one-based ordinals in
    // `PendingLocator`.
    mixed.columns.push_back(kBlobLocator);
    EXPECT_EQ(first_locator_column(mixed), 2u);
}

// The parameters of a request: code point and data, in order.
std::vector<Section> request_parameters(const Bytes& request) {
    std::vector<Section> out;
    // Parameters start behind 40 bytes of header and template. Each has a four-byte length that
    // counts itself and the two-byte code point, so a four-byte locator has a length of 10 and its
    // data runs from offset 6 to 10. The request must be well formed: each length has to be at
    // least 6 and end within the request.
    for (std::size_t at = 40; at + 6 <= request.size();) {
        const std::uint32_t ll = get32(request, at);
        out.push_back({get16(request, at + 4), Bytes(request.begin() + at + 6, request.begin() + at + ll)});
        at += ll;
    }
    return out;
}

TEST(LobRequests, RetrieveAndFree) {
    const auto retrieve = wire::new_request(retrieve_lob_request(0x01020304, 3, 17), 9);
    const Bytes r(retrieve.begin(), retrieve.end());
    EXPECT_EQ(get16(r, 18), 0x1816);
    EXPECT_EQ(get32(r, 20), 0x84000000u);
    // The locator comes first and the requested length second. `LobServer` reads both by position,
    // so a change of this order has to be carried over to its peer as well. The argument 3 ends up
    // in 0x3828 and 17 in 0x3819.
    const std::vector<std::pair<std::uint16_t, Bytes>> expected = {{0x3818, {1, 2, 3, 4}}, {0x3819, {0, 0, 0, 17}},
                                                                   {0x381A, {0, 0, 0, 0}}, {0x381B, {0xF0}},
                                                                   {0x3821, {0xF1}},       {0x3828, {0, 0, 0, 3}}};
    const auto params = request_parameters(r);
    ASSERT_EQ(params.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(params[i].code_point, expected[i].first);
        EXPECT_EQ(params[i].data, expected[i].second);
    }
    const auto freed = wire::new_request(free_lob_request(7), 10);
    const Bytes f(freed.begin(), freed.end());
    EXPECT_EQ(get16(f, 18), 0x1819);
    // A release asks for less in return than a retrieve: the bit 0x04000000 that the retrieve sets
    // is absent, and the locator is its only parameter.
    EXPECT_EQ(get32(f, 20), 0x80000000u);
    ASSERT_EQ(request_parameters(f).size(), 1u);
    EXPECT_EQ(request_parameters(f)[0].data, (Bytes{0, 0, 0, 7}));
}

// A server holding LOB values by locator: answers retrieve and free
// requests, recording (request id, locator, requested length) of each.
struct LobServer {
    struct Value {
        // In native units, as the host reports it: a DBCLOB with 16'384 bytes of data has a length
        // of 8'192.
        std::uint32_t length = 0;
        Bytes data;
        // Reported by the read after the probe (a LOB that changed).
        std::optional<std::uint32_t> later_length;
        // The probe already carries bytes.
        bool probe_with_data = false;
    };
    // A retrieve for a locator that is not listed here throws from `at`. Releases do not consult
    // the map, so the release tests leave it empty.
    std::map<std::uint32_t, Value> values;
    // Locators whose release is answered with SQLCODE -423; a release of any other succeeds.
    std::set<std::uint32_t> refuse_free;
    struct Seen {
        std::uint16_t id;
        std::uint32_t locator;
        std::uint32_t requested;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    // In order of arrival, probes and releases alike with a requested length of 0. The tests
    // compare this list to prove which requests were sent and, as important, which were not.
    std::vector<Seen> seen;

    std::function<awaitable<void>(tcp::socket&)> peer() {
        // The lambda is a coroutine, and its captured `this` lives in the closure, not in the
        // coroutine frame. Both the returned function and the server must therefore outlive the
        // run of the peer.
        return [this](tcp::socket& s) -> awaitable<void> {
            for (;;) {
                Bytes request = co_await read_request(s);
                // An empty request is the only normal way out of the loop; `against` brings it
                // about by dropping the connection.
                if (request.empty()) co_return;
                const auto params = request_parameters(request);
                const std::uint32_t locator = params.empty() ? 0 : get32(params[0].data, 0);
                const std::uint16_t id = get16(request, 18);
                const std::uint32_t requested = id == 0x1816 ? get32(params[1].data, 0) : 0;
                seen.push_back({id, locator, requested});
                std::vector<Section> sections;
                std::int32_t rc = 0;
                if (id == 0x1816) {
                    const auto& v = values.at(locator);
                    // The changed length is shown only to a read that asks for data. The probe,
                    // with a requested length of 0, still gets the first length, so the change
                    // appears between the two requests.
                    const std::uint32_t length = requested != 0 && v.later_length ? *v.later_length : v.length;
                    sections.push_back({0x3810, length_bytes(length)});
                    if (requested != 0 || v.probe_with_data) {
                        // Bytes per native unit, found from the data itself: 16'384 bytes at
                        // length 8'192 give 2, and "abcd" at length 3 gives 1 by integer division.
                        // The test for zero avoids dividing by an empty LOB's length.
                        const std::size_t unit = v.length == 0 ? 1 : v.data.size() / v.length;
                        // A probe that wrongly carries data gets a single unit, enough to
                        // contradict its requested length of 0.
                        const std::uint32_t count = requested != 0 ? requested : 1;
                        sections.push_back(
                            {0x380F, contents(count, Bytes(v.data.begin(), v.data.begin() + count * unit))});
                    }
                } else if (refuse_free.contains(locator)) {
                    // The failure is stated twice, in the SQLCA section and in the return codes of
                    // the reply itself, so both have to carry -423.
                    sections.push_back({0x3807, sqlca(-423, "0F001")});
                    rc = -423;
                }
                co_await write(
                    s, statement_reply(get32(request, 12), id, get16(request, 28), sections, rc == 0 ? 0 : 2, rc));
            }
        };
    }
};

void against(LobServer& server, std::function<awaitable<void>(SqlSession&)> body) {
    // This clock moves only when told to, so a slow test machine cannot use up the operation
    // deadline.
    base::async::ManualClock clock;
    run_peer(server.peer(), [&](std::uint16_t port) -> awaitable<void> {
        auto session = co_await session_to(port, clock);
        EXPECT_TRUE(session);
        // The ASSERT macros contain a plain `return`, which a coroutine does not allow; hence an
        // EXPECT followed by `co_return` here and in the bodies.
        if (!session) co_return;
        // The session needs a statement because the pending locators are kept in it; the release
        // tests fill that list directly.
        session->statement.emplace();
        co_await body(*session);
        // Done after the body so that the peer, which is waiting for a further request, can
        // finish.
        session->connection.reset();
    });
}

query_wire::SqlDescriptorSet columns_of(std::vector<SqlColumnDescriptor> columns) {
    query_wire::SqlDescriptorSet set;
    set.columns = std::move(columns);
    return set;
}

TEST(LobMaterialize, ProbesEveryLocatorOfARowBeforeReadingAny) {
    LobServer server;
    server.values[11] = {.length = 5, .data = ebcdic("hello")};
    server.values[12] = {.length = 0};
    server.values[13] = {.length = 2, .data = {0x00, 0x41, 0x00, 0x42}};
    const auto result = columns_of({kClobLocator, column(496, SqlType::int32, 0), kBlobLocator, kDbclobLocator});
    against(server, [&](SqlSession& session) -> awaitable<void> {
        // A pending locator holds its column's one-based ordinal and the locator. The INTEGER in
        // column 2 is already a value and must come through in its place unchanged.
        std::vector<SqlRow> rows{{PendingLocator{1, 11}, SqlValue::of_integer(SqlValue::Kind::Int32, 7),
                                  PendingLocator{3, 12}, PendingLocator{4, 13}}};
        auto values = co_await materialize_rows(session, std::move(rows), result, session.operation_deadline());
        EXPECT_TRUE(values) << failure_text(values);
        if (!values) co_return;
        EXPECT_EQ((*values)[0],
                  (std::vector<SqlValue>{SqlValue::of_text(SqlValue::Kind::Text, "hello"),
                                         SqlValue::of_integer(SqlValue::Kind::Int32, 7), SqlValue::of_bytes({}),
                                         SqlValue::of_text(SqlValue::Kind::Text, "AB")}));
    });
    using Seen = LobServer::Seen;
    // Three probes come first, then a read for each value that is not empty. Locator 12 has length
    // 0, so its probe suffices and an empty value is returned without a read. Locator 13 is read
    // with 2, its length in characters, not 4 bytes. No release appears: materializing alone does
    // not free the locators.
    EXPECT_EQ(server.seen,
              (std::vector<Seen>{{0x1816, 11, 0}, {0x1816, 12, 0}, {0x1816, 13, 0}, {0x1816, 11, 5}, {0x1816, 13, 2}}));
}

TEST(LobMaterialize, Refusals) {
    struct Case {
        std::string_view name;
        SqlColumnDescriptor column;
        LobServer::Value value;
        std::string_view error;
        // Tells where a refusal happens: 1 means after the probe, before any data was asked for,
        // and 2 means after the read.
        std::size_t requests;
    };
    // The limit is 16'384 bytes whatever the unit: 8'193 DBCLOB characters are reported as 16'386
    // bytes. The values over the limit have no data, since the server must not be asked for it. In
    // the last case the probe asks for 0 and gets one byte, so it fails without a second request.
    const Case cases[] = {
        {"CLOB at the limit", kClobLocator, {.length = 16'384, .data = Bytes(16'384, 0xC1)}, "", 2},
        {"CLOB over the limit",
         kClobLocator,
         {.length = 16'385},
         "LOB result exceeds the bounded SQL profile: ValueBytes { actual_byte_length: 16385, max_bytes: 16384, "
         "column_ordinal: 1, native_type: 964 }",
         1},
        {"DBCLOB at the limit", kDbclobLocator, {.length = 8'192, .data = Bytes(16'384, 0x00)}, "", 2},
        {"DBCLOB over the limit",
         kDbclobLocator,
         {.length = 8'193},
         "LOB result exceeds the bounded SQL profile: ValueBytes { actual_byte_length: 16386, max_bytes: 16384, "
         "column_ordinal: 1, native_type: 968 }",
         1},
        {"length changed",
         kClobLocator,
         {.length = 3, .data = ebcdic("abcd"), .later_length = 4},
         "LOB length changed during retrieval",
         2},
        {"probe with bytes",
         kClobLocator,
         {.length = 3, .data = ebcdic("abc"), .probe_with_data = true},
         "LOB contents differ from the requested length",
         1},
    };
    for (const auto& c : cases) {
        LobServer server;
        server.values[21] = c.value;
        const Case* current = &c;
        against(server, [current](SqlSession& session) -> awaitable<void> {
            std::vector<SqlRow> rows{{PendingLocator{1, 21}}};
            auto set = columns_of({current->column});
            auto values = co_await materialize_rows(session, std::move(rows), set, session.operation_deadline());
            if (current->error.empty()) {
                EXPECT_TRUE(values) << current->name << ": " << failure_text(values);
            } else {
                EXPECT_EQ(failure_text(values), current->error) << current->name;
            }
        });
        EXPECT_EQ(server.seen.size(), c.requests) << c.name;
    }
}

TEST(LobRelease, FreesEachLocatorOnceAndNeverReplays) {
    using Seen = LobServer::Seen;
    {
        LobServer server;
        against(server, [&](SqlSession& session) -> awaitable<void> {
            // Each entry is a locator and its flags; zero flags mean that no release has been
            // tried.
            session.statement->locators.entries = {{31, 0}, {32, 0}};
            auto released = co_await release_pending_locators(session, session.operation_deadline());
            EXPECT_TRUE(released) << failure_text(released);
            // After complete success the list is emptied, and this is what makes the second call
            // below a harmless no-op.
            EXPECT_TRUE(session.statement->locators.entries.empty());
            // An empty list sends nothing.
            EXPECT_TRUE(co_await release_pending_locators(session, session.operation_deadline()));
        });
        EXPECT_EQ(server.seen, (std::vector<Seen>{{0x1819, 31, 0}, {0x1819, 32, 0}}));
    }
    {
        LobServer server;
        server.refuse_free = {42};
        against(server, [&](SqlSession& session) -> awaitable<void> {
            session.statement->locators.entries = {{41, 0}, {42, 0}, {43, 0}};
            auto first = co_await release_pending_locators(session, session.operation_deadline());
            EXPECT_FALSE(first);
            if (!first) {
                EXPECT_EQ(first.error().category(), ErrorCategory::Data);
            }
            // A refused release keeps all the entries, including the one already freed. The flags
            // show how far it got: 41 succeeded, 42 was refused, and 43 was not tried because the
            // loop stops at the first failure.
            const auto& entries = session.statement->locators.entries;
            EXPECT_EQ(entries.size(), 3u);
            if (entries.size() == 3) {
                EXPECT_TRUE(entries[0].flags & kReleaseAttempted);
                EXPECT_TRUE(entries[1].flags & kReleaseAttempted);
                EXPECT_FALSE(entries[2].flags & kReleaseAttempted);
            }
            // Once an attempt is marked, the next call is refused locally as a whole. Even 43,
            // which was never tried, is not sent, so the server still counts two requests.
            auto again = co_await release_pending_locators(session, session.operation_deadline());
            EXPECT_EQ(failure_text(again), "LOB release already attempted; native cleanup cannot be replayed");
        });
        EXPECT_EQ(server.seen, (std::vector<Seen>{{0x1819, 41, 0}, {0x1819, 42, 0}}));
    }
}

}  // namespace
}  // namespace devoro::sql::lob
