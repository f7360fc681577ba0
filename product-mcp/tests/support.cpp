/*
 * Gives tests a temporary working directory and a way to run a child process with captured output.
 * WorkDir changes the current directory of the whole process and restores the one it found, so
 * nested objects must end in reverse order of creation. run_program feeds input and drains both
 * outputs in one poll loop, then collects the exit status.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace mcp_test {

WorkDir::WorkDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("mcp_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    // Resolves links in the temporary path, so path() equals the resolved paths that tests expect
    // in answers. The directory must exist first.
    path_ = std::filesystem::canonical(path_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
}

// Leaves the directory before deleting it, and uses the error_code overloads so that a failure
// does not throw from the destructor.
WorkDir::~WorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void WorkDir::write(const std::string& relative, const std::string& content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string WorkDir::read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessResult run_program(const std::string& program, const std::string& input, const std::filesystem::path& cwd,
                          const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's spare pipe ends. Otherwise it would hold the write end of
    // its own input and never see end of file.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& add : env) {
        // The name keeps its "=", so "A=1" replaces "A=0" but leaves "AB=2" alone.
        const auto name = add.substr(0, add.find('=') + 1);
        std::erase_if(envs, [&](const std::string& s) { return s.starts_with(name); });
        if (add.size() > name.size() || add.back() != '=') envs.push_back(add);
    }
    // These pointers refer into envs, which must not change from here on.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult r;
    std::size_t written = 0;
    // Nonblocking, since a blocked write could deadlock with a child that waits for its output to
    // be read.
    int in_fd = in[1];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0], err_fd = err[0];
    char buf[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        // -1 marks a pipe not polled in this round; slots shift as pipes close.
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_fd >= 0) fds[idx_in = n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[idx_out = n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[idx_err = n++] = {err_fd, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A reader that has gone (EPIPE) counts as all written, which closes the pipe.
            if (w < 0 && errno != EAGAIN) written = input.size();
            if (written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        auto drain = [&](int& fd, std::string& into, int idx) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t k = ::read(fd, buf, sizeof buf);
            if (k > 0) {
                into.append(buf, static_cast<std::size_t>(k));
            } else if (k == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        };
        drain(out_fd, r.out, idx_out);
        drain(err_fd, r.err, idx_err);
    }
    if (in_fd >= 0) ::close(in_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 yields 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace mcp_test
