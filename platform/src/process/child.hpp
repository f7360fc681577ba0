#pragma once
// Child processes on this platform: started with a clone that shares this
// process's memory until the exec (as vfork does), each in a process group of
// its own (a kill reaches the child and whatever it started in that group),
// ended with the parent by PR_SET_PDEATHSIG, inheriting no
// descriptor but the three standard streams (every descriptor this code
// creates is O_CLOEXEC). The end of a child is watched through a pidfd, which
// the runtime's reactor can wait on, and reaped exactly once.
//
//   auto child = platform::process::spawn({.program = "/bin/sh", .arguments = {"-c", "echo hi"}});
//   auto status = co_await platform::process::wait_exit(*child);  // reaps
//
// The pipe ends the parent keeps are non-blocking and close-on-exec.

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

enum class StreamMode {
    Pipe,     // a new pipe; the parent keeps the other end
    Null,     // /dev/null
    Inherit,  // the parent's own stream
    File,     // the file named in SpawnOptions (input: read; output: created or emptied, mode 0600)
};

struct SpawnOptions {
    // Run as given: a name without a slash is looked up in PATH.
    std::string program;
    // When 0 or more: the file this descriptor is open on (O_PATH will do) is
    // run, whatever `program` names by then, and `program` is only argv[0].
    // A caller that checked the file on this descriptor thus runs what it
    // checked. A script (a `#!` line) keeps the descriptor, under the same
    // number, in its interpreter, which reads the script through it
    // ("/dev/fd/N" is then the script's name); a program gets no copy. The
    // descriptor stays the caller's.
    int program_fd = -1;
    // argv[1..]; argv[0] is `program`.
    std::vector<std::string> arguments;
    // Set on top of the inherited environment, in order; a later pair for the
    // same name wins. Names are compared case-sensitively, as POSIX does.
    std::vector<std::pair<std::string, std::string>> environment;
    // Names left out of the inherited environment (before `environment`).
    std::vector<std::string> unset_environment;
    std::optional<std::string> working_directory;
    StreamMode stdin_mode = StreamMode::Pipe;
    StreamMode stdout_mode = StreamMode::Pipe;
    StreamMode stderr_mode = StreamMode::Pipe;
    // The files of the streams given as File.
    std::string stdin_file;
    std::string stdout_file;
    std::string stderr_file;
    // The child's limit of open descriptors (soft and hard), when set; a
    // limit the child may not take fails the start.
    std::optional<std::uint64_t> open_files;
    // SIGKILL when the thread that started the child ends (the process, in
    // practice: start children from long-lived threads).
    bool die_with_parent = true;
};

// A started child. The pipe ends are present for the streams given as Pipe.
struct Child {
    pid_t pid = -1;  // also the id of its process group
    base::UniqueFd pidfd;
    base::UniqueFd stdin_fd;
    base::UniqueFd stdout_fd;
    base::UniqueFd stderr_fd;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
};

// Starts the child. A program that cannot be executed (missing, not
// executable, a bad working folder) fails here with the system's error, and
// no process is left behind.
base::Result<Child> spawn(const SpawnOptions& options);

// Sends `signal` to the child's whole process group. A group that is gone
// counts as done.
void signal_group(pid_t group, int signal);

// Waits until the child has ended and reaps it. Cancellable (the child is
// then left unreaped; a later call can still reap it).
base::async::Awaitable<base::Result<ExitStatus>> wait_exit(Child& child);

// Waits until the child has ended, without reaping it: until it is reaped,
// its process id and its group's id stay taken, so a signal to its group
// reaches only what it left in the group. Cancellable.
base::async::Awaitable<base::Result<void>> wait_ended(Child& child);

// Reaps the child if it has ended; none while it runs.
base::Result<std::optional<ExitStatus>> try_wait(Child& child);

// The words of a command line for `/bin/sh -c`: the text split at blanks
// (spaces and tabs), double quotes grouping (they are removed; a quote never
// closed runs to the end), and each word single-quoted, so that no
// separator, redirection, pipe, substitution, variable or glob of the
// shell acts. An empty text gives an empty command.
std::string quote_simple_command(std::string_view text);

// One word in single quotes for the shell: ' becomes '\''.
std::string shell_single_quote(std::string_view word);

}  // namespace platform::process
