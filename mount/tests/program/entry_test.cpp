/*
 * Runs the mount program's entry function inside the test process against a simulated host and
 * compares its exit status, standard error and standard output with exact texts. The first tests
 * call the pure helpers directly: mount id hashing, the pipe name, the time-out conversion and the
 * wording of errors. The others go through a fixture whose run() builds an environment from string
 * streams, a recording driver, a password callback and a hook that sends the stop reason as soon
 * as the drive is mounted. The fixture keeps one driver for a whole test, so table-driven tests
 * replace it before each case to start from zero counts. The number of password reads shows how
 * far a failed start got.
 */
#include "mount/src/main/entry.hpp"
#include "mount/tests/fs_host/support.hpp"
#include "mount/tests/program/program_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace program_test {
namespace {

namespace main = voduzo::main;
using voduzo::filesystem::StopReason;

// The id must not depend on the case of the host or mount point, but must change with the remote
// root. Three empty parts still feed two zero bytes into the hash, one fewer than there are parts,
// which fits a separator between neighbours.
TEST(MountId, FnvOverThreePartsFoldsAsciiOnly) {
    // Two zero bytes alone, computed step by step.
    std::uint32_t empty = 0x811C9DC5u;
    // XOR with zero changes nothing, so each round is just the multiplication by the FNV prime,
    // wrapping modulo 2^32 as unsigned 32-bit arithmetic does.
    for (int i = 0; i < 2; ++i) empty = (empty ^ 0u) * 0x01000193u;
    EXPECT_EQ(main::fnv1a_lowercase_parts("", "", ""), empty);
    EXPECT_EQ(main::default_mount_id("Dev", std::nullopt, "Z:", "/"),
              main::default_mount_id("DEV", std::nullopt, "z:", "/"));
    EXPECT_NE(main::default_mount_id("Dev", std::nullopt, "Z:", "/"),
              main::default_mount_id("Dev", std::nullopt, "Z:", "/home"));
    // When the second argument is given, it takes the place of the root in the hash: "/ignored"
    // has no influence on the result.
    EXPECT_EQ(main::default_mount_id("h", std::string("print"), "m", "/ignored"),
              main::fnv1a_lowercase_parts("h", "print", "m"));
    // Non-ASCII bytes are hashed as they are: "É" and "é" differ.
    EXPECT_NE(main::fnv1a_lowercase_parts("\xC3\x89", "", ""), main::fnv1a_lowercase_parts("\xC3\xA9", "", ""));
    // 6699 is 0x1A2B, and the name carries it as eight upper-case hexadecimal digits, padded with
    // zeros on the left.
    EXPECT_EQ(main::metadata_pipe_name(6699), "\\\\.\\pipe\\VODUZO.Metadata.00001A2B");
}

// Seconds become milliseconds in 32 bits. 4294967 s is the last value that fits, as 4294967000 ms;
// one second more would be 4294968000, which would wrap round to 704 ms, so the result stays at
// the maximum 4294967295.
TEST(MountEntry, InfoTimeoutSaturates) {
    EXPECT_EQ(main::info_timeout_ms(30), 30000u);
    EXPECT_EQ(main::info_timeout_ms(4294967), 4294967000u);
    EXPECT_EQ(main::info_timeout_ms(4294968), 4294967295u);
}

// A requested stop and a stopped dispatcher are normal endings and give no error. A lost
// connection gives one whose kind and text are both fixed here, with the host name put into the
// text.
TEST(MountEntry, StopReasonsToErrors) {
    EXPECT_FALSE(main::stop_reason_error(StopReason::StopRequested, "h"));
    EXPECT_FALSE(main::stop_reason_error(StopReason::DispatcherStopped, "h"));
    auto lost = main::stop_reason_error(StopReason::ConnectionLost, "dev");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->kind(), base::IoErrorKind::ConnectionAborted);
    EXPECT_EQ(
        lost->display(),
        "Connection to ZID i host 'dev' was lost. Check the VPN or network connection, then reconnect the mount.");
}

