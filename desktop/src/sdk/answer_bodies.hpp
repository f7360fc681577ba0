#pragma once
// Large bodies of the SDK's answers (a file's text, an HTTP response's body)
// handed to the application outside the command bridge. A script message's
// reply carries its answer as one JSON string that is escaped, copied into
// the page's process and parsed again there, and then cloned once more to
// the application's worker; a body above the threshold is instead kept here
// under a random token, the answer carries only its address
//
//   quovanta-ui://<application id>/sdk/answer/<token>
//
// and the SDK fetches that address from the application's worker, the
// scheme sending the body as it is.
//
// An address is good for one fetch, from the application's own origin in
// the web view that made the call; a request from anywhere else is refused
// as not found and leaves the body waiting. A body never fetched is no
// longer served once its lifetime has passed, and its memory goes at the
// next body kept or fetched; the bodies waiting together hold at most a
// bound of memory: past it the command answers the body inline, as for a
// small one.
//
// Thread-safe: bodies are kept from the blocking pool and served on the UI
// thread.

#include "platform/src/webview/shell.hpp"

#include "base/async/clock.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta::sdk::answer_bodies {

// The path below an application's origin that the bodies are served from.
inline constexpr std::string_view kPath = "sdk/answer/";

enum class BodyKind { Text, Bytes };

struct Limits {
    // Bodies longer than this go by address; shorter ones stay inline.
    std::size_t threshold = std::size_t(256) << 10;
    // What the waiting bodies may hold together.
    std::size_t max_held_bytes = std::size_t(64) << 20;
    // How long a body waits for its fetch.
    base::async::Duration lifetime = std::chrono::seconds(60);
};

class AnswerBodies {
public:
    explicit AnswerBodies(base::async::Clock& clock = base::async::steady_clock(), Limits limits = {});

    // For a body above the threshold: keeps it (taking it from `body`) for
    // one fetch by `application_id`'s pages in the web view
    // `webview_label`, and answers its address. None, `body` left as it
    // is, for a body at or below the threshold, when the bound leaves no
    // room for it, or when the system gives no random token.
    std::optional<std::string> keep_if_large(std::string_view application_id, std::string_view webview_label,
                                             std::string& body, BodyKind kind);

    // The scheme's answer for a request below kPath: the body, given up
    // by the store (a second fetch finds nothing), or a refusal; none for
    // a request of any other path.
    std::optional<platform::webview::Asset> serve(const platform::webview::AssetRequest& request);

    // What the waiting bodies hold, once those past their lifetime are dropped.
    std::size_t held_bytes();

private:
    struct Waiting {
        std::string application_id;
        std::string webview_label;
        BodyKind kind;
        std::string body;
        base::async::TimePoint deadline;
    };

    void drop_expired();

    base::async::Clock& clock_;
    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Waiting, std::less<>> waiting_;
    std::size_t held_ = 0;
};

}  // namespace quovanta::sdk::answer_bodies
