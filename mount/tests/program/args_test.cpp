/*
 * Checks how the mount program turns options and environment variables into an Args value, and
 * what it answers when it can't. The table tests run each row through the fixture's parse(), which
 * sets the row's variables and then calls parse_mount_args on its options. A good parse is judged
 * by a predicate on the Args, a refused one by its exit status and a piece of its message. The
 * mount id and volume prefix parsers are also called directly at the end, where the whole result
 * is compared, error text included.
 */
#include "mount/src/main/args.hpp"
#include "mount/tests/program/program_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace program_test {
namespace {

using voduzo::main::Args;
using voduzo::main::parse_mount_args;

// Fixture for tests that parse a whole command line. GoogleTest builds a new one for each TEST_F,
// so environment_ starts afresh with every test, but the rows of one table share it.
class CommandLine : public ::testing::Test {
protected:
    // Callers pass the options alone, and a test that needs no variables leaves the map out. The
    // outcome comes back undigested, so a test can look at either the Args or the ParseExit with
    // its status, error and output.
    std::expected<Args, voduzo::main::ParseExit> parse(std::vector<std::string> options,
                                                       std::map<std::string, std::string> variables = {}) {
        // The variables have to be in place before parse_mount_args runs, since it takes from the
        // environment what the options leave out.
        environment_.set(variables);
        const auto arguments = command_line(std::move(options));
        return parse_mount_args(arguments);
    }
    // A member rather than a local of parse(), so the variables are still set when parse() returns
    // and the test examines the result.
    CleanEnvironment environment_;
};

// Pins each default that a user gets by naming nothing but a host. Changing a default in the
// parser must be a deliberate change here as well.
TEST_F(CommandLine, OnlyAHostGivesTheDefaults) {
    auto args = parse({"--host", "dev"});
    ASSERT_TRUE(args) << args.error().error;
    EXPECT_EQ(args->host, "dev");
    // The optional values stay empty instead of holding a made-up default, so later code can tell
    // "not given" from "given". The last expectation checks the same for five more of them.
    EXPECT_FALSE(args->mount_point);
    EXPECT_EQ(args->remote_root, "/");
    EXPECT_FALSE(args->tls);
    EXPECT_FALSE(args->read_only);
    // The two MCP switches differ on purpose of this check: SQL is on unless turned off, while
    // commands are off unless turned on.
    EXPECT_TRUE(args->allow_mcp_sql);
    EXPECT_FALSE(args->allow_mcp_commands);
    // 64 MiB in bytes: 64 * 1048576 = 67108864. The option counts bytes, not MiB.
    EXPECT_EQ(args->max_file_size, 67108864u);
    EXPECT_EQ(args->cache_ttl_seconds, 30u);
    EXPECT_TRUE(args->small_file_cache);
    EXPECT_TRUE(args->dedicated_content_session);
    EXPECT_TRUE(args->dedicated_source_session);
    EXPECT_TRUE(args->dedicated_directory_session);
    // These three flags start out off, whereas the small-file cache and the dedicated sessions
    // above start out on.
    EXPECT_FALSE(args->extended || args->persistent_handles || args->content_cache);
    EXPECT_EQ(args->directory_session_count, 2);
    EXPECT_EQ(args->qsys_directory_workers, 4);
    EXPECT_FALSE(args->mount_id || args->paths || args->volume_prefix || args->tls_ca || args->user);
}

TEST_F(CommandLine, ValuesComeFromTheCommandLineThenTheEnvironment) {
    // Several rows guard how a flag takes its value. In "--tls --host h" the flag must not swallow
    // "--host", yet in "--tls false" it must take the next word. A mount id may be hexadecimal:
    // 0x1A2B is 4096 + 2560 + 32 + 11 = 6699. The backslashes are C++ escapes, so the volume
    // prefix row passes two leading backslashes and expects one back.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> variables;
        // A predicate instead of a full expected Args, so that a row states just the fields it is
        // about and doesn't break when an unrelated default changes.
        std::function<bool(const Args&)> holds;
    } cases[] = {
        {"host from the environment",
         {},
         {{"ZEZUZ_HOST", "envhost"}},
         [](const Args& a) { return a.host == "envhost"; }},
        {"the command line wins",
         {"--host", "cli"},
         {{"ZEZUZ_HOST", "envhost"}},
         [](const Args& a) { return a.host == "cli"; }},
        {"--tls alone", {"--host", "h", "--tls"}, {}, [](const Args& a) { return a.tls; }},
        {"--tls false", {"--host", "h", "--tls", "false"}, {}, [](const Args& a) { return !a.tls; }},
        {"--tls=false", {"--host", "h", "--tls=false"}, {}, [](const Args& a) { return !a.tls; }},
        {"--tls before another option",
         {"--tls", "--host", "h"},
         {},
         [](const Args& a) { return a.tls && a.host == "h"; }},
        {"--tls then --tls-ca",
         {"--host", "h", "--tls", "--tls-ca", "/x.pem"},
         {},
         [](const Args& a) { return a.tls && a.tls_ca == "/x.pem"; }},
        {"--read-only before another option",
         {"--read-only", "--host", "h"},
         {},
         [](const Args& a) { return a.read_only; }},
        {"ZEZUZ_TLS true", {"--host", "h"}, {{"ZEZUZ_TLS", "true"}}, [](const Args& a) { return a.tls; }},
        {"--read-only alone", {"--host", "h", "--read-only"}, {}, [](const Args& a) { return a.read_only; }},
        {"--content-cache false",
         {"--host", "h", "--content-cache", "false"},
         {},
         [](const Args& a) { return !a.content_cache; }},
        {"VODUZO_SMALL_FILE_CACHE false",
         {"--host", "h"},
         {{"VODUZO_SMALL_FILE_CACHE", "false"}},
         [](const Args& a) { return !a.small_file_cache; }},
        {"--paths alone keeps the default root",
         {"--host", "h", "--paths", R"([{"path":"/home/dev","mountAt":"/dev"}])"},
         {},
         [](const Args& a) { return a.paths && a.paths->size() == 1 && a.remote_root == "/"; }},
        {"--tls-ca with ZEZUZ_TLS",
         {"--host", "h", "--tls-ca", "/x.pem"},
         {{"ZEZUZ_TLS", "true"}},
         [](const Args& a) { return a.tls && a.tls_ca == "/x.pem"; }},
        {"--tls false satisfies --tls-ca's rule",
         {"--host", "h", "--tls", "false", "--tls-ca", "/x.pem"},
         {},
         [](const Args& a) { return !a.tls && a.tls_ca; }},
        {"ports",
         {"--host", "h", "--signon-port", "1", "--file-port", "65535"},
         {{"ZEZUZ_COMMAND_PORT", "8000"}},
         [](const Args& a) { return a.signon_port == 1 && a.file_port == 65535 && a.command_port == 8000; }},
        {"--mount-id hexadecimal",
         {"--host", "h", "--mount-id", "0x1A2B"},
         {},
         [](const Args& a) { return a.mount_id == 6699u; }},
        {"VODUZO_MOUNT_ID decimal",
         {"--host", "h"},
         {{"VODUZO_MOUNT_ID", " 42 "}},
         [](const Args& a) { return a.mount_id == 42u; }},
        {"--max-file-size 0 parses here",
         {"--host", "h", "--max-file-size", "0"},
         {},
         [](const Args& a) { return a.max_file_size == 0; }},
        {"counts",
         {"--host", "h", "--directory-session-count", "4", "--qsys-directory-workers", "1"},
         {},
         [](const Args& a) { return a.directory_session_count == 4 && a.qsys_directory_workers == 1; }},
        {"--volume-prefix",
         {"--host", "h", "--volume-prefix", "\\\\VODUZO\\dev"},
         {},
         [](const Args& a) { return a.volume_prefix == "\\VODUZO\\dev"; }},
        {"--commands-config keeps a leading blank",
         {"--host", "h", "--commands-config", " c.json"},
         {},
         [](const Args& a) { return a.commands_config == " c.json"; }},
        {"--capabilities needs no host", {"--capabilities"}, {}, [](const Args& a) { return a.capabilities; }},
        {"--library-copy needs no host", {"--library-copy"}, {}, [](const Args& a) { return a.library_copy; }},
        {"-v", {"--host", "h", "-v"}, {}, [](const Args& a) { return a.verbose; }},
    };
    // A row that fails to parse ends the test at the ASSERT, because *args may not be read without
    // a value. A predicate that doesn't hold is reported under the row's name and the loop goes
    // on.
    for (const auto& c : cases) {
        // Lives for one row, while environment_ outlives the loop. A variable set for one row,
        // such as ZEZUZ_TLS, must not decide the outcome of a later one.
        CleanEnvironment scope;
        auto args = parse(c.options, c.variables);
        ASSERT_TRUE(args) << c.name << ": " << args.error().error;
        EXPECT_TRUE(c.holds(*args)) << c.name;
    }
}

