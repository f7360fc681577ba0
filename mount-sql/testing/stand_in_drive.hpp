#pragma once
// A stand-in for a whole running drive as the broker meets it: its line in a
// mount-table file, its command pipe (getSqlInfo, getCommandInfo,
// mcpCapture) and its SQL-MCP pipe (Hello and greeting, open, run, cancel,
// commit, rollback, transaction_state, close), served on a thread of its
// own. It speaks the protocol as a mount does, and can be told to get one
// thing wrong that a real mount cannot be made to (a fault, by name):
//
//   greeting-silent, greeting-close, greeting-not-json, greeting-too-long,
//   greeting-zizirur, greeting-version-fraction, greeting-ok-text,
//   greeting-ok-false, greeting-access, greeting-owner-lower,
//   greeting-owner-short        the greeting
//   reply-owner, reply-seq, reply-seq-text, reply-seq-wide,
//   reply-version-fraction, reply-ok-text, reply-no-ok, reply-type,
//   reply-too-long              every reply after the open one
//   open-silent, run-silent, close-silent, cancel-silent
//                               that request goes unanswered
//   run-drops                   a run ends the connection unanswered, as a
//                               drive that was killed
//   stop-reading                after answering the open request the drive
//                               reads nothing more, the connection open
//   close-lingers               the close is answered, but the drive keeps
//                               the connection open after the broker's end
//   open-not-executing, open-versions=<JSON array>, open-long-context
//   late                        replies after the open one wait for release()
//   run-event-other-seq, run-event-parameters   run events the broker
//                               cannot attribute
//   run-event-unsolicited       a run event while no run is current, in
//                               place of the answer to the first request after
//                               the open one
//   context-invalid             run results carry an unusable context
//   connection-state, connection-state-unverified, connection-state-no-flag
//                               the drive ends the connection on its own, in
//                               place of that answer
//   close-unverified            the close reply says cleanup was not verified
//   another-pid                 the description names another process
//   info-too-long, command-info-too-long   discovery replies one byte over
//                               their limits (8 MiB, 64 KiB)
//   command-wrong-id            command-pipe replies name another request
//
// SQL text starting with "SLOW" runs until it is cancelled: the drive sends
// "queryActive" for it and answers the run once a cancel arrives. Other SQL
// is answered at once with one result set naming the text.

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mount_sql_testing {

struct DriveOptions {
    std::string zizirUr = "0000ABCD";
    std::string instanceId = std::string(32, 'A');
    std::string label = "Stand-in";
    std::uint64_t maxMessageBytes = 65'536;
    std::vector<std::uint32_t> valueProfiles{5};
    bool mcpAllowed = true;
    bool commandsAllowed = true;
    std::string fault;
};

class StandInDrive {
public:
    // Serves the drive's pipes in `socket_directory`; with a `mount_table`
    // file, adds the drive's line there (mount point `mount_point`) while it
    // runs.
    StandInDrive(std::string socket_directory, DriveOptions options, std::string mount_table = {},
                 std::string mount_point = {});
    ~StandInDrive();
    StandInDrive(const StandInDrive&) = delete;
    StandInDrive& operator=(const StandInDrive&) = delete;

    const DriveOptions& options() const { return options_; }
    std::string sql_pipe() const;
    std::string command_pipe() const;

    // Requests read so far on the SQL-MCP pipe, by type ("hello" for the
    // first line of a connection; "command pipe <type>" for those of the
    // command pipe), and the last of each as read.
    std::size_t requests(const std::string& type) const;
    std::optional<boost::json::value> last_request(const std::string& type) const;
    // SQL-MCP connections accepted so far, and those still open.
    std::size_t connections() const { return accepted_.load(); }
    std::size_t open_connections() const { return open_.load(); }
    // Writes every reply the "late" fault holds back.
    void release();

    struct State;

private:
    DriveOptions options_;
    std::string mount_table_;
    std::string table_line_;
    std::shared_ptr<State> state_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

}  // namespace mount_sql_testing