// A start-up that found no host is a network fault; one whose host took the
// connection and never answered timed out, and says so.
TEST(MountEntry, StartupFailuresSayWhetherTheHostWasSilentOrUnreachable) {
    // An ETIMEDOUT from the system counts as an unreachable host and gets the same text as a
    // refused connection. A TimedOut error built with its own text counts as a silent host, and
    // that text is quoted in the message.
    const struct {
        const char* name;
        base::IoError error;
        std::string message;
    } cases[] = {
        {"refused", base::IoError::from_errno(ECONNREFUSED),
         "Unable to connect to ZID i host 'dev'. Check the VPN or network connection and verify the connection "
         "details."},
        {"unreachable", base::IoError::from_errno(ETIMEDOUT),
         "Unable to connect to ZID i host 'dev'. Check the VPN or network connection and verify the connection "
         "details."},
        {"silent", base::IoError(base::IoErrorKind::TimedOut, "MainCommand service startup timed out"),
         "ZID i host 'dev' did not answer in time (MainCommand service startup timed out). Check that the host and "
         "its servers are running."},
    };
    for (const auto& c : cases) {
        const auto report = main::report_startup_error("dev", c.error);
        EXPECT_EQ(report.message, c.message) << c.name;
    }
}

// A driver that records what the entry asked of it and mounts nothing.
class RecordingDriver final : public main::DriveDriver {
public:
    // Holds a reference to the driver, so the driver must outlive each drive it hands out. Stops
    // are counted in the driver because the entry owns the drive, and the test has no access to it
    // afterwards.
    class Mounted final : public main::MountedDrive {
    public:
        explicit Mounted(RecordingDriver& driver) : driver_(driver) {}
        void stop() override { ++driver_.stops; }

    private:
        RecordingDriver& driver_;
    };
    // The call is counted before the error is considered, so loads tells how often loading was
    // tried, not how often it succeeded.
    base::Result<void> load() override {
        ++loads;
        if (load_error) return std::unexpected(base::box<base::TextError>(*load_error));
        return {};
    }
    // Keeps a copy of the parameters so that the test can look at them after the entry has
    // returned. The file system is left untouched.
    base::Result<std::unique_ptr<main::MountedDrive>> start(platform::volume::FileSystem&,
                                                            const main::DriveParameters& parameters) override {
        started = parameters;
        return std::make_unique<Mounted>(*this);
    }
    // Set by a test before run() to make load() fail with this text.
    std::optional<std::string> load_error;
    int loads = 0;
    int stops = 0;
    // Empty until start() is called, so it also tells whether a start got as far as mounting.
    std::optional<main::DriveParameters> started;
};