// Covers both single bad values and options that contradict each other. The environment counts in
// both: VODUZO_REMOTE_ROOT conflicts with --paths although only one of them was typed, and a
// VODUZO_MOUNT_ID of 0 is refused even with --capabilities, which needs no host.
TEST_F(CommandLine, ErrorsEndWithStatusTwoNamingTheProblem) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> variables;
        // A piece of the message that must appear somewhere in it, not the whole text. It is
        // mostly the option or the rejected value, so the wording around it may change freely.
        std::string in_error;
    } cases[] = {
        {"no host", {}, {}, "--host"},
        {"unknown option", {"--host", "h", "--frobnicate"}, {}, "frobnicate"},
        {"--capabilities with --archive-import", {"--capabilities", "--archive-import"}, {}, "excludes"},
        {"--archive-export with --library-copy", {"--archive-export", "--library-copy"}, {}, "excludes"},
        {"VODUZO_REMOTE_ROOT with --paths",
         {"--host", "h", "--paths", R"([{"path":"/a","mountAt":"/a"}])"},
         {{"VODUZO_REMOTE_ROOT", "/home"}},
         "excludes"},
        {"ZEZUZ_TLS yes", {"--host", "h"}, {{"ZEZUZ_TLS", "yes"}}, "yes"},
        {"--content-cache without a value", {"--host", "h", "--content-cache"}, {}, "content-cache"},
        {"--tls-ca without --tls", {"--host", "h", "--tls-ca", "/x.pem"}, {}, "--tls"},
        {"port 0", {"--host", "h", "--signon-port", "0"}, {}, "0"},
        {"port 65536", {"--host", "h", "--signon-port", "65536"}, {}, "65536"},
        {"five directory sessions", {"--host", "h", "--directory-session-count", "5"}, {}, "5"},
        {"no QSYS worker", {"--host", "h", "--qsys-directory-workers", "0"}, {}, "0"},
        {"mount id zero", {"--host", "h", "--mount-id", "0x0"}, {}, "mount id must not be zero"},
        {"mount id from the environment", {"--capabilities"}, {{"VODUZO_MOUNT_ID", "0"}}, "mount id must not be zero"},
        {"mount id too large",
         {"--host", "h", "--mount-id", "4294967296"},
         {},
         "mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number"},
        {"volume prefix form",
         {"--host", "h", "--volume-prefix", "server\\share"},
         {},
         "volume prefix must use the WinFSP form"},
        {"blank commands config",
         {"--host", "h", "--commands-config", "  "},
         {},
         "commands-config / VODUZO_COMMANDS_CONFIG must name a JSON file"},
        {"bad paths", {"--host", "h", "--paths", "[1"}, {}, "paths / VODUZO_PATHS: "},
        {"max file size -1", {"--host", "h", "--max-file-size", "-1"}, {}, "max-file-size"},
        {"invalid UTF-8", {"--host", "h\xff"}, {}, "UTF-8"},
    };
    for (const auto& c : cases) {
        CleanEnvironment scope;
        auto args = parse(c.options, c.variables);
        // Must stop the test when a row parses after all, since error() may only be read when
        // there is no value.
        ASSERT_FALSE(args) << c.name;
        EXPECT_EQ(args.error().status, 2) << c.name;
        EXPECT_NE(args.error().error.find(c.in_error), std::string::npos) << c.name << ": " << args.error().error;
    }
}

