#pragma once
// A stand-in for a running mount's pipes, for what a real mount cannot be
// made to do: it listens on a pipe's socket in a given directory and answers
// every request line with the bytes a test's script gives (refusals, wrong
// identities, over-long or unterminated lines, silence). Requests are read as
// a mount reads them: one line each, parsed on its own.

#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mount_sql_testing {

class StandInMount {
public:
    // What to write back for one request line (its parsed value, or null when
    // it is no JSON, and its text): the bytes as they are, LF included; none
    // to close the connection without a word.
    using Script = std::function<std::optional<std::string>(const boost::json::value& request, std::string_view line)>;

    // Serves `pipe_name` in `socket_directory` (first-instance rule) on a
    // thread of its own until destroyed.
    StandInMount(const std::string& socket_directory, const std::string& pipe_name, Script script);
    ~StandInMount();
    StandInMount(const StandInMount&) = delete;
    StandInMount& operator=(const StandInMount&) = delete;

    // Requests read so far (all connections).
    std::size_t requests() const { return requests_.load(); }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::atomic<std::size_t> requests_{0};
    std::thread thread_;
};

}  // namespace mount_sql_testing
