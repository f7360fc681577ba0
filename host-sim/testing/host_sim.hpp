#pragma once
// Test support for the simulated host: starts the host-sim binary as a child
// process with a generated configuration in a temporary directory, waits for
// its ready line, exposes its ports, the test CA bundle and a control client
// for faults, and stops the process when the handle is destroyed.
//
//   auto sim = hostsim::testing::HostSim::start({.password_level = 0});
//   ASSERT_TRUE(sim) << sim.error();
//   connect_to("localhost", (*sim)->port("signon"));
//   (*sim)->set_fault({.name = "hang", .server = "command"});

#include "base/unique_fd.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hostsim::testing {

// A test certificate authority and the server identities it issues.
struct TestPki {
    std::filesystem::path ca_cert;      // trust this bundle in clients
    std::filesystem::path server_cert;  // localhost + 127.0.0.1, signed by the CA
    std::filesystem::path server_key;
    std::filesystem::path wrong_host_cert;  // wrong.invalid only, signed by the CA
    std::filesystem::path wrong_host_key;
    std::filesystem::path untrusted_cert;  // localhost + 127.0.0.1, signed by another CA
    std::filesystem::path untrusted_key;
    std::filesystem::path expired_cert;  // localhost, signed by the CA, valid until yesterday
    std::filesystem::path expired_key;
    std::filesystem::path not_yet_valid_cert;  // localhost, signed by the CA, valid from tomorrow
    std::filesystem::path not_yet_valid_key;
};

// Writes a fresh CA and server identities (EC P-256) into `dir`.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir);

// Which certificate the TLS twins present.
enum class TlsIdentity { None, Server, WrongHost, Untrusted, Expired, NotYetValid };

struct TestUser {
    std::string name;
    std::string password;
    std::string status = "enabled";  // enabled, revoked, expired, passwordNone
};

struct Fault {
    std::string name;
    std::string server = "*";
    std::string request;  // empty = the fault's default reply point
    bool once = false;
    std::optional<std::int64_t> value;
};

struct Options {
    int password_level = 2;
    std::uint32_t job_ccsid = 37;
    std::optional<std::uint16_t> signon_datastream_level;
    std::optional<std::uint16_t> command_datastream_level;
    std::vector<TestUser> users = {{"TESTUSER", "Secret1"}};
    TlsIdentity tls = TlsIdentity::Server;
    std::vector<Fault> faults;  // set from the start
    // Top-level keys merged over the generated configuration (libraries,
    // ifsRoot, rle, ...); see host-sim/README.md.
    boost::json::object extra;
    // Command-line arguments after --config (e.g. --user-file PATH).
    std::vector<std::string> arguments;
    // The open-file limit (soft and hard) host-sim starts with, when set.
    std::optional<std::size_t> open_files;
    std::chrono::milliseconds ready_timeout{20000};
    // Leak detection when host-sim exits (sanitizer builds). A leak shows
    // only where the test checks how host-sim ended (terminate()): otherwise
    // its report would go with the log in the test's folder. Without it a
    // start and stop takes about a sixth less CPU time, and the test job
    // starts host-sim about 560 times. Without it host-sim also keeps no
    // stack of where each block was allocated and freed (AddressSanitizer's
    // malloc_context_size=0: every fault is still found and reported with
    // the stack that met it; a start took 15% less CPU time, 36.9-41.3 ms
    // against 43.1-49.0, and 42% fewer page faults). An ASAN_OPTIONS of the
    // test's environment that sets malloc_context_size is followed.
    bool leak_check = false;
};

// The child is tied to the thread that starts it (it is killed when that
// thread ends), so start and keep a HostSim on the test's own thread.
class HostSim {
public:
    static std::expected<std::unique_ptr<HostSim>, std::string> start(Options options = {});
    ~HostSim();
    HostSim(const HostSim&) = delete;
    HostSim& operator=(const HostSim&) = delete;

    // Plain and TLS port of a server ("signon", "command", ...); 0 when absent.
    std::uint16_t port(const std::string& server) const;
    std::uint16_t tls_port(const std::string& server) const;
    std::uint16_t control_port() const { return control_port_; }
    // PEM bundle of the test CA (empty without TLS).
    const std::filesystem::path& ca_bundle() const { return pki_.ca_cert; }
    const TestPki& pki() const { return pki_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path log_path() const { return dir_ / "host-sim.log"; }
    pid_t pid() const { return pid_; }
    // CPU time the host-sim process has used so far (user + system, all its
    // threads), from its CPU clock; fails once the process is gone.
    std::expected<std::chrono::duration<double>, std::string> cpu_time() const;

    // One control request and its answer line parsed; fails when the answer
    // is not {"ok":true,...}.
    std::expected<boost::json::object, std::string> control(const boost::json::object& request);
    std::expected<void, std::string> set_fault(const Fault& fault);
    std::expected<void, std::string> clear_faults();
    // The server jobs alive right now.
    std::expected<std::vector<std::string>, std::string> jobs();

    // Ends the process (SIGTERM, then SIGKILL after a bounded wait).
    void stop();
    // Ends the process like stop(); true when it ended by itself after
    // SIGTERM, with exit status 0, before the wait ran out.
    bool terminate();

private:
    HostSim() = default;
    std::filesystem::path dir_;
    TestPki pki_;
    pid_t pid_ = -1;
    base::UniqueFd pidfd_;  // readable once the process has ended
    std::map<std::string, std::uint16_t> ports_;
    std::map<std::string, std::uint16_t> tls_ports_;
    std::uint16_t control_port_ = 0;
};

}  // namespace hostsim::testing
