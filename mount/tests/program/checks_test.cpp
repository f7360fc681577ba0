/*
 * Checks what happens between parsed options and a working mount: service ports and TLS trust, the
 * size limit, listing filters, the user profile and password, and the capabilities line. Most
 * tests fill an Args by hand and call one check, so the command-line parser plays no part. The
 * bundle tests write PEM files into a temporary folder that the TempDir fixture makes, while the
 * trust test signs on to a running host-sim. The password tests use a real pseudo-terminal and a
 * pipe, because echo and end of input can't be shown with string streams.
 */
#include "mount/src/main/checks.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "mount/src/main/capabilities.hpp"
#include "mount/tests/program/program_support.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace program_test {
namespace {

using voduzo::main::Args;
namespace fs = std::filesystem;

// Reads the file in binary so that PEM text comes back byte for byte. A file that can't be opened
// gives an empty string and no error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a folder with a new set of test certificates. Tests add their own bundles
// through write() and need not delete them.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. Tests within one
        // process use the same name in turn, which works because TearDown removes the folder
        // between them.
        dir_ = fs::temp_directory_path() / ("voduzo-checks-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        auto pki = hostsim::testing::make_test_pki(dir_ / "pki");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty pki_. TearDown still runs and removes the folder.
        ASSERT_TRUE(pki) << pki.error();
        pki_ = *pki;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& content) {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the caller gets its path. Writing to a name again replaces
        // the content.
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }
    fs::path dir_;
    hostsim::testing::TestPki pki_;
};

using ServiceOptions = TempDir;

// An explicit port replaces the default of its own service only: with TLS and command port 7000,
// sign-on stays at 9476 and file at 9473. The TLS rows give no bundle and must still produce a TLS
// configuration, whereas a plain row must leave it null.
TEST_F(ServiceOptions, PortsDefaultByTransportAndGivenPortsWin) {
    const struct {
        const char* name;
        bool tls;
        std::optional<std::uint16_t> command_port;
        std::uint16_t signon, command, file;
    } cases[] = {
        {"plain", false, std::nullopt, 8476, 8475, 8473},
        {"TLS", true, std::nullopt, 9476, 9475, 9473},
        {"plain, explicit command port", false, 7000, 8476, 7000, 8473},
        {"TLS, explicit command port", true, 7000, 9476, 7000, 9473},
    };
    for (const auto& c : cases) {
        Args args;
        args.tls = c.tls;
        args.command_port = c.command_port;
        auto ports = voduzo::main::validate_service_options(args);
        ASSERT_TRUE(ports) << c.name << ": " << ports.error()->display();
        EXPECT_EQ(ports->signon_port, c.signon) << c.name;
        EXPECT_EQ(ports->command_port, c.command) << c.name;
        EXPECT_EQ(ports->file_port, c.file) << c.name;
        EXPECT_EQ(ports->tls != nullptr, c.tls) << c.name;
    }
}

