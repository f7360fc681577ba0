#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

// glibc's own name of clone(2)'s wrapper. ThreadSanitizer's interceptor of
// `clone` treats the child as a fork's (it resets its bookkeeping there),
// which in a child that shares this process's memory would reset the
// parent's; its own name is not intercepted.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace hostsim::testing {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Everything host-sim's process does between its start and the exec, made
// ready by the test. The child shares the test's memory until it execs (the
// starting thread waits meanwhile), so a start copies none of the test
// process's page tables: a sanitized test maps hundreds of megabytes, and
// copying them (and faulting its pages in again after) cost more than the
// rest of a start, once per test. The child therefore only reads this plan
// and makes system calls directly: no allocation, no libc wrapper that a
// sanitizer intercepts, no signal handler of the test's run in it.
struct ChildPlan {
    pid_t parent;
    int ready_fd;  // becomes standard output: the ready line comes on it
    int log_fd;    // becomes standard error, when >= 0
    const rlimit* open_files;
    const char* binary;
    char* const* argv;
    char* const* envp;
};

// Kernel layout of a signal action (x86-64 and the other 64-bit ports).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

__attribute__((no_sanitize("address", "thread", "undefined"))) int run_host_sim_child(void* arg) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
    // The child dies with the thread that starts it, so no host-sim outlives
    // the test; the test may have ended before the prctl.
    (void)::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != plan.parent) for (;;) ::syscall(SYS_exit_group, 127);
    // The test's handlers go (they would run on the test's memory); then no
    // signal stays blocked (the test blocked them all for the start).
    for (int sig = 1; sig < 65; ++sig) {
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
        if (old.handler != SIG_DFL && old.handler != SIG_IGN) {
            KernelSigaction dfl{};
            dfl.handler = SIG_DFL;
            (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    const unsigned long none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    (void)::syscall(SYS_dup3, plan.ready_fd, STDOUT_FILENO, 0);
    if (plan.log_fd >= 0) (void)::syscall(SYS_dup3, plan.log_fd, STDERR_FILENO, 0);
    // Sockets and pipes of the test process (other hosts, clients) must
    // not live on in this child, or their peers would never see them close.
    (void)::syscall(SYS_close_range, 3u, ~0u, 0);
    if (plan.open_files) (void)::syscall(SYS_setrlimit, RLIMIT_NOFILE, plan.open_files);
    (void)::syscall(SYS_execve, plan.binary, plan.argv, plan.envp);
    for (;;) ::syscall(SYS_exit_group, 127);
}

std::expected<fs::path, std::string> make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hostsim-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    return fs::path(pattern);
}

std::string tls_identity_cert(const TestPki& pki, TlsIdentity id) {
    switch (id) {
        case TlsIdentity::Server:
            return pki.server_cert.string();
        case TlsIdentity::WrongHost:
            return pki.wrong_host_cert.string();
        case TlsIdentity::Untrusted:
            return pki.untrusted_cert.string();
        case TlsIdentity::Expired:
            return pki.expired_cert.string();
        case TlsIdentity::NotYetValid:
            return pki.not_yet_valid_cert.string();
        case TlsIdentity::None:
            break;
    }
    return {};
}

std::string tls_identity_key(const TestPki& pki, TlsIdentity id) {
    switch (id) {
        case TlsIdentity::Server:
            return pki.server_key.string();
        case TlsIdentity::WrongHost:
            return pki.wrong_host_key.string();
        case TlsIdentity::Untrusted:
            return pki.untrusted_key.string();
        case TlsIdentity::Expired:
            return pki.expired_key.string();
        case TlsIdentity::NotYetValid:
            return pki.not_yet_valid_key.string();
        case TlsIdentity::None:
            break;
    }
    return {};
}

json::object fault_json(const Fault& f) {
    json::object o;
    o["fault"] = f.name;
    o["once"] = f.once;
    if (!f.request.empty()) o["request"] = f.request;
    o["server"] = f.server;
    if (f.value) o["value"] = *f.value;
    return o;
}

// Reads one line from `fd` within `timeout`.
std::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected("timed out waiting for the host-sim ready line");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char c;
        auto n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("host-sim exited before it was ready");
        if (c == '\n') return line;
        if (line.size() > 65536) return std::unexpected("host-sim ready line too long");
        line.push_back(c);
    }
}

