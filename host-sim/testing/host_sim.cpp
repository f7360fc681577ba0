/*
 * Runs a host-sim child process for a test and talks to it. start() writes a JSON configuration
 * into a fresh temporary folder, spawns the child and waits for one JSON line on its standard
 * output, which gives the ports. Later requests go through control(), each over its own loopback
 * connection, one JSON line each way. The object owns the folder and the child: the destructor
 * ends the child first and then removes the folder. Failures come back as error strings in
 * std::expected.
 */
#include "host-sim/testing/host_sim.hpp"

#include "platform/src/process/child.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

namespace hostsim::testing {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// mkdtemp writes the final name over the six X's in place, so the pattern has to be a modifiable
// string. An empty TMPDIR counts as unset and falls back to /tmp.
std::expected<fs::path, std::string> make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hostsim-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    return fs::path(pattern);
}

// Must pick the same identity as tls_identity_key(), since a certificate only works with its own
// private key. None gives an empty string, but start() does not ask for it.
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

// The one JSON form of a fault, shared by the configuration's fault list in start() and by
// set_fault() at run time. An empty request and an unset value are left out rather than sent as
// empty or null, so a value of 0 stays distinct from no value.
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
    // One deadline covers the whole line, so output that trickles in cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions of a millisecond, so with less than 1 ms left this already
        // reports the timeout.
        if (left.count() <= 0) return std::unexpected("timed out waiting for the host-sim ready line");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // No data yet: the next turn recomputes the time left and ends at the deadline.
        if (r <= 0) continue;
        // Whatever follows the line is not read by anyone: the pipe is
        // closed after it.
        char block[4096];
        auto n = ::read(fd, block, sizeof block);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A closed pipe also wakes poll, and read then returns 0: the child ended, or closed its
        // output, before completing the line.
        if (n <= 0) return std::unexpected("host-sim exited before it was ready");
        const std::string_view got(block, static_cast<std::size_t>(n));
        const auto end = got.find('\n');
        // Without a newline `end` is npos and substr takes the whole block; with "abc\nxyz" it is
        // 3 and only "abc" is added.
        line.append(got.substr(0, end));
        // Bounds the memory a child can use up by writing without a newline.
        if (line.size() > 65536) return std::unexpected("host-sim ready line too long");
        if (end != std::string_view::npos) return line;
    }
}