TEST_F(ServiceOptions, RefusalsInTheirOrder) {
    const std::string cert = slurp(pki_.ca_cert);
    const std::string key = slurp(pki_.server_key);
    const struct {
        const char* name;
        // Changes a default Args, so that each row shows just what makes it fail.
        std::function<void(Args&)> set;
        std::string error;  // the start of the text
        base::IoErrorKind kind;
    } cases[] = {
        {"--tls false with --tls-ca, before the port check",
         [](Args& a) {
             // Two mistakes at once: a CA without TLS and a port of 0. The expected text belongs
             // to the first, which pins the order of the checks.
             a.tls_ca = "/x.pem";
             a.signon_port = 0;
         },
         "--tls-ca / ZEZUZ_TLS_CA requires --tls", base::IoErrorKind::InvalidInput},
        {"SQL port 0", [](Args& a) { a.sql_port = 0; }, "SQL port must be between 1 and 65535",
         base::IoErrorKind::InvalidInput},
        {"hub port 0", [](Args& a) { a.debugger_hub_port = 0; }, "debugger Hub port must be between 1 and 65535",
         base::IoErrorKind::InvalidInput},
        {"file port 0", [](Args& a) { a.file_port = 0; }, "service ports must be between 1 and 65535",
         base::IoErrorKind::InvalidInput},
        {"missing bundle",
         [this](Args& a) {
             // The expected text ends after the path and a colon. What follows is the reason for
             // the failed open, which is left uncompared; the NotFound kind covers it.
             a.tls = true;
             a.tls_ca = (dir_ / "missing.pem").string();
         },
         "--tls-ca / ZEZUZ_TLS_CA " + (dir_ / "missing.pem").string() + ": ", base::IoErrorKind::NotFound},
        {"empty bundle",
         [this](Args& a) {
             a.tls = true;
             a.tls_ca = write("empty.pem", "").string();
         },
         "TLS CA bundle contains no certificates", base::IoErrorKind::InvalidInput},
        {"only a key",
         [&](Args& a) {
             // A readable PEM file without a certificate must be refused just like an empty one,
             // or the mount would go on with nothing to trust.
             a.tls = true;
             a.tls_ca = write("key.pem", key).string();
         },
         "TLS CA bundle contains no certificates", base::IoErrorKind::InvalidInput},
        {"begin line without end line after a good certificate",
         [&](Args& a) {
             // One good certificate doesn't save the bundle: a block that begins and never ends
             // makes the whole file invalid, so a truncated bundle isn't used in part.
             a.tls = true;
             a.tls_ca = write("cut.pem", cert + "-----BEGIN CERTIFICATE-----\nMIIB\n").string();
         },
         "", base::IoErrorKind::InvalidInput},
    };
    for (const auto& c : cases) {
        Args args;
        c.set(args);
        auto ports = voduzo::main::validate_service_options(args);
        ASSERT_FALSE(ports) << c.name;
        EXPECT_TRUE(ports.error()->display().starts_with(c.error)) << c.name << ": " << ports.error()->display();
        // The kind is checked apart from the text. The pointer is tested before use because the
        // search may find no I/O error.
        auto* io = base::find_io_error(*ports.error());
        ASSERT_NE(io, nullptr) << c.name;
        EXPECT_EQ(io->kind(), c.kind) << c.name;
    }
}

// The counterpart of the "only a key" row above: a key in the bundle is passed over as long as a
// certificate is there too, even when the key comes first.
TEST_F(ServiceOptions, ABundleWithAKeyAndACertificateLoads) {
    Args args;
    args.tls = true;
    args.tls_ca = write("mixed.pem", slurp(pki_.server_key) + slurp(pki_.ca_cert)).string();
    auto ports = voduzo::main::validate_service_options(args);
    ASSERT_TRUE(ports) << ports.error()->display();
    EXPECT_NE(ports->tls, nullptr);
}

// The bundle is the only trust: host-sim's TLS ports sign on with its own CA
// and refuse a client that trusts another one.
TEST(TlsTrust, SignOnTrustsExactlyTheBundle) {
    auto sim = hostsim::testing::HostSim::start({});
    ASSERT_TRUE(sim) << sim.error();
    auto& sim_ = *sim;
    // A second authority, unrelated to host-sim's, in a folder of its own. This test has no
    // fixture, so it removes the folder itself at the end.
    const fs::path other = fs::temp_directory_path() / ("voduzo-other-ca-" + std::to_string(::getpid()));
    auto other_pki = hostsim::testing::make_test_pki(other);
    ASSERT_TRUE(other_pki) << other_pki.error();
    const struct {
        const char* name;
        fs::path bundle;
        bool signs_on;
    } cases[] = {
        {"host-sim's CA", sim_->ca_bundle(), true},
        {"another CA", other_pki->ca_cert, false},
    };
    base::async::Runtime runtime(base::async::Runtime::Options{1});
    for (const auto& c : cases) {
        Args args;
        args.tls = true;
        args.tls_ca = c.bundle.string();
        // Only the sign-on port is pointed at host-sim, since the test goes no further than
        // signing on.
        args.signon_port = sim_->tls_port("signon");
        auto ports = voduzo::main::validate_service_options(args);
        // Both bundles must pass here. Another authority's bundle is well formed, so the refusal
        // can only come from the connection below.
        ASSERT_TRUE(ports) << c.name << ": " << ports.error()->display();
        auto signed_on = runtime.block_on(zezuz::authentication::connect_signon(
            "127.0.0.1", "testuser", base::SecureString(std::string_view("Secret1")), *ports,
            zezuz::authentication::kSignonBudget, base::async::steady_clock()));
        EXPECT_EQ(signed_on.has_value(), c.signs_on) << c.name;
    }
    fs::remove_all(other);
}

