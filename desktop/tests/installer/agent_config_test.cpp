// The agents' MCP entries as an installer run meets them: the real program
// against real configuration files, read back by Python's own TOML and JSON
// readers, with files that other programs and people wrote before.

#include "desktop/src/installer/claude/configure.hpp"
#include "desktop/src/installer/codex/configure.hpp"
#include "desktop/src/installer/config_files.hpp"
#include "installer_support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quovanta::installer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

class CodexConfig : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(codex_home());
        sandbox.env["CODEX_HOME"] = codex_home().string();
        write_file(connector(), "#!/bin/sh\n");
    }
    fs::path codex_home() const { return sandbox.root() / "codex"; }
    fs::path config() const { return codex_home() / "config.toml"; }
    fs::path connector() const { return sandbox.root() / "bin" / "quovanta_mount_sql_mcp"; }
    testing::Run codex(const std::string& action) const {
        return sandbox.quovanta({"--configure-mount-sql-codex", action, connector().string()});
    }
    Sandbox sandbox;
    void make_bin() { fs::create_directories(sandbox.root() / "bin"); }

public:
    CodexConfig() { make_bin(); }
};

constexpr const char* kUserConfig =
    "# my settings\n"
    "model = \"o4\"   # keep this comment\n"
    "unknown_future_key = [1, 2]\n"
    "\n"
    "[mcp_servers.other_tool]\n"
    "command = \"/opt/other\"\n"
    "args = [\"--x\"]\n";

TEST_F(CodexConfig, InstallAddsAnEntryThatTomllibReadsAndRemoveGivesBackTheBytes) {
    write_file(config(), kUserConfig);
    auto installed = codex("install");
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, "Mount SQL Codex registration: installed.\n");
    const std::string text = read_file(config());
    EXPECT_TRUE(text.starts_with(kUserConfig)) << "every byte before the block stays";
    auto read_back = sandbox.python(
        "import sys, tomllib, json; d = tomllib.load(open(sys.argv[1], 'rb')); "
        "print(json.dumps([d['mcp_servers']['quovanta_mount_sql'], d['mcp_servers']['other_tool']['command'], d['model']]))",
        {config().string()});
    EXPECT_EQ(read_back.code, 0) << read_back.err;
    EXPECT_EQ(read_back.out, "[{\"command\": \"" + connector().string() + "\", \"args\": []}, \"/opt/other\", \"o4\"]\n");

    EXPECT_EQ(codex("install").out, "Mount SQL Codex registration: already-configured.\n");
    EXPECT_EQ(codex("remove").out, "Mount SQL Codex registration: removed.\n");
    EXPECT_EQ(read_file(config()), kUserConfig);
    EXPECT_EQ(codex("remove").out, "Mount SQL Codex registration: already-configured.\n");
    // Neither the temporary file nor anything else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(codex_home()), fs::directory_iterator()), 1);
}

TEST_F(CodexConfig, FilesItMustNotTouchStayAsTheyAre) {
    struct Case {
        const char* name;
        std::string content;
        const char* action;
        const char* outcome;
    };
    const std::string entry_with_env =
        "[mcp_servers.quovanta_mount_sql]\ncommand = \"" + connector().string() + "\"\nargs = []\nenv = { A = \"1\" }\n";
    const std::string handwritten = "[mcp_servers.quovanta_mount_sql]\ncommand = \"" + connector().string() + "\"\nargs = []\n";
    const Case cases[] = {
        {"damaged", "model = \n[[[", "install", "invalid-config"},
        {"not UTF-8", "model = \"\xff\"\n", "install", "invalid-config"},
        {"inline table", "mcp_servers = { other = { command = \"x\" } }\n", "install", "unsupported-config-layout"},
        {"servers not a table", "mcp_servers = 3\n", "install", "unsupported-config-layout"},
        {"edited entry", entry_with_env, "install", "existing-entry-preserved"},
        {"edited entry", entry_with_env, "remove", "unowned-or-edited-entry-preserved"},
        {"hand-written entry", handwritten, "install", "already-configured"},
        {"hand-written entry", handwritten, "remove", "unowned-or-edited-entry-preserved"},
        {"marker copied", "# BEGIN QUOVANTA MANAGED MOUNT SQL v1\n", "install", "edited-managed-entry-preserved"},
    };
    for (const auto& c : cases) {
        write_file(config(), c.content);
        auto run = codex(c.action);
        EXPECT_EQ(run.code, 0) << c.name;
        EXPECT_EQ(run.out, std::string("Mount SQL Codex registration: ") + c.outcome + ".\n") << c.name << " " << c.action;
        EXPECT_EQ(read_file(config()), c.content) << c.name;
    }
}

