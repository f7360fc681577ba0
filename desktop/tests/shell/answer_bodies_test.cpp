// The large answers' bodies waiting for their fetch: which requests take a
// body and which are refused (leaving it for its own caller), one fetch per
// body, the lifetime of a body never fetched on a clock the test moves, and
// the bound on what waiting bodies hold.

#include "desktop/src/sdk/answer_bodies.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quovanta::testing {
namespace {

using platform::webview::AssetRequest;
using sdk::answer_bodies::AnswerBodies;
using sdk::answer_bodies::BodyKind;
using sdk::answer_bodies::Limits;

// Every test builds its AnswerBodies on these limits and a ManualClock, so no real time passes. A
// body goes in through keep_if_large, which returns an address, and comes out through serve, which
// gets a request that asked() makes from that address. held_bytes shows after each step whether a
// body is still waiting. The limits are small enough for short strings to cross them.
constexpr Limits kSmall{.threshold = 8, .max_held_bytes = 64, .lifetime = std::chrono::seconds(30)};

// A request of `address` (its path taken from it) from the web view `view`.
AssetRequest asked(const std::string& address, std::string view = "main",
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
    const auto path = address.find('/', address.find("://") + 3);
    return AssetRequest{.uri = address,
                        .path = address.substr(path),
                        .method = std::move(method),
                        .headers = std::move(headers),
                        .webview_label = std::move(view)};
}

// Swaps only what lies between "://" and the next slash. The path and its token stay right, so a
// refusal can come only from the host.
std::string with_host(const std::string& address, const std::string& host) {
    const auto start = address.find("://") + 3;
    return address.substr(0, start) + host + address.substr(address.find('/', start));
}

TEST(AnswerBodies, ABodyIsTakenOnceByItsApplicationsOwnRequestsInTheCallingView) {
    // Declared before the bodies, so it is destroyed after them.
    base::async::ManualClock clock;
    AnswerBodies bodies(clock, kSmall);
    std::string small = "12345678";
    // Eight bytes equal the threshold and are not taken: a body has to be longer than it.
    EXPECT_EQ(bodies.keep_if_large("app.one", "main", small, BodyKind::Text), std::nullopt);
    EXPECT_EQ(small, "12345678");

    // The accented letter is two bytes in UTF-8, so this is 10 bytes, over the threshold of 8 and
    // counted as 10 by held_bytes.
    std::string text = "caf\xc3\xa9 text";
    const auto address = bodies.keep_if_large("app.one", "main", text, BodyKind::Text);
    ASSERT_TRUE(address);
    // An accepted body is moved out of the caller's string; a refused one leaves the string as it
    // was.
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(address->starts_with("quovanta-ui://app.one/sdk/answer/")) << *address;
    // The 32 characters after the prefix are the token.
    EXPECT_EQ(address->size(), std::string("quovanta-ui://app.one/sdk/answer/").size() + 32);
    EXPECT_EQ(bodies.held_bytes(), 10u);

    // Each refused as not found, the body left waiting.
    struct Refused {
        const char* why;
        AssetRequest request;
        int status;
    } refused[] = {
        {"another application's origin", asked(with_host(*address, "app.two")), 404},
        {"another web view", asked(*address, "application-window"), 404},
        {"a request of another origin", asked(*address, "main", {{"origin", "quovanta-ui://app.two"}}), 404},
        {"the program's page", asked(*address, "main", {{"Origin", "quovanta-app://localhost"}}), 404},
        {"a remote page", asked(*address, "main", {{"Origin", "https://example.com"}}), 404},
        {"a fetch of another site", asked(*address, "main", {{"Sec-Fetch-Site", "cross-site"}}), 404},
        {"a page of another origin", asked(*address, "main", {{"Referer", "quovanta-ui://app.two/index.html"}}), 404},
        {"a worker of another origin", asked(*address, "main", {{"Referer", "blob:quovanta-ui://app.two/c0ffee"}}),
         404},
        {"an origin that only begins alike", asked(*address, "main", {{"Referer", "quovanta-ui://app.one.x/a"}}), 404},
        {"a wrong token", asked(*address + "0"), 404},
        {"a HEAD", asked(*address, "main", {}, "HEAD"), 405},
    };
    for (const auto& row : refused) {
        auto answer = bodies.serve(row.request);
        ASSERT_TRUE(answer) << row.why;
        EXPECT_EQ(answer->status, row.status) << row.why;
        // Checked after each row because all rows share one body. Had an earlier request used it
        // up, the later 404s would prove nothing.
        EXPECT_EQ(bodies.held_bytes(), 10u) << row.why;
    }

    auto taken = bodies.serve(asked(*address, "main",
                                    {{"Origin", "quovanta-ui://app.one"},
                                     {"Referer", "blob:quovanta-ui://app.one/5e1f"},
                                     {"Sec-Fetch-Site", "same-origin"}}));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200);
    EXPECT_EQ(taken->bytes, "caf\xc3\xa9 text");
    EXPECT_EQ(taken->mime, "text/plain; charset=utf-8");
    EXPECT_EQ(bodies.held_bytes(), 0u);
    // Sent without headers, which the fetch of the bytes below shows to be enough, so this 404
    // comes from the body being gone.
    auto again = bodies.serve(asked(*address));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);

    // Bytes as they are, typed as bytes; other paths are not the bodies'.
    std::string bytes("\0\x01\xff\xfe bytes", 10);
    // The length of 10 is given explicitly because the leading zero byte would otherwise end the
    // string at once.
    const auto bytes_address = bodies.keep_if_large("app.one", "main", bytes, BodyKind::Bytes);
    ASSERT_TRUE(bytes_address);
    auto served = bodies.serve(asked(*bytes_address));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->bytes, std::string("\0\x01\xff\xfe bytes", 10));
    EXPECT_EQ(served->mime, "application/octet-stream");
    // No value means the path belongs to someone else, unlike a 404, which is an answer about a
    // body's address.
    EXPECT_EQ(bodies.serve(asked("quovanta-ui://app.one/sdk/fs.js")), std::nullopt);
    EXPECT_EQ(bodies.serve(asked("quovanta-ui://app.one/index.html")), std::nullopt);
}

