#pragma once
// The app server's output split into lines as they are read: the line feed
// removed, and one carriage return before it; a last line without a line
// feed counts. A line over kMaxLine or one that is not UTF-8 fails the
// read. The lines go into runs of at most `run_lines` lines each; a line
// that lies whole in one read stays where it was read (its run keeps the
// read's buffer), one that spans reads is gathered and copied once.

#include "desktop/src/subsystems/ai/agent/session/events.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::subsystems::ai::agent::app_server_process {

inline constexpr std::size_t kMaxLine = std::size_t(32) << 20;
// The read's failure for a line over kMaxLine.
inline constexpr std::string_view kTooLongRead = "a line longer than 33554432 bytes";
static_assert(kMaxLine == 33554432);

class LineSplitter {
public:
    explicit LineSplitter(std::size_t run_lines = std::numeric_limits<std::size_t>::max()) : run_lines_(run_lines) {}
    // Takes the `size` bytes `block` starts with; complete lines go to the
    // runs of `out` (those lying in `block` as views of it). An error text
    // ends it. Whether a run took a view of the block: then the block must
    // not be written again while a run lives.
    std::optional<std::string> feed(const session::LineRun::Block& block, std::size_t size, std::vector<session::LineRun>& out,
                                    bool& viewed) {
        std::string_view data(block.get(), size);
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl);
            if (pending_.size() + piece.size() > kMaxLine) return std::string(kTooLongRead);
            if (nl == std::string_view::npos) {
                pending_.append(piece);
                break;
            }
            data.remove_prefix(nl + 1);
            std::optional<std::string> failure;
            if (pending_.empty()) {
                failure = complete(piece, &block, out, data.size());
                if (!failure) viewed = true;
            } else {
                pending_.append(piece);
                failure = complete(pending_, nullptr, out, data.size());
                release_pending();
            }
            if (failure) return failure;
        }
        return std::nullopt;
    }
    // The end of the stream: the last line without a line feed.
    std::optional<std::string> finish(std::vector<session::LineRun>& out) {
        if (pending_.empty()) return std::nullopt;
        auto failure = complete(pending_, nullptr, out, 0);
        release_pending();
        return failure;
    }

private:
    // `rest`: what the read holds after the line (room for the run); `block`:
    // where the line lies, or null when it is to be copied.
    std::optional<std::string> complete(std::string_view line, const session::LineRun::Block* block, std::vector<session::LineRun>& out,
                                        std::size_t rest) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!base::json::is_valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
        if (out.empty() || out.back().size() >= run_lines_) {
            // Room for the lines the read holds after this one, guessed
            // from this one's length (a run grows past the guess as needed).
            out.emplace_back();
            out.back().reserve(std::min(run_lines_, rest / (line.size() + 1) + 1));
        }
        if (block) out.back().add_in(*block, line);
        else out.back().add(line);
        return std::nullopt;
    }
    // Empties the gathered line (a large buffer is let go).
    void release_pending() {
        pending_.clear();
        if (pending_.capacity() > kKeptRoom) std::string().swap(pending_);
    }
    // The room a gathered line keeps for the next at most.
    static constexpr std::size_t kKeptRoom = std::size_t(256) << 10;
    std::string pending_;
    std::size_t run_lines_;
};

}  // namespace quovanta::subsystems::ai::agent::app_server_process