TEST_F(CodexConfig, LineEndsAndTheFileThatIsMissing) {
    EXPECT_EQ(codex("install").out, "Mount SQL Codex registration: missing-config.\n");
    EXPECT_FALSE(fs::exists(config())) << "the file is never created";

    write_file(config(), "model = \"a\"\r\n");
    ASSERT_EQ(codex("install").out, "Mount SQL Codex registration: installed.\n");
    EXPECT_EQ(read_file(config()), "model = \"a\"\r\n\r\n# BEGIN QUOVANTA MANAGED MOUNT SQL v1\r\n[mcp_servers.quovanta_mount_sql]\r\ncommand = \"" +
                                       connector().string() + "\"\r\nargs = []\r\n# END QUOVANTA MANAGED MOUNT SQL v1\r\n");
    EXPECT_EQ(codex("remove").out, "Mount SQL Codex registration: removed.\n");
    EXPECT_EQ(read_file(config()), "model = \"a\"\r\n");

    write_file(config(), "model = \"a\"");
    ASSERT_EQ(codex("install").out, "Mount SQL Codex registration: installed.\n");
    EXPECT_TRUE(read_file(config()).starts_with("model = \"a\"\n# BEGIN")) << "a file without a final line end";
}

TEST_F(CodexConfig, EnvironmentAndConnectorChecks) {
    write_file(config(), kUserConfig);
    struct Case {
        const char* codex_home;
        std::string connector;
        const char* outcome;
    };
    const Case cases[] = {
        {"", connector().string(), "invalid-codex-home"},
        {"relative/home", connector().string(), "invalid-codex-home"},
        {"FILE", connector().string(), "missing-codex-home"},
        {nullptr, "relative/connector", "invalid-connector-path"},
        {nullptr, (sandbox.root() / "absent").string(), "missing-connector"},
    };
    for (const auto& c : cases) {
        Sandbox& s = sandbox;
        const std::string saved = s.env["CODEX_HOME"];
        if (c.codex_home) s.env["CODEX_HOME"] = std::string(c.codex_home) == "FILE" ? config().string() : c.codex_home;
        auto run = s.quovanta({"--configure-mount-sql-codex", "install", c.connector});
        EXPECT_EQ(run.out, std::string("Mount SQL Codex registration: ") + c.outcome + ".\n") << c.outcome;
        s.env["CODEX_HOME"] = saved;
    }
    EXPECT_EQ(read_file(config()), kUserConfig);

}

TEST_F(CodexConfig, ReadOnlyFileIsAnErrorResult) {
    write_file(config(), kUserConfig);
    ::chmod(config().c_str(), 0444);
    auto run = codex("install");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Quovanta installer operation failed: Config is read-only\n");
    EXPECT_EQ(read_file(config()), kUserConfig);
}

