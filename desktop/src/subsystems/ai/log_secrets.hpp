#pragma once
// The secrets this program knows of (API keys, session cookies), masked in
// every line it logs whatever the line's source: its own messages, and the
// app server's standard error copied into the log. A secret is known from
// the moment a session takes it until the session ends.

#include "base/secure_buffer.hpp"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::subsystems::ai {

class KnownSecrets {
public:
    // Secrets shorter than this are not masked (they would mask ordinary words).
    static constexpr std::size_t kShortest = 8;

    // Known from now on; the token says when it is no longer (its scope).
    class Held {
    public:
        Held() = default;
        Held(KnownSecrets* owner, std::size_t id) : owner_(owner), id_(id) {}
        Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Held& operator=(Held&& other) noexcept;
        ~Held();

    private:
        KnownSecrets* owner_ = nullptr;
        std::size_t id_ = 0;
    };
    [[nodiscard]] Held hold(std::string_view secret);

    // `text` with every known secret replaced by "***".
    std::string mask(std::string_view text) const;

private:
    void drop(std::size_t id);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::size_t, base::SecureString>> secrets_;
    std::size_t next_id_ = 1;
};

// The program's one list.
KnownSecrets& known_secrets();

// A log sink that masks the known secrets in each line, then hands it to
// `inner` (which keeps its own pattern).
class MaskingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    MaskingSink(std::shared_ptr<spdlog::sinks::sink> inner, const KnownSecrets& secrets)
        : inner_(std::move(inner)), secrets_(secrets) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override { inner_->flush(); }
    void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override { inner_->set_formatter(std::move(formatter)); }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
    const KnownSecrets& secrets_;
};

}  // namespace quovanta::subsystems::ai
