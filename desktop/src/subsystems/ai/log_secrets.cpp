/*
 * Keeps a list of secrets and replaces them in log lines. hold() enters a secret under a fresh id
 * and returns a token whose end removes that entry; MaskingSink runs each message through mask()
 * before the inner sink sees it. The list has its own mutex, as sessions and logging threads may
 * use it at once.
 */
#include "desktop/src/subsystems/ai/log_secrets.hpp"

#include <algorithm>

namespace quovanta::subsystems::ai {

KnownSecrets::Held& KnownSecrets::Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        // The entry held so far is dropped before the other's is taken over. The self-check keeps
        // a self-move from dropping its own.
        if (owner_) owner_->drop(id_);
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

KnownSecrets::Held::~Held() {
    if (owner_) owner_->drop(id_);
}

KnownSecrets::Held KnownSecrets::hold(std::string_view secret) {
    // The empty token has no owner, so its destructor does nothing. This also keeps empty secrets
    // out, on which the loop in mask() would never end.
    if (secret.size() < kShortest) return {};
    std::lock_guard lock(mutex_);
    // A secret held twice has two entries and stays masked until both tokens are gone.
    const std::size_t id = next_id_++;
    secrets_.emplace_back(id, base::SecureString(secret));
    return Held(this, id);
}

void KnownSecrets::drop(std::size_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(secrets_, [id](const auto& s) { return s.first == id; });
}

std::string KnownSecrets::mask(std::string_view text) const {
    std::string out(text);
    std::lock_guard lock(mutex_);
    for (const auto& [id, secret] : secrets_) {
        const std::string_view s = secret.view();
        std::size_t at = 0;
        while ((at = out.find(s, at)) != std::string::npos) {
            out.replace(at, s.size(), "***");
            // Goes on behind the three asterisks just written.
            at += 3;
        }
    }
    return out;
}

KnownSecrets& known_secrets() {
    static KnownSecrets secrets;
    return secrets;
}

void MaskingSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string masked = secrets_.mask(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy = msg;
    // The payload is only a view of `masked`, which must live until the inner sink's log call
    // returns.
    copy.payload = spdlog::string_view_t(masked.data(), masked.size());
    inner_->log(copy);
}

}  // namespace quovanta::subsystems::ai