// Bytes are rounded up to whole MiB, so 1 byte gives 1 and 1048577 gives 2. The upper edge is 4095
// * 1048576 = 4293918720; one byte more would round up to 4096 and is refused. The largest 64-bit
// value guards against overflow: adding 1048575 to it before dividing would wrap round to 1048574
// and no longer look too large.
TEST(OptionChecks, MaxFileSizeInWholeMib) {
    const std::string error =
        "max-file-size / VODUZO_MAX_FILE_SIZE must be positive and fit ZEZUZ's 1\u20134095 MiB limit and platform "
        "allocation limits";
    const struct {
        std::uint64_t bytes;
        std::expected<std::uint32_t, std::string> mib;
    } cases[] = {
        {1, 1u},
        {1048576, 1u},
        {1048577, 2u},
        {67108864, 64u},
        {4293918720ull, 4095u},
        {4293918721ull, std::unexpected(error)},
        {0, std::unexpected(error)},
        {~0ull, std::unexpected(error)},
    };
    for (const auto& c : cases) EXPECT_EQ(voduzo::main::check_max_file_size(c.bytes), c.mib) << c.bytes;
}

TEST(OptionChecks, ListingFilters) {
    EXPECT_TRUE(voduzo::main::read_listing_filters("{}"));
    EXPECT_TRUE(voduzo::main::read_listing_filters(" {} \n"));
    // The filters must be one complete JSON object with values of the right type. Text after the
    // object is refused, though blanks there are fine, and so are 200 nested arrays even though
    // every bracket is closed.
    for (std::string bad : {std::string("{} x"), std::string("{"), std::string(200, '[') + std::string(200, ']'),
                            std::string(R"({"library": 5})")}) {
        auto filters = voduzo::main::read_listing_filters(bad);
        ASSERT_FALSE(filters) << bad;
        // The message has to start with the variable's name, as that tells the user which setting
        // to correct.
        EXPECT_TRUE(filters.error().starts_with("VODUZO_LISTING_FILTERS: ")) << filters.error();
    }
}

TEST(OptionChecks, UserProfileIsTrimmedOrAskedFor) {
    const struct {
        const char* name;
        std::optional<std::string> user;
        std::string input;
        std::expected<std::string, std::string> profile;
        // How often the prompt must appear, counting the time that meets the end of input. For the
        // input of three lines, the empty and the blank one each lead to another prompt and " you
        // " is trimmed and taken, which makes 3. A single empty line followed by the end makes 2.
        int prompts;
    } cases[] = {
        {"given", "  DEV  ", "", "DEV", 0},
        {"blank asks", "   ", "ME\n", "ME", 1},
        {"absent asks until a line is not blank", std::nullopt, "\n  \n you \n", "you", 3},
        {"input ends", std::nullopt, "\n", std::unexpected("no user profile was given"), 2},
        {"nothing at all", std::nullopt, "", std::unexpected("no user profile was given"), 1},
    };
    for (const auto& c : cases) {
        Args args;
        args.user = c.user;
        std::istringstream in(c.input);
        std::ostringstream prompt;
        auto profile = voduzo::main::resolve_user_profile(args, in, prompt);
        if (c.profile) {
            ASSERT_TRUE(profile) << c.name;
            EXPECT_EQ(*profile, *c.profile) << c.name;
        } else {
            ASSERT_FALSE(profile) << c.name;
            EXPECT_EQ(profile.error()->display(), c.profile.error()) << c.name;
        }
        // The full prompt output is compared, so an extra prompt or any other text between two
        // prompts fails the row.
        std::string expected_prompts;
        for (int i = 0; i < c.prompts; ++i) expected_prompts += "ZID i user profile: ";
        EXPECT_EQ(prompt.str(), expected_prompts) << c.name;
    }
}

