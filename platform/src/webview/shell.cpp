/*
 * Every way a reply can end, answered or dropped, goes through `answer`, which empties `deliver_`,
 * so one call is delivered at most once; `table_source` separately serves assets from a map it
 * owns.
 */
#include "platform/src/webview/shell.hpp"

namespace platform::webview {

Reply::Reply(Deliver deliver) : deliver_(std::move(deliver)) {}

// A moved-from std::function has an unspecified state; the exchange surely empties it, so the
// source's destructor stays silent.
Reply::Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (deliver_) {
            answer(std::unexpected(std::string("the command gave no answer")));
        }
        deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (deliver_) {
        answer(std::unexpected(std::string("the command gave no answer")));
    }
}

void Reply::ok(std::string json) { answer(std::move(json)); }

void Reply::fail(std::string text) { answer(std::unexpected(std::move(text))); }

void Reply::answer(Answer answer) {
    // Emptied before the call, so a second answer, even from inside `deliver`, does nothing.
    if (auto deliver = std::exchange(deliver_, nullptr)) {
        deliver(std::move(answer));
    }
}

AssetSource table_source(std::map<std::string, Asset, std::less<>> table) {
    return [table = std::move(table)](const AssetRequest& request) -> Asset {
        // Paths match exactly: "/" does not find "/index.html".
        if (auto found = table.find(request.path); found != table.end()) {
            return found->second;
        }
        return Asset{.bytes = "Not Found", .mime = "text/plain; charset=utf-8", .status = 404, .headers = {}};
    };
}

}  // namespace platform::webview