TEST_F(CodexConfig, TwoRunsAtOnceLeaveOneBlock) {
    write_file(config(), kUserConfig);
    const std::vector<std::string> install{"--configure-mount-sql-codex", "install", connector().string()};
    auto runs = sandbox.quovanta_at_once({install, install, install, install});
    int installed = 0;
    for (const auto& run : runs) {
        EXPECT_EQ(run.code == 0 || run.err.find("Config changed while reading") != std::string::npos, true) << run.err;
        if (run.out == "Mount SQL Codex registration: installed.\n") ++installed;
    }
    const std::string text = read_file(config());
    std::size_t blocks = 0;
    for (auto at = text.find("# BEGIN QUOVANTA"); at != std::string::npos; at = text.find("# BEGIN QUOVANTA", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 1u) << text;
    EXPECT_GE(installed, 1);
    EXPECT_TRUE(text.starts_with(kUserConfig));
}

// The guard itself: a writer between the read and the replacement.
TEST(ConfigGuard, AnotherWriterBetweenReadAndReplaceIsNoticed) {
    Sandbox sandbox;
    const fs::path file = sandbox.root() / "settings.json";
    write_file(file, "{}");
    ::chmod(file.c_str(), 0640);
    auto snapshot = read_config_snapshot(file);
    ASSERT_TRUE(snapshot);
    write_file(file, "{\"theirs\":1}");
    auto after_append = write_config(file, *snapshot, "{\"mine\":1}");
    ASSERT_TRUE(after_append);
    EXPECT_EQ(*after_append, ConfigWrite::Changed);
    EXPECT_EQ(read_file(file), "{\"theirs\":1}");

    // The same bytes written again still count as a change (a new time).
    snapshot = read_config_snapshot(file);
    ASSERT_TRUE(snapshot);
    timespec times[2] = {{0, UTIME_OMIT}, {snapshot->modified.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(write_config(file, *snapshot, "{}").value(), ConfigWrite::Changed);

    snapshot = read_config_snapshot(file);
    ASSERT_EQ(write_config(file, *snapshot, "{\"mine\":1}").value(), ConfigWrite::Written);
    EXPECT_EQ(read_file(file), "{\"mine\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's access bits stay";
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.root()), fs::directory_iterator()), 3) << "home, logs and the file only";
}

TEST(ConfigGuard, SnapshotsAreBoundedRegularFiles) {
    Sandbox sandbox;
    const fs::path file = sandbox.root() / "c.toml";
    write_file(file, std::string(kConfigSizeLimit, 'a'));
    EXPECT_TRUE(read_config_snapshot(file));
    write_file(file, std::string(kConfigSizeLimit + 1, 'a'));
    EXPECT_EQ(read_config_snapshot(file).error().text, "Config must be a bounded regular file");
    const fs::path link = sandbox.root() / "link.toml";
    fs::create_symlink(file, link);
    EXPECT_EQ(read_config_snapshot(link).error().text, "Config must be a bounded regular file");
    EXPECT_TRUE(read_config_snapshot(sandbox.root() / "none").error().not_found);
    auto small = (write_file(file, "a"), read_config_snapshot(file));
    EXPECT_EQ(write_config(file, *small, std::string(kConfigSizeLimit + 1, 'b')).error(), "Candidate config exceeds the existing file limit");
}

class ClaudeConfig : public ::testing::Test {
protected:
    ClaudeConfig() {
        fs::create_directories(sandbox.home() / ".config" / "Claude");
        fs::create_directories(sandbox.root() / "bin");
        write_file(connector(), "#!/bin/sh\n");
    }
    fs::path desktop() const { return sandbox.home() / ".config" / "Claude" / "claude_desktop_config.json"; }
    fs::path code() const { return sandbox.home() / ".claude.json"; }
    fs::path connector() const { return sandbox.root() / "bin" / "quovanta_mount_sql_mcp"; }
    testing::Run claude(const std::string& action) const {
        return sandbox.quovanta({"--configure-mount-sql-claude", action, connector().string()});
    }
    Sandbox sandbox;
};

TEST_F(ClaudeConfig, BothFilesGetTheEntryWithReceiptsAndGiveItBack) {
    const std::string desktop_text = "{\n  \"globalShortcut\": \"Ctrl+Q\",\n  \"mcpServers\": {\n    \"other\": {\"command\": \"/x\"}\n  }\n}\n";
    const std::string code_text = "{\"numStartups\":3,\"projects\":{}}";
    write_file(desktop(), desktop_text);
    write_file(code(), code_text);
    auto run = claude("install");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Mount MCP Claude Desktop registration: installed.\nMount MCP Claude Code registration: installed.\n");
    auto read_back = sandbox.python(
        "import sys, json\nfor p in sys.argv[1:]:\n d = json.load(open(p))\n print(json.dumps(d['mcpServers']['quovanta_mount_sql'], sort_keys=True), len(d['mcpServers']))",
        {desktop().string(), code().string()});
    EXPECT_EQ(read_back.code, 0) << read_back.err;
    const std::string entry = "{\"args\": [], \"command\": \"" + connector().string() + "\"}";
    EXPECT_EQ(read_back.out, entry + " 2\n" + entry + " 1\n");
    EXPECT_TRUE(fs::exists(desktop().string() + ".quovanta-mount-mcp.json"));
    EXPECT_TRUE(fs::exists(code().string() + ".quovanta-mount-mcp.json"));

    EXPECT_EQ(claude("install").out,
              "Mount MCP Claude Desktop registration: existing-entry-preserved.\nMount MCP Claude Code registration: existing-entry-preserved.\n");
    EXPECT_EQ(claude("remove").out, "Mount MCP Claude Desktop registration: removed.\nMount MCP Claude Code registration: removed.\n");
    EXPECT_EQ(read_file(desktop()), desktop_text);
    EXPECT_EQ(read_file(code()), code_text);
    EXPECT_FALSE(fs::exists(desktop().string() + ".quovanta-mount-mcp.json"));
    EXPECT_EQ(claude("remove").out, "Mount MCP Claude Desktop registration: not-installer-owned.\nMount MCP Claude Code registration: not-installer-owned.\n");
}

TEST_F(ClaudeConfig, RemovalTakesOnlyWhatTheReceiptProves) {
    write_file(code(), "{\"a\":1}");
    ASSERT_EQ(claude("install").out, "Mount MCP Claude Code registration: installed.\n");
    const std::string installed = read_file(code());

    // Reformatted by the user: the insertion moved.
    write_file(code(), " " + installed);
    EXPECT_EQ(claude("remove").out, "Mount MCP Claude Code registration: user-modified-config.\n");
    EXPECT_EQ(read_file(code()), " " + installed);

    // The entry edited by the user.
    std::string edited = installed;
    edited.replace(edited.find("\"args\":[]"), 9, "\"args\":[\"-v\"]");
    write_file(code(), edited);
    EXPECT_EQ(claude("remove").out, "Mount MCP Claude Code registration: user-modified-entry.\n");

    // Another connector than the one installed.
    write_file(code(), installed);
    auto other = sandbox.quovanta({"--configure-mount-sql-claude", "remove", "/opt/elsewhere"});
    EXPECT_EQ(other.out, "Mount MCP Claude Code registration: user-modified-entry.\n");

    // A receipt of another user's proves nothing: the entry stays.
    const fs::path receipt = code().string() + ".quovanta-mount-mcp.json";
    if (const passwd* other = ::getpwnam("qvother"); other && ::geteuid() == 0) {
        ASSERT_EQ(::chown(receipt.c_str(), other->pw_uid, other->pw_gid), 0);
        EXPECT_EQ(claude("remove").out, "Mount MCP Claude Code registration: not-installer-owned.\n");
        EXPECT_EQ(read_file(code()), installed);
        ASSERT_EQ(::chown(receipt.c_str(), 0, 0), 0);
    }

    // A receipt left over without its entry keeps install away.
    ASSERT_EQ(claude("remove").out, "Mount MCP Claude Code registration: removed.\n");
    write_file(code().string() + ".quovanta-mount-mcp.json", "{}");
    EXPECT_EQ(claude("install").out, "Mount MCP Claude Code registration: existing-ownership-receipt-preserved.\n");
    EXPECT_EQ(read_file(code()), "{\"a\":1}");
}

TEST_F(ClaudeConfig, CustomConfigFolderAndRefusedFiles) {
    write_file(code(), "{}");
    sandbox.env["CLAUDE_CONFIG_DIR"] = "";
    EXPECT_EQ(claude("install").out, "Mount MCP Claude Code registration: custom-config-directory; use claude mcp add --scope user for that profile.\n");
    EXPECT_EQ(read_file(code()), "{}");
    sandbox.env.erase("CLAUDE_CONFIG_DIR");

    struct Case {
        const char* content;
        const char* outcome;
    };
    const Case cases[] = {
        {"[1]", "unsupported-config-layout"},
        {"{\"mcpServers\": []}", "unsupported-config-layout"},
        {"{\"a\":1,\"\\u0061\":2}", "duplicate-config-key"},
        {"{\"mcpServers\":{\"x\":1,\"x\":2}}", "duplicate-config-key"},
        {"\xEF\xBB\xBF{}", "invalid-config"},
        {"{\"a\":1,}", "invalid-config"},
        {"{\"a\":", "invalid-config"},
    };
    for (const auto& c : cases) {
        write_file(code(), c.content);
        EXPECT_EQ(claude("install").out, std::string("Mount MCP Claude Code registration: ") + c.outcome + ".\n") << c.content;
        EXPECT_EQ(read_file(code()), c.content);
        EXPECT_FALSE(fs::exists(code().string() + ".quovanta-mount-mcp.json"));
    }

    write_file(code(), "{}");
    ::chmod(code().c_str(), 0444);
    auto run = claude("install");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "Mount MCP Claude Code registration was not completed: Config is read-only\n");
    EXPECT_FALSE(fs::exists(code().string() + ".quovanta-mount-mcp.json"));
}

