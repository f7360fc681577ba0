/*
 * Runs coroutine bodies on one runtime shared by the whole process and gives plain threads a time
 * limit on their results. The polling helpers pause 2 ms between checks and give up at a deadline
 * on the real clock. The process checks read Linux's /proc, so they see processes this one did not
 * start. The guards undo in their destructors what they or a test set up: a folder, an environment
 * variable, a reader stuck on a fifo.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace quovanta_test {

// Built on the first call and shared by every later caller, so tasks that one test leaves running
// share its two threads with the next test.
base::async::Runtime& runtime() {
    static base::async::Runtime rt({.worker_threads = 2});
    return rt;
}

bool run_until_done(base::async::Awaitable<void> body, std::chrono::seconds limit) {
    auto handle = runtime().spawn(std::move(body));
    std::promise<base::async::JoinResult<void>> done;
    auto future = done.get_future();
    // A second task joins the body and passes the result to a promise, because a plain thread can
    // wait on a future with a limit. The lambda captures nothing: the handle is copied into the
    // coroutine, and `p` refers to `done` in this stack frame.
    runtime().spawn([](base::async::JoinHandle<void> h, std::promise<base::async::JoinResult<void>>& p) -> base::async::Awaitable<void> {
        p.set_value(co_await h.join());
    }(handle, done));
    if (future.wait_for(limit) != std::future_status::ready) {
        handle.abort();
        ADD_FAILURE() << "test body did not finish";
        // The joining task still refers to `done`, so this frame must stay until the aborted body
        // has been joined. Its outcome is then read below as usual.
        future.wait();
    }
    auto outcome = future.get();
    if (!outcome) {
        ADD_FAILURE() << outcome.error().display();
        return false;
    }
    return true;
}

base::async::Awaitable<bool> advance_when_asleep(base::async::ManualClock& clock, base::async::Duration step,
                                                 std::size_t sleepers, std::chrono::milliseconds limit) {
    auto& real = base::async::steady_clock();
    const auto until = real.now() + limit;
    // A task that falls asleep after the clock has moved would count from the new time and miss
    // this step, hence the wait for sleepers first.
    while (clock.sleepers() < sleepers) {
        if (real.now() >= until) co_return false;
        co_await real.sleep_for(std::chrono::milliseconds(2));
    }
    clock.advance(step);
    co_return true;
}

// The condition is checked before the deadline, so one that already holds succeeds even with a
// limit of zero. The calling thread itself sleeps; coroutines use `eventually` instead.
bool eventually_blocking(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// The state and process group of a process from /proc/<pid>/stat; nullopt
// when it has ended (or was reaped meanwhile).
struct ProcessState {
    char state;
    pid_t group;
};
std::optional<ProcessState> process_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command (field 2) is in parentheses and may hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The last parenthesis ends the command even when the command contains one: "12 (a) b) S 1 12"
    // leaves " S 1 12", which reads as state S, parent 1, group 12.
    std::istringstream rest(text.substr(close + 1));
    ProcessState s{};
    pid_t parent = 0;
    if (!(rest >> s.state >> parent >> s.group)) return std::nullopt;
    return s;
}

bool living(const ProcessState& s) { return s.state != 'Z' && s.state != 'X'; }

}  // namespace

bool group_lives(pid_t pgid) {
    // Signal 0 delivers nothing and just asks whether the group exists. Other errors, such as a
    // lack of permission, still mean that it does, and success may be down to zombies alone, so
    // /proc decides.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto s = process_state(name);
        if (s && s->group == pgid && living(*s)) return true;
    }
    return false;
}

bool process_lives(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    const auto s = process_state(std::to_string(pid));
    return s && living(*s);
}

std::size_t descriptors_open_on(pid_t pid, const std::filesystem::path& file) {
    std::size_t n = 0;
    std::error_code ec;
    // The links in /proc/<pid>/fd hold resolved absolute paths, so the given path is resolved
    // before it is compared.
    const auto target = std::filesystem::weakly_canonical(file, ec);
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(it->path(), lec) == target) ++n;
    }
    return n;
}

bool holds_connection(pid_t pid, unsigned short local, unsigned short remote) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
    // the addresses as hexadecimal "ADDRESS:PORT".
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::string inode;
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        // The port follows the colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
        auto port_of = [](const std::string& address) {
            const auto colon = address.find(':');
            return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        // A loopback connection has a row for each end with the ports swapped, so the order of
        // `local` and `remote` picks the end. Inode 0 marks a row that no open socket stands
        // behind.
        if (port_of(local_address) == local && port_of(remote_address) == remote && node != "0") inode = node;
    }
    if (inode.empty()) return false;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(it->path(), lec) == target) return true;
    }
    return false;
}

FifoReadersReleased::~FifoReadersReleased() {
    // Without O_NONBLOCK this open would itself wait for a reader; with it, the open fails at once
    // when there is none.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quovanta-test-XXXXXX").string();
    // mkdtemp fills in the X's in place. If it fails, `path_` stays empty and the destructor
    // removes nothing.
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

unsigned short unused_listen_port() {
    constexpr unsigned kFirst = 20000;
    constexpr unsigned kCount = 12000;
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const unsigned start = random() % kCount;
    for (unsigned tried = 0; tried < 500; ++tried) {
        // 7919 and 12000 share no factor, so the 500 tries are 500 different ports from 20000 to
        // 31999. A start of 11000 gives 31000, then 18919 % 12000 = 6919, so 26919.
        const auto port = static_cast<unsigned short>(kFirst + (start + tried * 7919) % kCount);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv can invalidate the pointer. An unset variable stays
    // nullopt, distinct from an empty one, so the destructor knows whether to unset it.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

bool have_program(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::optional<std::string> run_script(const std::string& interpreter, const std::string& file_name, const std::string& script,
                                      const std::string& input) {
    if (!have_program(interpreter)) return std::nullopt;
    TempDir dir;
    write_file(dir.path() / file_name, script);
    write_file(dir.path() / "input", input);
    const std::string command = interpreter + " " + (dir.path() / file_name).string() + " < " + (dir.path() / "input").string() + " 2>&1";
    // Input comes from a file because popen gives a pipe in one direction. The exit status is not
    // reported, so callers judge by the text.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

}  // namespace quovanta_test