// Reads what the other end of a pipe or terminal has, without waiting.
std::string drain(int fd) {
    std::string seen;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[256];
    // With O_NONBLOCK set, read() returns -1 once nothing is left, and that ends the loop instead
    // of waiting for more.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    return seen;
}

TEST(Password, ReadFromATerminalIsNotEchoed) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    // The read blocks until a line arrives, so it needs its own thread while this one plays the
    // person at the keyboard. The prompt goes to the same terminal and thus shows up at the
    // controller.
    auto reading = std::async(std::launch::async,
                              [&] { return voduzo::main::read_password_from(terminal, terminal, "ZID i password: "); });
    // Type only once echo is off, as a person would after the prompt.
    auto echo_off = [&] {
        // Asks the terminal itself, because the reading thread doesn't report when it has switched
        // echo off. Typing earlier would let the terminal echo the password and fail the test for
        // the wrong reason.
        termios now{};
        return ::tcgetattr(terminal, &now) == 0 && !(now.c_lflag & ECHO);
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!echo_off() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string typed = "Secret1\n";
    ASSERT_EQ(::write(controller, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // A future from std::async waits for its thread when destroyed. The extra line end gives a
    // stuck read one more chance to finish, as FAIL() returns from the test and would otherwise
    // hang there.
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        (void)!::write(controller, "\n", 1);
        FAIL() << "the password read did not end at the line end";
    }
    auto password = reading.get();
    ASSERT_TRUE(password) << password.error()->display();
    EXPECT_EQ(password->view(), "Secret1");
    // Anything the terminal echoes arrives at the controller, so this is what a person would have
    // seen: the prompt, but not the password.
    const std::string shown = drain(controller);
    EXPECT_NE(shown.find("ZID i password: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Secret1"), std::string::npos) << "echoed: " << shown;
    // The read must put the terminal back as it was, or the user's shell would stay without echo
    // afterwards.
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back on after the read";
    ::close(controller);
    ::close(terminal);
}

// Reading must also work where there is no terminal to switch echo on. A carriage return before
// the line end is not part of the password, what follows the line is ignored, and no input at all
// gives an empty password, not an error. An overlong line is cut to kMaxPasswordBytes and not
// refused.
TEST(Password, ReadFromAPipeStopsAtTheLineEndAndKeepsItsBound) {
    const struct {
        std::string input;
        std::string password;
    } cases[] = {
        {"Secret1\r\nrest", "Secret1"},
        {"", ""},
        {std::string(5000, 'p') + "\n", std::string(voduzo::main::kMaxPasswordBytes, 'p')},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Everything is written before anyone reads, which works because the longest input, 5001
        // bytes, fits into a Linux pipe's default buffer. The write end is then closed so that the
        // empty row meets the end of input instead of waiting.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        int sink = ::open("/dev/null", O_WRONLY);
        auto password = voduzo::main::read_password_from(fds[0], sink, "ZID i password: ");
        ::close(fds[0]);
        ::close(sink);
        ASSERT_TRUE(password);
        EXPECT_EQ(password->view(), c.password);
    }
}

// Compares the whole line byte for byte, so a new key, another order of keys or added blanks must
// be entered here too. A program that reads the report can rely on this form.
TEST(Capabilities, TheReportIsOneFixedLine) {
    EXPECT_EQ(
        voduzo::main::capabilities_line(),
        R"({"mcpCommandPolicyVersion":1,"mcpSqlPolicyVersion":1,"mountPaths":true,"sqlCompletion":true,"version":1})");
}

}  // namespace
}  // namespace program_test