std::map<std::string, std::uint16_t> port_map(const json::value* v) {
    std::map<std::string, std::uint16_t> out;
    if (!v || !v->is_object()) return out;
    for (const auto& kv : v->get_object()) {
        if (kv.value().is_int64()) out[std::string(kv.key())] = static_cast<std::uint16_t>(kv.value().get_int64());
    }
    return out;
}

}  // namespace

std::expected<std::unique_ptr<HostSim>, std::string> HostSim::start(Options options) {
    std::unique_ptr<HostSim> sim(new HostSim());
    auto dir = make_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    sim->dir_ = *dir;

    json::object config;
    config["controlPort"] = 0;
    config["jobCcsid"] = options.job_ccsid;
    config["logLevel"] = "debug";
    config["passwordLevel"] = options.password_level;
    // Time limits stay still unless a test moves them (advanceClock): a loaded
    // machine must not close a slow test's connections.
    config["manualClock"] = true;
    if (options.signon_datastream_level) config["signonDatastreamLevel"] = *options.signon_datastream_level;
    if (options.command_datastream_level) config["commandDatastreamLevel"] = *options.command_datastream_level;
    json::array users;
    for (const auto& u : options.users) {
        json::object o;
        o["name"] = u.name;
        o["password"] = u.password;
        o["status"] = u.status;
        users.push_back(std::move(o));
    }
    config["users"] = std::move(users);
    if (options.tls != TlsIdentity::None) {
        auto pki = make_test_pki(sim->dir_ / "pki");
        if (!pki) return std::unexpected(pki.error());
        sim->pki_ = *pki;
        json::object tls;
        tls["certificate"] = tls_identity_cert(sim->pki_, options.tls);
        tls["privateKey"] = tls_identity_key(sim->pki_, options.tls);
        config["tls"] = std::move(tls);
    }
    if (!options.faults.empty()) {
        json::array faults;
        for (const auto& f : options.faults) faults.push_back(fault_json(f));
        config["faults"] = std::move(faults);
    }
    for (const auto& kv : options.extra) config[kv.key()] = kv.value();

    auto config_path = sim->dir_ / "host.json";
    {
        std::ofstream out(config_path);
        out << json::serialize(config);
        if (!out) return std::unexpected("cannot write " + config_path.string());
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    // HOSTSIM_BINARY in the environment names a stand-in to start instead
    // (the fuzz seed capture's recording relay).
    const char* stand_in = std::getenv("HOSTSIM_BINARY");
    std::string binary = stand_in && *stand_in ? stand_in : HOSTSIM_BINARY;
    std::string config_arg = config_path.string();
    std::string log_file = sim->log_path().string();
    std::vector<const char*> argv = {binary.c_str(), "--config", config_arg.c_str()};
    for (const auto& argument : options.arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // The environment of the child: this process's, with leak detection
    // left out unless the test checks the exit (options.leak_check). A later
    // entry of the sanitizer's options overrides an earlier one.
    std::vector<std::string> env_text;
    bool have_asan_options = false;
    for (char** e = environ; e && *e; ++e) {
        env_text.emplace_back(*e);
        if (!options.leak_check && env_text.back().starts_with("ASAN_OPTIONS=")) {
            env_text.back() += ":detect_leaks=0";
            have_asan_options = true;
        }
    }
    if (!options.leak_check && !have_asan_options) env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rlimit files{};
    if (options.open_files) files = {static_cast<rlim_t>(*options.open_files), static_cast<rlim_t>(*options.open_files)};
    const ChildPlan plan{.parent = ::getpid(),
                         .ready_fd = pipe_fds[1],
                         .log_fd = log,
                         .open_files = options.open_files ? &files : nullptr,
                         .binary = argv[0],
                         .argv = const_cast<char* const*>(argv.data()),
                         .envp = envp.data()};
    // The child's stack, apart from this thread's (which it must not touch).
    constexpr std::size_t kChildStack = 64 << 10;
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        const int error = errno;
        if (log >= 0) ::close(log);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::unexpected(std::string("mmap: ") + std::strerror(error));
    }
    // No handler of this process runs in the child before it has reset them.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::__clone(run_host_sim_child, static_cast<char*>(stack) + kChildStack,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::munmap(stack, kChildStack);
    if (log >= 0) ::close(log);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return std::unexpected(std::string("clone: ") + std::strerror(clone_error));
    }
    sim->pid_ = pid;
    auto line = read_line(pipe_fds[0], options.ready_timeout);
    ::close(pipe_fds[0]);
    if (!line) {
        std::ifstream log(sim->log_path());
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return std::unexpected(line.error() + (text.empty() ? "" : ": " + text));
    }
    json::error_code ec;
    auto ready = json::parse(*line, ec);
    if (ec || !ready.is_object()) return std::unexpected("host-sim ready line is not JSON: " + *line);
    const auto& obj = ready.get_object();
    sim->ports_ = port_map(obj.if_contains("ports"));
    sim->tls_ports_ = port_map(obj.if_contains("tlsPorts"));
    if (auto* c = obj.if_contains("control"); c && c->is_int64())
        sim->control_port_ = static_cast<std::uint16_t>(c->get_int64());
    return sim;
}