// The entry in this process against host-sim, with a recording driver, the
// password given in code and the stop reason sent as soon as it is mounted.
class Entry : public drive_test::HostFixture {
protected:
    // The status begins at -1, which no test here expects, so a run that set nothing cannot pass
    // for a success.
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
        int password_reads = 0;
    };

    // Runs the entry once, from start to stop. The callbacks capture locals of this call by
    // reference, which holds because the environment is used only until mount_main returns. With
    // no reason given, the hook does nothing and the stop would have to come from elsewhere.
    Run run(std::vector<std::string> options, std::optional<StopReason> reason = StopReason::StopRequested,
            std::string password = "Secret1") {
        Run result;
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        main::EntryEnvironment environment{
            .in = in,
            .out = out,
            .err = err,
            .driver = driver_,
            .read_password = [&]() -> base::Result<base::SecureString> {
                ++result.password_reads;
                return base::SecureString(std::string_view(password));
            },
            .install_signal_handler = {},
            .start_stdin_control = {},
            .on_mounted =
                [reason](std::function<void(StopReason)> stop) {
                    // The stop is sent from inside the hook, before it returns, so the entry has
                    // to accept a stop at that early moment.
                    if (reason) stop(*reason);
                },
        };
        const auto arguments = command_line(std::move(options));
        result.status = main::mount_main(arguments, environment);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    std::vector<std::string> host_options() {
        return host_sim_options(rudiv::testing::ports_of(*sim_), "/tmp/voduzo-entry-test");
    }
    // Appends a test's options to the host options. The default root /docs is added only when the
    // test names none, so that --remote-root is not passed twice: with({}) mounts /docs,
    // with({"--remote-root", "/x"}) just /x.
    std::vector<std::string> with(std::vector<std::string> more) {
        auto options = host_options();
        if (std::find(more.begin(), more.end(), "--remote-root") == more.end()) {
            options.push_back("--remote-root");
            options.push_back("/docs");
        }
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    CleanEnvironment environment_;
    RecordingDriver driver_;
};

TEST_F(Entry, StopReasonsBecomeExitStatuses) {
    const struct {
        const char* name;
        StopReason reason;
        int status;
        std::string error;
    } cases[] = {
        {"stop requested", StopReason::StopRequested, 0, ""},
        {"dispatcher stopped", StopReason::DispatcherStopped, 0, ""},
        {"connection lost", StopReason::ConnectionLost, 1,
         "Error: Connection to ZID i host '127.0.0.1' was lost. Check the VPN or network connection, then reconnect "
         "the mount.\n"},
    };
    for (const auto& c : cases) {
        // Sets the counts and the recorded parameters back. The object itself stays the same, so
        // nothing that refers to driver_ has to change.
        driver_ = RecordingDriver{};
        auto result = run(with({}), c.reason);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        const auto stopping = result.err.find("Stopping mount...\n");
        // This must end the test if the line is absent: npos + 18 would wrap round to 17, and the
        // next check would compare an unrelated part of the text.
        ASSERT_NE(stopping, std::string::npos) << c.name << ": " << result.err;
        // "Stopping mount..." with its line feed is 18 characters long, so this compares what
        // follows it to the end. For a normal stop that must be nothing.
        EXPECT_EQ(result.err.substr(stopping + 18), c.error) << c.name;
        // One stop is enough; a second call for the same drive is allowed.
        EXPECT_GE(driver_.stops, 1) << c.name;
    }
}

// The id is given in decimal and shown in hexadecimal (6699 as 00001A2B), and a cache time of 7
// seconds reaches the driver as 7000 ms. Only the beginning of standard error is compared, because
// the stop line follows the banner.
TEST_F(Entry, BannerNamesHostRootMountPointAndId) {
    auto result = run(with({"--mount-id", "6699", "--cache-ttl-seconds", "7", "--read-only"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(
        result.err.starts_with("Mounted ZID i 127.0.0.1:/docs at /tmp/voduzo-entry-test\n"
                               "Mount ID: 00001A2B\n"
                               "Press Ctrl+C or send 'stop' on stdin to stop the mount.\n"))
        << result.err;
    ASSERT_TRUE(driver_.started);
    EXPECT_EQ(driver_.started->serial, 6699u);
    EXPECT_EQ(driver_.started->info_timeout_ms, 7000u);
    EXPECT_TRUE(driver_.started->read_only);
    EXPECT_EQ(driver_.started->mount_point, "/tmp/voduzo-entry-test");
    EXPECT_EQ(result.out, "") << "standard output is for data";
}

// The password_read column fixes the order of the start-up steps. A bad option, a missing driver
// or a missing variable ends the start before the password is asked for, while a fault of the
// remote root shows up only after it.
TEST_F(Entry, StartupFailuresEndWithOneErrorLineAndStatusOne) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string password;
        std::optional<std::string> load_error;
        std::string error;
        bool password_read;
    } cases[] = {
        {"wrong password",
         with({}),
         "Wrong1",
         {},
         "Error: Unable to sign in to the ZID i. Check the user profile, password, and profile status.\n",
         true},
        {"remote root refused",
         with({"--remote-root", "/a/../b"}),
         "Secret1",
         {},
         "Error: The mount configuration contains an invalid value.\n",
         true},
        {"remote root missing on the host",
         with({"--remote-root", "/no/such/dir"}),
         "Secret1",
         {},
         "Error: the remote root /no/such/dir does not exist on the ZID i host\n",
         true},
        {"remote root a file",
         with({"--remote-root", "/docs/a.txt"}),
         "Secret1",
         {},
         "Error: the remote root /docs/a.txt is a file, not a folder\n",
         true},
        {"driver missing, before the password", with({}), "Secret1", "no FUSE here", "Error: no FUSE here\n", false},
        {"file-size limit",
         with({"--max-file-size", "0"}),
         "Secret1",
         {},
         "Error: max-file-size / VODUZO_MAX_FILE_SIZE must be positive and fit ZEZUZ's 1\u20134095 MiB limit and "
         "platform allocation limits\n",
         false},
        {"library copy mode without its source mount",
         {"--library-copy"},
         "Secret1",
         {},
         "Error: Missing VODUZO_COPY_SOURCE_MOUNT_ID\n",
         false},
        {"TLS CA without TLS",
         with({"--tls", "false", "--tls-ca", "/x.pem"}),
         "Secret1",
         {},
         "Error: --tls-ca / ZEZUZ_TLS_CA requires --tls\n",
         false},
    };
    for (const auto& c : cases) {
        driver_ = RecordingDriver{};
        driver_.load_error = c.load_error;
        auto result = run(c.options, StopReason::StopRequested, c.password);
        EXPECT_EQ(result.status, 1) << c.name;
        // The whole of standard error is compared, so a banner, a stop line or a second error line
        // would fail the case.
        EXPECT_EQ(result.err, c.error) << c.name;
        EXPECT_EQ(result.password_reads > 0, c.password_read) << c.name;
        EXPECT_FALSE(driver_.started) << c.name;
    }
}

// Steps 5 and 6: the command environment, then the catalogue bound to it;
// either fault ends the start before the password is asked for.
TEST_F(Entry, CommandEnvironmentAndCatalogueAreCheckedFirst) {
    // mkdtemp overwrites the six X's in place, so the path must be in a writable string; from here
    // on folder holds the real name.
    std::string folder = (std::filesystem::temp_directory_path() / "entry-catalogue-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string good = folder + "/good.json";
    const std::string bad = folder + "/bad.json";
    const std::string command = R"({"id":"A","type":"cmd","title":"T","objectType":"*ALL","cmd":"DSPLIB &LIB"})";
    std::ofstream(good) << R"({"version":1,"commands":[)" + command + "]}";
    // The same command stands in the list twice. The second has index 1, which is why the expected
    // error names commands[1]. The stream is a temporary, so the file is complete and closed at
    // the end of the statement.
    std::ofstream(bad) << R"({"version":1,"commands":[)" + command + "," + command + "]}";
    // One case has a fault in both the environment and the catalogue, and the environment's error
    // must win. In the last case, column 15 is the opening quote of "lib" in the JSON text.
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
        std::vector<std::string> options;
        int status;
        std::string error;
    } cases[] = {
        {"catalogue and environment", {{"VODUZO_COMMAND_ENVIRONMENT", R"({"variables":{"TOOLS":"T"}})"}},
         with({"--commands-config", good}), 0, ""},
        {"catalogue fault", {}, with({"--commands-config", bad}), 1,
         "Error: commands-config '" + bad + "': commands[1]: duplicate command id\n"},
        {"catalogue from the variable", {{"VODUZO_COMMANDS_CONFIG", bad}}, with({}), 1,
         "Error: commands-config '" + bad + "': commands[1]: duplicate command id\n"},
        {"missing catalogue", {}, with({"--commands-config", folder + "/none.json"}), 1,
         "Error: commands-config '" + folder + "/none.json': No such file or directory (os error 2)\n"},
        {"environment before the catalogue", {{"VODUZO_COMMAND_ENVIRONMENT", "[]"}},
         with({"--commands-config", bad}), 1, "Error: VODUZO_COMMAND_ENVIRONMENT: expected a JSON object\n"},
        {"environment without a catalogue", {{"VODUZO_COMMAND_ENVIRONMENT", R"({"variables":{"lib":"x"}})"}}, with({}),
         1,
         "Error: VODUZO_COMMAND_ENVIRONMENT: lib is reserved for the selected item; choose another environment "
         "variable name at line 1 column 15\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment_.set(c.variables);
        driver_ = RecordingDriver{};
        auto result = run(c.options);
        // Variables belong to the whole process, so each is removed again before the next case
        // could inherit it.
        for (const auto& [name, value] : c.variables) ::unsetenv(name.c_str());
        EXPECT_EQ(result.status, c.status) << result.err;
        // A successful run also writes its banner to standard error, so the text is compared for
        // failures only.
        if (c.status != 0) { EXPECT_EQ(result.err, c.error); }
        EXPECT_EQ(result.password_reads > 0, c.status == 0);
    }
    // Removal reports through the error code instead of throwing, so a folder that cannot be
    // deleted does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// --capabilities prints one JSON line and leaves the driver alone. Together with another mode it
// is a usage error with status 2, unlike the status 1 of a failed start. Both runs share driver_,
// so the final zero covers the two of them.
TEST_F(Entry, CapabilitiesAndCommandLineErrorsRunNothingElse) {
    auto capabilities = run({"--capabilities"});
    EXPECT_EQ(capabilities.status, 0);
    EXPECT_EQ(
        capabilities.out,
        R"({"mcpCommandPolicyVersion":1,"mcpSqlPolicyVersion":1,"mountPaths":true,"sqlCompletion":true,"version":1})"
        "\n");
    EXPECT_EQ(capabilities.err, "");
    auto wrong = run({"--capabilities", "--archive-import"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(driver_.loads, 0);
}

}  // namespace
}  // namespace program_test