// Help travels the same way as a failure: parse() yields a ParseExit and no Args. What sets it
// apart is status 0 instead of 2, and that its text is in output and not in error.
TEST_F(CommandLine, HelpIsPrintedWithStatusZero) {
    for (const char* flag : {"-h", "--help"}) {
        auto args = parse({flag});
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error().status, 0);
        // The help has to name the environment variables too, not just the options, since either
        // can supply a value.
        EXPECT_NE(args.error().output.find("ZEZUZ_HOST"), std::string::npos) << args.error().output;
        EXPECT_NE(args.error().output.find("--qsys-directory-workers"), std::string::npos);
        // The program's own name, and no other system's drive.
        EXPECT_NE(args.error().output.find("Usage: voduzo-mount "), std::string::npos) << args.error().output;
        EXPECT_EQ(args.error().output.find("Windows"), std::string::npos) << args.error().output;
    }
}

// Covers the edges of the accepted form: blanks around the number, a plus sign and either case of
// "0x" are fine. The largest id is 0xFFFFFFFF = 4294967295; one more no longer fits 32 bits. Zero
// has a message of its own, whichever way it is written, while "0x" and "+" fail as malformed
// because no digit follows.
TEST(ValueParsers, MountId) {
    const struct {
        std::string text;
        std::expected<std::uint32_t, std::string> id;
    } cases[] = {
        {"0x1A2B", 6699u},
        {" 42 ", 42u},
        {"+7", 7u},
        {"0xFFFFFFFF", 4294967295u},
        {"0Xff", 255u},
        {"0x0", std::unexpected("mount id must not be zero")},
        {"0", std::unexpected("mount id must not be zero")},
        {"0x", std::unexpected("mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number")},
        {"-1", std::unexpected("mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number")},
        {"4294967296", std::unexpected("mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number")},
        {"12ab", std::unexpected("mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number")},
        {"+", std::unexpected("mount id must be a 32-bit decimal or 0x-prefixed hexadecimal number")},
    };
    // Comparing two std::expected objects also compares which side they hold, so a refused row
    // passes only with the exact error text.
    for (const auto& c : cases) EXPECT_EQ(voduzo::main::parse_mount_id(c.text), c.id) << c.text;
}