// A null pointer (the key was absent) or a value that is not an object gives an empty map, and
// entries that are not integers are skipped. A server missing here later shows up as port 0 in
// port() or tls_port().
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
    // From here on the object owns whatever has been set up, so every early return runs the
    // destructor, which removes the folder once dir_ is set and ends the child once pid_ is set.
    std::unique_ptr<HostSim> sim(new HostSim());
    auto dir = make_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    sim->dir_ = *dir;

    json::object config;
    // The port that control() connects to is not this one but the one the ready line reports under
    // "control".
    config["controlPort"] = 0;
    config["jobCcsid"] = options.job_ccsid;
    config["logLevel"] = "debug";
    config["passwordLevel"] = options.password_level;
    // Time limits stay still unless a test moves them (advanceClock): a loaded
    // machine must not close a slow test's connections.
    config["manualClock"] = true;
    // The optional levels are written only when the test sets them; otherwise their keys are
    // absent from the configuration.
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
        // The keys and certificates are made inside the test's own folder, so they disappear with
        // it.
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
    // Copied last, so that a test's extra key replaces one of the same name set above,
    // "manualClock" or "users" included. The replacement is of the whole value, not a merge.
    for (const auto& kv : options.extra) config[kv.key()] = kv.value();

    auto config_path = sim->dir_ / "host.json";
    {
        // The inner scope closes the file, and so flushes it, before the child is started to read
        // it.
        std::ofstream out(config_path);
        out << json::serialize(config);
        if (!out) return std::unexpected("cannot write " + config_path.string());
    }

    // HOSTSIM_BINARY in the environment names a stand-in to start instead
    // (the fuzz seed capture's recording relay).
    const char* stand_in = std::getenv("HOSTSIM_BINARY");
    platform::process::SpawnOptions spawn{
        .program = stand_in && *stand_in ? stand_in : HOSTSIM_BINARY,
        .arguments = {"--config", config_path.string()},
        // The ready line comes on standard output; the log goes to the
        // test's folder.
        .stdin_mode = platform::process::StreamMode::Inherit,
        .stdout_mode = platform::process::StreamMode::Pipe,
        .stderr_mode = platform::process::StreamMode::File,
        .stderr_file = sim->log_path().string(),
        .open_files = options.open_files,
    };
    // Appended after --config and its path, in the order the test gave them.
    for (const auto& argument : options.arguments) spawn.arguments.push_back(argument);
    // Leak detection left out unless the test checks the exit
    // (options.leak_check), and with it the allocation and free stacks that
    // only a report would show (before the environment's options, so that an
    // ASAN_OPTIONS asking for them wins). A later entry of the sanitizer's
    // options overrides an earlier one.
    if (!options.leak_check) {
        // With ASAN_OPTIONS set to "verbosity=1" the child gets
        // "malloc_context_size=0:verbosity=1:detect_leaks=0". The environment can therefore
        // override the first setting but not the last.
        const char* asan = std::getenv("ASAN_OPTIONS");
        spawn.environment.emplace_back(
            "ASAN_OPTIONS",
            "malloc_context_size=0:" + (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
    }
    // The platform's start shares this process's memory until the exec: a
    // sanitized test maps hundreds of megabytes, and a fork's copy of its
    // page tables (and the page faults after) cost more than the rest of a
    // start, once per test.
    auto child = platform::process::spawn(spawn);
    if (!child) return std::unexpected("cannot start host-sim: " + child.error()->display());
    // Stored before the ready line is awaited, so that a child which never gets ready is still
    // ended and reaped by the destructor.
    sim->pid_ = child->pid;
    sim->pidfd_ = std::move(child->pidfd);
    const base::UniqueFd ready_pipe = std::move(child->stdout_fd);
    auto line = read_line(ready_pipe.get(), options.ready_timeout);
    if (!line) {
        // The log lies in the folder that the destructor removes on this return, so its text is
        // put into the error now or lost.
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
    // The control port is taken only if it is present as an integer; start() does not fail without
    // it.
    if (auto* c = obj.if_contains("control"); c && c->is_int64())
        sim->control_port_ = static_cast<std::uint16_t>(c->get_int64());
    return sim;
}

// The child is stopped before its folder goes, since its log is written there. HOSTSIM_KEEP set to
// anything, even to an empty value, leaves the folder in place for inspection.
HostSim::~HostSim() {
    stop();
    if (!dir_.empty() && !std::getenv("HOSTSIM_KEEP")) {
        // The error_code overload reports a failed removal through `ec` instead of throwing, which
        // would end the program from within a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void HostSim::stop() { (void)terminate(); }

// Asks the child to end with SIGTERM, gives it five seconds, then kills it, and reaps it in either
// case. True only if it ended in time by itself with exit status 0; false also when there was
// nothing to stop.
bool HostSim::terminate() {
    // Makes a second call harmless, such as the destructor's after an explicit stop(). It also
    // keeps 0 and -1 away from kill(), where they mean the caller's process group and every
    // process it may signal.
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    // The process descriptor turns readable when host-sim has ended: the
    // wait ends with it, not at the next turn of a polling loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = false;
    for (;;) {
        // Rounded up, so that a last 0.4 ms waits 1 ms instead of turning into a poll that returns
        // at once before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        ended = r > 0;
        break;
    }
    // SIGKILL cannot be caught or ignored, so the waitpid below, which has no time limit, is not
    // left waiting for a child that ignores SIGTERM.
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    pidfd_ = base::UniqueFd();
    return ended && r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Processor time the child has used since it started, user and system together. Take the
// difference of two calls to measure one stretch of work. The process CPU clock is tried first,
// and /proc is read only if that fails.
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
        // Field 14 is user time and field 15 system time, both in clock ticks; the fields before
        // them are read only to be counted.
        unsigned long long* target = number == 14 ? &utime : number == 15 ? &stime : nullptr;
        if (!target) continue;
        auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *target);
        if (ec != std::errc{} || end != field.data() + field.size()) break;
    }
    // The loop leaves 16 only after both times were parsed. A line that is too short, or a field
    // that is not a plain number, stops it earlier.
    if (number != 16) return std::unexpected("unexpected format of " + path);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::unexpected("clock ticks per second unknown");
    // For example, 150 user and 50 system ticks at 100 ticks per second give 2 seconds.
    return std::chrono::duration<double>(static_cast<double>(utime + stime) / static_cast<double>(ticks));
}

// 0 stands for a server the ready line did not list, so callers can tell it from a usable port.
std::uint16_t HostSim::port(const std::string& server) const {
    auto it = ports_.find(server);
    return it == ports_.end() ? 0 : it->second;
}

std::uint16_t HostSim::tls_port(const std::string& server) const {
    auto it = tls_ports_.find(server);
    return it == tls_ports_.end() ? 0 : it->second;
}

// Sends one request and waits for its answer on a connection opened for this call alone, so no
// state is carried from one request to the next. Succeeds only if the answer is an object whose
// "ok" is true, and then returns that whole object.
std::expected<json::object, std::string> HostSim::control(const json::object& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // The limit applies to each receive, not to the whole answer: a long one may take more than 10
    // seconds as long as data keeps coming.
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
        // MSG_NOSIGNAL turns a connection closed by the child into an error here; without it
        // SIGPIPE would by default end the test process. A send may take only part of the line,
        // hence the loop.
        auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return std::unexpected("control send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    // The answer is one line (a member's state can be hundreds of
    // kilobytes): read in blocks, not a call per byte.
    std::string answer;
    std::size_t looked = 0;
    for (;;) {
        // Only the bytes added by the last receive are searched, so a long answer is not scanned
        // again from its start for each block.
        const auto end = answer.find('\n', looked);
        if (end != std::string::npos) {
            answer.resize(end);
            break;
        }
        looked = answer.size();
        // Makes room for a full block, then the resize after the receive cuts back to what
        // arrived: with 100 bytes held and 50 received, 65636 becomes 150. Without that cut the
        // zero fill would end up inside the answer.
        answer.resize(looked + 65536);
        auto n = ::recv(fd, answer.data() + looked, 65536, 0);
        if (n <= 0) {
            ::close(fd);
            return std::unexpected("control answer missing");
        }
        answer.resize(looked + static_cast<std::size_t>(n));
    }
    ::close(fd);
    json::error_code ec;
    auto v = json::parse(answer, ec);
    if (ec || !v.is_object()) return std::unexpected("control answer is not JSON: " + answer);
    auto& o = v.get_object();
    auto* ok = o.if_contains("ok");
    // A missing or non-boolean "ok" counts as a refusal. The error is the answer's own "error"
    // text or, failing that, the raw answer.
    if (!ok || !ok->is_bool() || !ok->get_bool()) {
        auto* err = o.if_contains("error");
        return std::unexpected(err && err->is_string() ? std::string(err->get_string()) : answer);
    }
    return o;
}

// Sends the fault to the running child in the same form start() uses in the configuration. The
// answer's content is dropped, as control() has already checked its "ok".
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
    // An answer without a "jobs" array gives an empty list, not an error.
    if (auto* a = r->if_contains("jobs"); a && a->is_array()) {
        for (const auto& j : a->get_array()) {
            if (auto* n = j.as_object().if_contains("name"); n && n->is_string()) out.emplace_back(n->get_string());
        }
    }
    return out;
}

}  // namespace hostsim::testing