HostSim::~HostSim() {
    stop();
    if (!dir_.empty() && !std::getenv("HOSTSIM_KEEP")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void HostSim::stop() { (void)terminate(); }

bool HostSim::terminate() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return false;
}

std::expected<std::chrono::duration<double>, std::string> HostSim::cpu_time() const {
    if (pid_ <= 0) return std::unexpected("host-sim is not running");
    // The process's CPU clock counts every thread's time to the nanosecond
    // (ended threads included); the figures of /proc/<pid>/stat move in
    // clock ticks of 10 ms, more than a whole benchmark run of small
    // exchanges costs host-sim.
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid_, &clock) == 0 && ::clock_gettime(clock, &used) == 0)
        return std::chrono::duration<double>(static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9);
    const auto path = "/proc/" + std::to_string(pid_) + "/stat";
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::unexpected("cannot read " + path);
    // The command name (field 2) is in parentheses and may hold blanks; the
    // fields after its closing parenthesis start with the state (field 3).
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::unexpected("unexpected format of " + path);
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    int number = 3;
    for (; number <= 15 && fields >> field; ++number) {
        unsigned long long* target = number == 14 ? &utime : number == 15 ? &stime : nullptr;
        if (!target) continue;
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *target);
        if (ec != std::errc{} || end != field.data() + field.size()) break;
    }
    if (number != 16) return std::unexpected("unexpected format of " + path);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::unexpected("clock ticks per second unknown");
    return std::chrono::duration<double>(static_cast<double>(utime + stime) / static_cast<double>(ticks));
}

std::uint16_t HostSim::port(const std::string& server) const {
    auto it = ports_.find(server);
    return it == ports_.end() ? 0 : it->second;
}

std::uint16_t HostSim::tls_port(const std::string& server) const {
    auto it = tls_ports_.find(server);
    return it == tls_ports_.end() ? 0 : it->second;
}

std::expected<json::object, std::string> HostSim::control(const json::object& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(control_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::unexpected(std::string("control connect: ") + std::strerror(errno));
    }
    std::string line = json::serialize(request) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return std::unexpected("control send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char c;
    for (;;) {
        auto n = ::recv(fd, &c, 1, 0);
        if (n <= 0) {
            ::close(fd);
            return std::unexpected("control answer missing");
        }
        if (c == '\n') break;
        answer.push_back(c);
    }
    ::close(fd);
    json::error_code ec;
    auto v = json::parse(answer, ec);
    if (ec || !v.is_object()) return std::unexpected("control answer is not JSON: " + answer);
    auto& o = v.get_object();
    auto* ok = o.if_contains("ok");
    if (!ok || !ok->is_bool() || !ok->get_bool()) {
        auto* err = o.if_contains("error");
        return std::unexpected(err && err->is_string() ? std::string(err->get_string()) : answer);
    }
    return o;
}

std::expected<void, std::string> HostSim::set_fault(const Fault& fault) {
    auto r = control(fault_json(fault));
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> HostSim::clear_faults() {
    json::object o;
    o["clearFaults"] = true;
    auto r = control(o);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::vector<std::string>, std::string> HostSim::jobs() {
    json::object o;
    o["jobs"] = true;
    auto r = control(o);
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> out;
    if (auto* a = r->if_contains("jobs"); a && a->is_array()) {
        for (const auto& j : a->get_array()) {
            if (auto* n = j.as_object().if_contains("name"); n && n->is_string()) out.emplace_back(n->get_string());
        }
    }
    return out;
}

}  // namespace hostsim::testing
