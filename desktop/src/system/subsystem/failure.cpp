/*
 * Builds the text of a subsystem's failure and keeps, for one run, the last words and end that go
 * into it. Standard error and error events come in piece by piece and are reduced to one short
 * line each, until a stop is seen. RunWatch guards all its state with one mutex, as its callers
 * may be on different threads. Its end has to be recorded before the second of router_done and
 * start_answered, or neither reports it.
 */
#include "desktop/src/system/subsystem/failure.hpp"

#include "base/json/writer.hpp"

namespace quovanta::system {

namespace {

// A line as kept: its ends' white space and carriage returns off, valid
// UTF-8, at most kLastWordsBytes (cut where a character starts).
std::string kept_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::string text = base::json::to_valid_utf8(line);
    if (text.size() <= kLastWordsBytes) return text;
    // Steps back over UTF-8 continuation bytes (10xxxxxx). If a three-byte character starts at
    // byte 511, the cut moves from 512 to 511 and the character is left out whole; the dots come
    // on top of the limit.
    std::size_t cut = kLastWordsBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
}

}  // namespace

std::string subsystem_failure_text(const SubsystemLabel& label, std::string_view what, std::string_view last_message) {
    std::string text = label.name.empty() || label.name == label.id ? label.id : label.name + " (" + label.id + ")";
    text += ' ';
    text += what;
    if (!last_message.empty()) {
        text += ": ";
        text += last_message;
    }
    return text;
}

// The order decides: a failure text wins over a signal, and a signal over an exit code.
std::string end_text(const process::ProcessState& state) {
    if (state.kind == process::ProcessState::Kind::Failed) return state.failure;
    if (state.signal) return "signal " + std::to_string(*state.signal);
    if (state.code) return "exit status " + std::to_string(*state.code);
    return "exit status unknown";
}

void RunWatch::diagnostics(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // What it says once asked to stop is not why it failed.
    if (stop_seen_) return;
    for (;;) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        // The unfinished line is held only up to what is kept of it.
        if (partial_.size() < kLastWordsBytes * 2) partial_.append(piece.substr(0, kLastWordsBytes * 2 - partial_.size()));
        // Without a line feed the piece waits in partial_ for the next call. Beyond 1024 bytes the
        // rest of a line is dropped.
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        // A blank line does not displace the last one that said something.
        if (auto line = kept_line(partial_); !line.empty()) last_line_ = std::move(line);
        partial_.clear();
    }
}

void RunWatch::error_event(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (stop_seen_) return;
    if (auto line = kept_line(text); !line.empty()) last_error_ = std::move(line);
}

std::string RunWatch::last_message() const {
    std::lock_guard lock(mutex_);
    if (!last_error_.empty()) return last_error_;
    if (auto unfinished = kept_line(partial_); !unfinished.empty()) return unfinished;
    return last_line_;
}

void RunWatch::stop_seen() {
    std::lock_guard lock(mutex_);
    stop_seen_ = true;
}

void RunWatch::ended(const process::ProcessState& state) {
    std::lock_guard lock(mutex_);
    end_ = state;
}

std::optional<process::ProcessState> RunWatch::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

void RunWatch::stop_asked() {
    std::lock_guard lock(mutex_);
    stop_asked_ = true;
}

bool RunWatch::ended_on_its_own() const {
    std::lock_guard lock(mutex_);
    return end_ && !stop_asked_;
}

// Takes no lock itself: the caller must hold mutex_. Each caller sets its own flag under that lock
// first, so the earlier call finds the other flag unset and the later one finds both.
bool RunWatch::report_now() const { return started_ && router_done_ && end_ && !stop_asked_; }

bool RunWatch::router_done() {
    std::lock_guard lock(mutex_);
    router_done_ = true;
    return report_now();
}

bool RunWatch::start_answered() {
    std::lock_guard lock(mutex_);
    started_ = true;
    return report_now();
}

}  // namespace quovanta::system