TEST(AnswerBodies, ABodyNeverFetchedIsDroppedAtTheEndOfItsLifetime) {
    base::async::ManualClock clock;
    AnswerBodies bodies(clock, kSmall);
    std::string text(20, 'x');
    const auto address = bodies.keep_if_large("app.one", "main", text, BodyKind::Text);
    ASSERT_TRUE(address);
    // Still held at 29.999 seconds and gone at exactly 30.
    clock.advance(kSmall.lifetime - std::chrono::milliseconds(1));
    EXPECT_EQ(bodies.held_bytes(), 20u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(bodies.held_bytes(), 0u);
    auto late = bodies.serve(asked(*address));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 404);
}

TEST(AnswerBodies, PastTheBoundABodyStaysWithItsCallerUntilRoomIsMade) {
    base::async::ManualClock clock;
    AnswerBodies bodies(clock, kSmall);
    std::string first(40, 'a');
    const auto kept = bodies.keep_if_large("app.one", "main", first, BodyKind::Text);
    ASSERT_TRUE(kept);
    std::string second(30, 'b');
    // 40 + 30 = 70 exceeds 64, although the waiting 40 belong to another application: the bound is
    // shared. The 24 below reach exactly 64 and are accepted.
    EXPECT_EQ(bodies.keep_if_large("app.two", "main", second, BodyKind::Text), std::nullopt);
    EXPECT_EQ(second, std::string(30, 'b'));
    std::string fits(24, 'c');
    EXPECT_TRUE(bodies.keep_if_large("app.two", "main", fits, BodyKind::Text));
    EXPECT_EQ(bodies.held_bytes(), 64u);
    // A fetch, or the end of a lifetime, makes room again.
    ASSERT_TRUE(bodies.serve(asked(*kept)));
    // The fetch freed 40 bytes, leaving 24, so the 30 refused before now fit.
    EXPECT_TRUE(bodies.keep_if_large("app.two", "main", second, BodyKind::Text));
    clock.advance(kSmall.lifetime);
    // As large as the whole bound, so it is accepted only if both waiting bodies have been
    // dropped.
    std::string whole(64, 'd');
    EXPECT_TRUE(bodies.keep_if_large("app.one", "main", whole, BodyKind::Text));
}

}  // namespace
}  // namespace quovanta::testing