TEST(ClaudeEdit, InsertionShapes) {
    const std::string member = "\"quovanta_mount_sql\":{\"args\":[],\"command\":\"/c\"}";
    struct Case {
        const char* before;
        std::string after;
    };
    const Case cases[] = {
        {"{}", "{\n  \"mcpServers\":{" + member + "}\n}"},
        {"{\n  \"a\": 1\n}", "{\n  \"a\": 1\n,\n  \"mcpServers\":{" + member + "}\n}"},
        {"{\"mcpServers\":{}}", "{\"mcpServers\":{\n    " + member + "\n  }}"},
        {"{\r\n\"mcpServers\":{\"x\":{}}}", "{\r\n\"mcpServers\":{\"x\":{},\r\n    " + member + "\r\n  }}"},
    };
    for (const auto& c : cases) {
        auto inserted = claude::insert_entry(c.before, "/c");
        ASSERT_TRUE(inserted) << c.before;
        EXPECT_EQ(inserted->text, c.after);
        auto removed = claude::remove_entry(inserted->text, "/c", inserted->receipt);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, c.before);
        ConfigSnapshot receipt_file;
        receipt_file.content = claude::write_ownership_receipt(inserted->receipt);
        auto again = claude::read_ownership_receipt(receipt_file);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->insertion, inserted->receipt.insertion);
        EXPECT_EQ(again->offset, inserted->receipt.offset);
    }
    ConfigSnapshot strict;
    for (const char* text : {"{\"version\":1,\"connector\":\"/c\",\"offset\":1}", "{\"version\":1,\"connector\":\"/c\",\"offset\":-1,\"insertion\":\"\"}",
                             "{\"version\":1,\"connector\":\"/c\",\"offset\":1,\"insertion\":\"\",\"more\":0}", "{\"version\":1,\"connector\":\"/c\",\"offset\":1,\"insertion\":\"\"} x"}) {
        strict.content = text;
        EXPECT_FALSE(claude::read_ownership_receipt(strict)) << text;
    }
}

}  // namespace
}  // namespace quovanta::installer
