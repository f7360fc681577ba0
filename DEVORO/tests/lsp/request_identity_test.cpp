// Language-server request ids and the staleness of in-flight requests.

#include "DEVORO/src/lsp/request_identity/request_identity.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace devoro::lsp {
namespace {

TEST(LspRequestIdentity, ParsesIds) {
    struct Case {
        std::string json;
        std::optional<LspRequestId> id;
    };
    // The longest text id that is taken; the case with one more 'a' is refused.
    const std::string long_text(256, 'a');
    // Numbers must be integers within 32 signed bits, so 1.0 is refused despite its whole value.
    // 18446744073709551615 fits only an unsigned 64-bit value, which Boost.JSON stores as a
    // separate number kind. The lowest id is written as a subtraction because 2147483648 does not
    // fit an int.
    const Case cases[] = {
        {"0", LspRequestId{0}},
        {"-1", LspRequestId{-1}},
        {"2147483647", LspRequestId{2147483647}},
        {"-2147483648", LspRequestId{std::int32_t{-2147483647 - 1}}},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1.0", std::nullopt},
        {"1.5", std::nullopt},
        {"\"" + long_text + "\"", LspRequestId{long_text}},
        {"\"" + long_text + "a\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"a\\u0000b\"", std::nullopt},
        {"\"7\"", LspRequestId{std::string("7")}},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_request_id(boost::json::parse(c.json)), c.id) << c.json;
}

// The id 7 and the id "7" are different requests to a client, so the reply must carry the same
// JSON type that came in.
TEST(LspRequestIdentity, EchoKeepsTheVariant) {
    EXPECT_EQ(request_id_to_json(LspRequestId{-5}), boost::json::value(-5));
    const auto text = request_id_to_json(LspRequestId{std::string("7")});
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.get_string(), "7");
}

TEST(LspRequestIdentity, FirstReasonWinsAndWakersAreHandedBack) {
    InFlightLspRequest request;
    EXPECT_FALSE(stale_request_error(request));
    int woken = 0;
    request.waiter = [&] { ++woken; };
    std::vector<LspWaker> wakers;
    // Marking moves the waiter into the caller's list instead of running it.
    mark_request_stale(wakers, request, StaleReason::Cancelled);
    ASSERT_EQ(wakers.size(), 1u);
    EXPECT_EQ(woken, 0);  // the caller wakes after releasing its locks
    wakers[0]();
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(request.waiter);
    mark_request_stale(wakers, request, StaleReason::Superseded);
    EXPECT_EQ(wakers.size(), 1u);  // no waiter any more
    // The later Superseded mark did not replace the first reason; it would have given -32801.
    EXPECT_EQ(stale_request_error(request), (LspStaleError{-32800, "Request cancelled"}));
}

TEST(LspRequestIdentity, DocumentRequestsAreMarkedByUri) {
    InFlightTable table;
    // The table and the returned handle share one entry, so a mark made through the table shows in
    // a, b and a2.
    auto add = [&](int id, std::string uri) {
        auto entry = std::make_shared<InFlightLspRequest>();
        entry->documentUri = std::move(uri);
        table.emplace(LspRequestId{id}, entry);
        return entry;
    };
    auto a = add(1, "file:///a.sql");
    auto b = add(2, "file:///b.sql");
    auto a2 = add(3, "file:///a.sql");
    a2->waiter = [] {};
    std::vector<LspWaker> wakers;
    // A URI that matches no entry leaves each request as it was.
    mark_document_requests_stale(table, "file:///none.sql", StaleReason::Superseded, wakers);
    EXPECT_FALSE(stale_request_error(*a));
    mark_document_requests_stale(table, "file:///a.sql", StaleReason::Superseded, wakers);
    EXPECT_EQ(stale_request_error(*a), (LspStaleError{-32801, "Document or SQL context changed"}));
    EXPECT_EQ(stale_request_error(*a2), (LspStaleError{-32801, "Document or SQL context changed"}));
    EXPECT_FALSE(stale_request_error(*b));
    // Two requests matched, but just a2 had a waiter to hand back.
    EXPECT_EQ(wakers.size(), 1u);
    // Shutdown reaches b for the first time and cancels it, while a keeps the reason it got from
    // the document change.
    for (const auto& [id, entry] : table) mark_request_stale(wakers, *entry, StaleReason::ShuttingDown);
    EXPECT_EQ(stale_request_error(*b), (LspStaleError{-32800, "Request cancelled"}));
    EXPECT_EQ(stale_request_error(*a)->code, -32801);
}

}  // namespace
}  // namespace devoro::lsp