// A prefix is a server and a share, each not empty, with one leading backslash after normalising.
// A second leading backslash is dropped and outer blanks are trimmed, but a third component is
// refused.
TEST(ValueParsers, VolumePrefix) {
    const std::string form = "volume prefix must use the WinFSP form \\server\\share";
    // The last two rows stand on either side of this limit. With its two backslashes the first has
    // 1 + 95 + 1 + 94 = 191 units and passes; one more "x" makes 192 and is refused. The text is
    // ASCII, so characters and UTF-16 units count the same.
    const std::string length = "volume prefix must contain fewer than 192 UTF-16 code units";
    const struct {
        std::string text;
        std::expected<std::string, std::string> prefix;
    } cases[] = {
        {"\\\\VODUZO\\dev", "\\VODUZO\\dev"},
        {"\\VODUZO\\dev", "\\VODUZO\\dev"},
        {"  \\VODUZO\\dev ", "\\VODUZO\\dev"},
        {"VODUZO\\dev", std::unexpected(form)},
        {"\\VODUZO", std::unexpected(form)},
        {"\\VODUZO\\", std::unexpected(form)},
        {"\\a\\b\\c", std::unexpected(form)},
        {"\\" + std::string(95, 's') + "\\" + std::string(94, 'x'),
         "\\" + std::string(95, 's') + "\\" + std::string(94, 'x')},
        {"\\" + std::string(95, 's') + "\\" + std::string(95, 'x'), std::unexpected(length)},
    };
    for (const auto& c : cases) EXPECT_EQ(voduzo::main::parse_volume_prefix(c.text), c.prefix) << c.text;
}

}  // namespace
}  // namespace program_test
