// The other installer operations as a user's installer runs them: the
// command line's dispatch, the Mount defaults, application archives (real
// ones and hostile ones made with zip, Python's zipfile and by hand) and the
// editor extension migration against a stand-in for the editor's program.

#include "desktop/src/installer/entry.hpp"
#include "desktop/src/installer/extract.hpp"

#include "base/testing/name_swapper.hpp"
#include "desktop/src/installer/user_check.hpp"
#include "desktop/src/installer/vscode/migration.hpp"
#include "installer_support.hpp"

#include "base/testing/build_path.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace quovanta::installer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Sandbox;
using testing::write_file;

// Two outcomes are kept apart: arguments that are no installer operation, and an operation that
// was recognised but called wrongly. Another case, a value glued on with "=", a later position or
// a stray leading byte all count as the first.
TEST(InstallerCommandLine, OnlyTheWholeFirstArgumentSelectsAnOperation) {
    using Args = std::vector<std::string>;
    for (const Args& args : {Args{}, Args{"--help"}, Args{"--Extract-application", "a", "b"}, Args{"--extract-application=a"},
                             Args{"x", "--extract-application"}, Args{"\xff--extract-application"}})
        EXPECT_TRUE(std::holds_alternative<NotAnInstallerOperation>(run_installer_command(args))) << args.size();
    struct Case {
        Args args;
        const char* error;
    };
    // A wrong number of arguments gives the usage text, as with "install" without a path or with
    // one argument too many. With the right number, an action that is not exactly "install" or
    // "remove" gets its own message, so "Install" and "remove" plus a stray byte both fail there.
    const Case cases[] = {
        {{"--extract-application", "a"}, "--extract-application requires an archive path and destination path"},
        {{"--install-mount-defaults"}, "--install-mount-defaults requires a defaults directory"},
        {{"--configure-mount-sql-codex", "install"}, "--configure-mount-sql-codex requires install|remove and the absolute installed connector path"},
        {{"--configure-mount-sql-claude", "install", "/x", "y"}, "--configure-mount-sql-claude requires install|remove and the absolute installed connector path"},
        {{"--configure-mount-sql-claude", "Install", "/x"}, "Claude registration action must be install or remove"},
        {{"--configure-mount-sql-codex", "remove\xff", "/x"}, "Codex registration action must be install or remove"},
        {{"--migrate-vscode-extensions", "p", "code", "--profile"}, "--migrate-vscode-extensions requires a payload directory, VS Code CLI path, and optional --profile name"},
        {{"--migrate-vscode-extensions", "p", "code", "--Profile", "x"}, "--migrate-vscode-extensions requires a payload directory, VS Code CLI path, and optional --profile name"},
    };
    for (const auto& c : cases) {
        auto outcome = run_installer_command(c.args);
        // Must be fatal: std::get on the wrong alternative would throw before the message could be
        // compared.
        ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << c.error;
        EXPECT_EQ(std::get<Failed>(outcome).text, c.error);
    }
}

// The check runs inside the test process and sees its real environment, so both display variables
// are cleared before the first call and put back at the end.
TEST(InteractiveUser, AGraphicalSessionOfThisUser) {
    Sandbox sandbox;
    const char* display = std::getenv("DISPLAY");
    // Copied because the text getenv points to may not outlive the later unsetenv and setenv
    // calls.
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string saved_wayland = wayland ? wayland : "";
    ::unsetenv("WAYLAND_DISPLAY");
    const fs::path sessions = sandbox.root() / "sessions";
    fs::create_directories(sessions);
    EXPECT_EQ(require_interactive_user(sessions).error(), kNoInteractiveUser);
    // Session 3 is graphical but belongs to another uid, and session 4 is this user's but a plain
    // terminal. Neither is enough, and the error becomes the one for another user instead of the
    // one for no user.
    write_file(sessions / "3", "UID=" + std::to_string(::getuid() + 1) + "\nTYPE=wayland\n");
    write_file(sessions / "4", "UID=" + std::to_string(::getuid()) + "\nTYPE=tty\n");
    EXPECT_EQ(require_interactive_user(sessions).error(), kOtherInteractiveUser);
    // One graphical session of this user is enough, even with the other user's session still
    // listed.
    write_file(sessions / "5", "UID=" + std::to_string(::getuid()) + "\nTYPE=x11\n");
    EXPECT_TRUE(require_interactive_user(sessions));
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    // With WAYLAND_DISPLAY set the check passes although the sessions folder does not exist.
    EXPECT_TRUE(require_interactive_user(sandbox.root() / "none"));
    // The test never sets DISPLAY, so an absent one needs no action. WAYLAND_DISPLAY was set above
    // and has to be removed again if it was absent before.
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
    if (wayland)
        ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
    else
        ::unsetenv("WAYLAND_DISPLAY");
}

// Leaves the target folder uncreated on purpose: the program has to make it below the sandbox's
// XDG_DATA_HOME, and a test can tell from its absence that nothing was written.
class MountDefaults : public ::testing::Test {
protected:
    MountDefaults() { fs::create_directories(defaults()); }
    fs::path defaults() const { return sandbox.root() / "defaults"; }
    fs::path target() const { return sandbox.home() / ".local" / "share" / "Quovanta" / "application-data" / "dev.quovanta.mount"; }
    testing::Run install() const { return sandbox.quovanta({"--install-mount-defaults", defaults().string()}); }
    Sandbox sandbox;
};

TEST_F(MountDefaults, CopiesWhatTheUserHasNotAndNeverReplaces) {
    // The odd spacing, the extra "note" key and the final newline survive only if the file is
    // copied byte for byte and not parsed and written anew.
    const std::string groups = "{ \"version\": 1, \"groups\": [], \"note\": \"kept\" }\n";
    const std::string commands = "{\"version\":1,\"commands\":[{\"name\":\"x\"}]}";
    write_file(defaults() / "mount-command-groups.json", groups);
    write_file(defaults() / "mount-commands.json", commands);
    auto run = install();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(target() / "mount-command-groups.json"), groups);
    EXPECT_EQ(read_file(target() / "mount-commands.json"), commands);

    // Both files there: nothing is read, not even the defaults folder.
    fs::rename(defaults(), sandbox.root() / "elsewhere");
    EXPECT_EQ(install().code, 0);
    fs::rename(sandbox.root() / "elsewhere", defaults());

    // "mine" is not a valid document, so exit code 0 also shows that a file the user already has
    // is not checked. The missing groups file is still filled in beside it.
    write_file(target() / "mount-commands.json", "mine");
    fs::remove(target() / "mount-command-groups.json");
    EXPECT_EQ(install().code, 0);
    EXPECT_EQ(read_file(target() / "mount-commands.json"), "mine");
    EXPECT_EQ(read_file(target() / "mount-command-groups.json"), groups);
}

TEST_F(MountDefaults, ABrokenDefaultStopsBothAndAFailedCopyIsTakenBack) {
    const std::string good = "{\"version\":1,\"groups\":[]}";
    // Each text breaks one rule: a version other than 1, a version given as a string, 1.0 where
    // the integer 1 is wanted, and commands as an object instead of an array.
    for (const char* bad : {"{\"version\":2,\"commands\":[]}", "{\"version\":\"1\",\"commands\":[]}", "{\"version\":1.0,\"commands\":[]}",
                            "{\"version\":1,\"commands\":{}}"}) {
        write_file(defaults() / "mount-command-groups.json", good);
        write_file(defaults() / "mount-commands.json", bad);
        auto run = install();
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "Quovanta installer operation failed: invalid default mount-commands.json document\n") << bad;
        // The groups file was good, yet not even the folder exists: both defaults are checked
        // before anything is created.
        EXPECT_FALSE(fs::exists(target()));
    }
    fs::remove(defaults() / "mount-commands.json");
    EXPECT_EQ(install().err, "Quovanta installer operation failed: could not read default mount-commands.json: " +
                                 std::string("No such file or directory (os error 2)") + "\n");

    write_file(defaults() / "mount-commands.json", "{\"version\":1,\"commands\":[]}");
    // A folder in the place of the second file does not pass for an existing copy, so creating the
    // file fails after both defaults were accepted. That is the way to reach the undo step.
    fs::create_directories(target() / "mount-commands.json");
    auto run = install();
    EXPECT_EQ(run.code, 1);
    // Just the beginning is compared, as the reason that follows comes from the system.
    EXPECT_TRUE(run.err.starts_with("Quovanta installer operation failed: could not create " + (target() / "mount-commands.json").string() + ": "))
        << run.err;
    EXPECT_FALSE(fs::exists(target() / "mount-command-groups.json")) << "this run's copy was taken back";
}

// Archives come from a Python script, and extraction is done by the real program. The kind and
// count form the file name, so archive("many", "10000") gives many10000.zip and different counts
// do not overwrite each other.
class Extraction : public ::testing::Test {
protected:
    fs::path archive(const std::string& kind, const std::string& count = "") const {
        const fs::path path = sandbox.root() / (kind + count + ".zip");
        std::vector<std::string> args{base::testing::build_path(MAKE_ARCHIVE_SCRIPT), kind, path.string()};
        if (!count.empty()) args.push_back(count);
        // With -c, Python puts "-c" first in sys.argv. Dropping it leaves the script's own path
        // there, as if it had been started directly, and the run name makes its main block run.
        auto made = sandbox.python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')", args);
        EXPECT_EQ(made.code, 0) << made.err;
        return path;
    }
    testing::Run extract(const fs::path& zip, const fs::path& destination) const {
        return sandbox.quovanta({"--extract-application", zip.string(), destination.string()});
    }
    // Two levels deep and not created here, so the program must make both folders and, when it
    // fails, take both away.
    fs::path destination() const { return sandbox.root() / "apps" / "one"; }
    Sandbox sandbox;
};

TEST_F(Extraction, UnpacksARealArchiveIntoAnEmptyFolder) {
    const fs::path zip = archive("valid");
    auto run = extract(zip, destination());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_file(destination() / "web" / "index.html"), "<p>hi</p>\n");
    EXPECT_EQ(read_file(destination() / "web" / "app.js"), std::string(100000, 'x'));
    // The same archive a second time is refused: the program neither merges into a filled folder
    // nor overwrites it.
    auto again = extract(zip, destination());
    EXPECT_EQ(again.err, "Quovanta installer operation failed: application extraction destination is not empty: " + destination().string() + "\n");

    // An archive made by the zip program, folders and all.
    const fs::path tree = sandbox.root() / "tree";
    fs::create_directories(tree / "lib" / "deep");
    write_file(tree / "quovanta.package.json", "{\"id\":\"\"}");
    write_file(tree / "lib" / "deep" / "a.txt", "deep\n");
    ASSERT_EQ(std::system(("cd " + tree.string() + " && zip -qr ../tree.zip .").c_str()), 0);
    const fs::path second = sandbox.root() / "apps" / "two";
    ASSERT_EQ(extract(sandbox.root() / "tree.zip", second).code, 0);
    EXPECT_EQ(read_file(second / "lib" / "deep" / "a.txt"), "deep\n");
}

// An extraction into a folder of another local user, who swaps it for a
// link to the extracting user's private folder while the files are written:
// nothing lands in the private folder, and a run that met the link fails.
TEST_F(Extraction, AFolderSwappedForALinkWhileFilesAreWrittenLeadsNothingOutside) {
    // Many small files keep the extraction busy long enough for swaps to fall in the middle of it.
    const fs::path zip = archive("flat", "4000");
    base::testing::LinkSwapScene scene;
    ASSERT_TRUE(scene.ready());
    const fs::path destination = scene.shared() / "sub";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The last round may have left files, and a destination that is not empty would be refused
        // before any file is written.
        for (const auto& entry : fs::directory_iterator(destination)) fs::remove_all(entry.path());
        // Started before the extraction and stopped after it, so the swapping spans the whole run
        // and the folder is at rest when it is inspected.
        auto swapper = scene.swapper();
        const auto run = extract(zip, destination);
        swapper->stop();
        EXPECT_GT(swapper->swaps(), 10) << "the swapper hardly ran: the race was not tried";
        // f.txt is the one name that may be in the private folder, so it is neither counted nor
        // cleaned up. The exit code is printed but not checked, since it depends on whether this
        // run met the link.
        std::size_t outside = 0;
        for (const auto& entry : fs::recursive_directory_iterator(scene.private_folder()))
            outside += entry.path().filename() != "f.txt";
        EXPECT_EQ(outside, 0u) << "files were extracted into the private folder; exit " << run.code << ": " << run.err;
        // Without this a stray file from one round would be counted again in the next.
        for (const auto& entry : fs::directory_iterator(scene.private_folder()))
            if (entry.path().filename() != "f.txt") fs::remove_all(entry.path());
    }
}

// Names beyond ASCII are extracted as written, whatever the locale the
// program starts in.
TEST_F(Extraction, NamesBeyondAsciiAreReadAsUtf8InAnyLocale) {
    const fs::path zip = archive("utf8-names");
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const fs::path into = sandbox.root() / "apps" / locale;
        // Set in the map handed to the child, so the locale of the test process stays as it is.
        sandbox.env["LC_ALL"] = locale;
        auto run = extract(zip, into);
        sandbox.env.erase("LC_ALL");
        ASSERT_EQ(run.code, 0) << run.err;
        // The path holds the UTF-8 bytes, C3 A9 for the first letter, so a name converted through
        // the C locale would not be found.
        EXPECT_EQ(read_file(into / "\u00e9.txt"), "e\n");
        EXPECT_EQ(read_file(into / "d\u00f8" / "\u65e5\u672c.txt"), "j\n");
    }
}

// Each archive must fail with its exact message, and the folders the run created must be gone
// afterwards.
TEST_F(Extraction, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    // A link made by the zip program itself.
    const fs::path tree = sandbox.root() / "linktree";
    fs::create_directories(tree);
    write_file(tree / "quovanta.package.json", "{\"id\":\"x\"}");
    fs::create_symlink("/etc/passwd", tree / "passwd");
    // -y stores the link itself instead of the file it points to. The names are given in order, so
    // the manifest is entry 0 and the link entry 1, which is the number in the expected error.
    ASSERT_EQ(std::system(("cd " + tree.string() + " && zip -qy ../zip-link.zip quovanta.package.json passwd").c_str()), 0);

    ASSERT_EQ(std::system(("cd " + tree.string() + " && zip -q -P secret ../zip-encrypted.zip quovanta.package.json").c_str()), 0);

    struct Case {
        fs::path zip;
        std::string error;
    };
    // Entry numbers count from 0. 10001 entries is one more than the limit;
    // EntryCountBoundaryAndSafePaths covers the 10000 that still pass. The forged-size and no-id
    // errors name a file below the destination instead of an entry number.
    const Case cases[] = {
        {sandbox.root() / "zip-link.zip", "archive entry 1 is a symbolic link"},
        {sandbox.root() / "zip-encrypted.zip", "could not read archive entry 0: unsupported Zip archive: Password required to decrypt file"},
        {archive("link"), "archive entry 1 is a symbolic link"},
        {archive("climbing"), "archive entry 1 has an unsafe path"},
        {archive("absolute"), "archive entry 1 has an unsafe path"},
        {archive("backslash-climbing"), "archive entry 1 has an unsafe path"},
        {archive("drive"), "archive entry 1 has an unsafe path"},
        {archive("nul-name"), "archive entry 1 has a name holding NUL"},
        {archive("fifo"), "archive entry 1 is a FIFO"},
        {archive("char-device"), "archive entry 1 is a device"},
        {archive("block-device"), "archive entry 1 is a device"},
        {archive("socket"), "archive entry 1 is a socket"},
        {archive("forged-size"), "could not extract " + (destination() / "big.bin").string() + ": entry holds more than its declared size"},
        {archive("bomb"), "application archive exceeds the 512 MiB extraction limit"},
        {archive("many", "10001"), "application archive contains more than 10000 entries"},
        {archive("no-id"), "application manifest has no valid id: " + (destination() / "quovanta.package.json").string()},
    };
    for (const auto& c : cases) {
        auto run = extract(c.zip, destination());
        EXPECT_EQ(run.code, 1) << c.zip;
        EXPECT_EQ(run.err, "Quovanta installer operation failed: " + c.error + "\n") << c.zip;
        // Looks at the parent "apps", not just "one", so a parent left behind is noticed too. It
        // also means the next case starts without a destination.
        EXPECT_FALSE(fs::exists(sandbox.root() / "apps")) << c.zip << ": the folders this run made are gone";
        // The destination lies two levels below the root, so a name climbing with ../../ would end
        // up here.
        EXPECT_FALSE(fs::exists(sandbox.root() / "outside.txt"));
    }
    const fs::path not_zip = sandbox.root() / "notes.zip";
    write_file(not_zip, "just text, no archive\n");
    EXPECT_TRUE(extract(not_zip, destination()).err.starts_with("Quovanta installer operation failed: could not read " + not_zip.string() + ": "));
    EXPECT_FALSE(fs::exists(sandbox.root() / "apps"));
    // A destination that was there stays, emptied of what the run wrote.
    fs::create_directories(destination());
    EXPECT_EQ(extract(archive("short-size"), destination()).code, 1);
    EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(Extraction, EntryCountBoundaryAndSafePaths) {
    // Exactly at the limit, so the count check has to be "more than" and not "at least".
    const fs::path zip = archive("many", "10000");
    auto run = extract(zip, destination());
    EXPECT_EQ(run.code, 0) << run.err;
    struct Case {
        const char* name;
        const char* path;  // null: unsafe
    };
    // A path may go back to its start but not above it: "a/../b" enters a, leaves it and ends as
    // "b", while the second ".." of "a/../../b" has nothing left to leave. A backslash separates
    // like a slash, so "a\b" becomes "a/b" and a leading pair of them is refused as absolute, as
    // is a drive prefix.
    const Case cases[] = {{"a/../b", "b"}, {"./a//b", "a/b"}, {"a\\b", "a/b"}, {"..", nullptr}, {"a/../../b", nullptr},
                          {"\\\\server\\share\\x", nullptr}, {"/x", nullptr}, {"c:x", nullptr}};
    for (const auto& c : cases) {
        // A refused name reads as "?" in the comparison below, so it shows up as a mismatch and
        // not as an exception.
        auto path = safe_entry_path(c.name);
        if (!c.path)
            EXPECT_FALSE(path) << c.name;
        else
            EXPECT_EQ(path.value_or("?"), fs::path(c.path)) << c.name;
    }
}

// Gives 64 lower-case hex digits, the form written into the bundle metadata. Each byte yields its
// high half first: 0xAF gives 'a' from 10 and then 'f' from 15.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) out += {hex[b >> 4], hex[b & 15]};
    return out;
}

// A payload folder and a stand-in for the editor's program that keeps its
// extensions in a file and logs every call.
class Migration : public ::testing::Test {
protected:
    Migration() {
        fs::create_directories(payload());
        write_file(sandbox.root() / "installed", installed_before);
        // The script logs its arguments before it acts, so listing calls show up too. Installing
        // takes the name from the .vsix file name and the version from the package.json inside,
        // drops the old line and appends a new one; a file handed over under another name would be
        // recorded wrongly. Uninstalling ignores case, because the state holds
        // Quovanta.Quovanta-FS. A profile is not acted on and appears just in the log.
        const std::string script =
            "#!/bin/sh\n"
            "state=" + (sandbox.root() / "installed").string() + "\n"
            "echo \"$@\" >> " + (sandbox.root() / "calls").string() + "\n"
            "case \"$1\" in\n"
            "  --list-extensions) cat \"$state\" ;;\n"
            "  --install-extension) n=$(basename \"$2\" .vsix); v=$(unzip -p \"$2\" extension/package.json | sed 's/.*\"version\":\"\\([^\"]*\\)\".*/\\1/');"
            " grep -v \"^quovanta.$n@\" \"$state\" > \"$state.new\"; echo \"quovanta.$n@$v\" >> \"$state.new\"; mv \"$state.new\" \"$state\" ;;\n"
            "  --uninstall-extension) grep -iv \"^$2@\" \"$state\" > \"$state.new\"; mv \"$state.new\" \"$state\" ;;\n"
            "esac\n";
        write_file(cli(), script);
        // write_file creates a plain file; the program can start it only once the execute bit is
        // added.
        fs::permissions(cli(), fs::perms::owner_all);
    }
    fs::path payload() const { return sandbox.root() / "payload"; }
    fs::path cli() const { return sandbox.root() / "code"; }
    // Can be called again to bring packages and metadata back into agreement after a test has
    // damaged them.
    void make_payload(const std::string& version = "1.2.0") {
        std::string extensions;
        for (const char* name : {"quovanta-sql", "quovanta-debugger", "quovanta-command"}) {
            const fs::path vsix = payload() / (std::string(name) + ".vsix");
            auto made = sandbox.python(
                "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                " z.writestr('extension/package.json', '{\"publisher\":\"quovanta\",\"name\":\"%s\",\"version\":\"%s\"}' % (sys.argv[2], sys.argv[3]))\n"
                " z.writestr('extension.vsixmanifest', '<x/>')",
                {vsix.string(), name, version});
            ASSERT_EQ(made.code, 0) << made.err;
            if (!extensions.empty()) extensions += ",";
            // The digest is taken from the package just written. It cannot be a constant, because
            // zipfile stamps entries with the current time and the bytes differ from run to run.
            extensions += "{\"id\":\"quovanta." + std::string(name) + "\",\"version\":\"" + version + "\",\"file\":\"" + name +
                          ".vsix\",\"sha256\":\"" + sha256_of(read_file(vsix)) + "\"}";
        }
        write_file(payload() / "extension.json",
                   "{\"version\":2,\"replaces\":[\"quovanta.quovanta-ibmi\",\"quovanta.quovanta-fs\"],\"extensions\":[" + extensions + "]}");
    }
    testing::Run migrate(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"--migrate-vscode-extensions", payload().string(), cli().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return sandbox.quovanta(args);
    }
    // One old extension is in lower case and one in mixed case, so retiring must match without
    // regard to case. The ms-python line belongs to someone else and has to survive.
    std::string installed_before = "ms-python.python@2024.1.0\nquovanta.quovanta-ibmi@0.9.0\nQuovanta.Quovanta-FS@0.9.1\n";
    Sandbox sandbox;
};

TEST_F(Migration, InstallsTheVerifiedSetThenRetiresTheOldOnes) {
    make_payload();
    auto run = migrate({"--profile", "work"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The order is the point: the three installs come before the first retirement, so the old
    // extensions go only after their replacements are in place.
    EXPECT_EQ(run.out,
              "Installing quovanta.quovanta-sql 1.2.0\nInstalling quovanta.quovanta-debugger 1.2.0\nInstalling quovanta.quovanta-command 1.2.0\n"
              "Replacement set verified; retiring quovanta.quovanta-ibmi\nReplacement set verified; retiring quovanta.quovanta-fs\n"
              "VS Code extension migration complete. Reload VS Code to activate the split extensions.\n");
    // With a profile named, defaultProfile is false and the name is recorded; the failing run in
    // the next test shows the opposite pair, true and null.
    EXPECT_EQ(read_file(payload() / "migration-result.json"),
              "{\"complete\":true,\"defaultProfile\":false,\"error\":null,\"profile\":\"work\",\"reloadRequired\":true}");
    const std::string calls = read_file(sandbox.root() / "calls");
    EXPECT_NE(calls.find("--uninstall-extension quovanta.quovanta-ibmi --profile work"), std::string::npos) << calls;
    // Installed from the private copy of the verified bytes, not the payload.
    EXPECT_EQ(calls.find("--install-extension " + payload().string()), std::string::npos) << calls;
    // Makes sure that installs were logged at all, with an absolute path; otherwise the check
    // above would pass on an empty log.
    EXPECT_NE(calls.find("--install-extension /"), std::string::npos);
    EXPECT_EQ(read_file(sandbox.root() / "installed"),
              "ms-python.python@2024.1.0\nquovanta.quovanta-sql@1.2.0\nquovanta.quovanta-debugger@1.2.0\nquovanta.quovanta-command@1.2.0\n");
}

TEST_F(Migration, APayloadThatDoesNotProveItselfInstallsNothing) {
    make_payload();
    // A .vsix swapped after its digest was written.
    const fs::path sql = payload() / "quovanta-sql.vsix";
    std::string bytes = read_file(sql);
    // Flips one bit and keeps the length, so a comparison of sizes would not notice the change.
    bytes.back() ^= 1;
    write_file(sql, bytes);
    auto run = migrate();
    EXPECT_EQ(run.code, 1);
    // The reason appears twice in the output: first from the migration, with the place where the
    // payload is kept, and last in the installer's usual failure line. The advice between them is
    // not compared.
    EXPECT_TRUE(run.err.starts_with("VSIX hash mismatch: quovanta-sql.vsix\nMigration incomplete. Payloads retained at " + payload().string() + ". "))
        << run.err;
    EXPECT_TRUE(run.err.ends_with("\nQuovanta installer operation failed: VSIX hash mismatch: quovanta-sql.vsix\n")) << run.err;
    EXPECT_EQ(read_file(payload() / "migration-result.json"),
              "{\"complete\":false,\"defaultProfile\":true,\"error\":\"VSIX hash mismatch: quovanta-sql.vsix\",\"profile\":null,\"reloadRequired\":true}");
    EXPECT_FALSE(fs::exists(sandbox.root() / "calls")) << "the editor was never called";

    // Restores matching digests first, so the error that follows comes from the metadata and not
    // from the package changed above.
    make_payload();
    write_file(payload() / "extension.json", "{\"version\":2,\"replaces\":[],\"extensions\":[],\"extra\":1}");
    EXPECT_NE(migrate().err.find("invalid VS Code bundle metadata: "), std::string::npos);
    // The metadata is still broken here, yet the empty name is what gets reported, so the profile
    // is checked without waiting for the metadata.
    EXPECT_NE(migrate({"--profile", ""}).err.find("VS Code profile name must not be empty"), std::string::npos);
}

TEST(MigrationListing, VersionsAndTheirOrder) {
    // Spaces and the carriage return are trimmed and ids are put in lower case. Lines of other
    // publishers are skipped even with a version like "garbage", and one of our ids without a
    // version is tolerated as long as another has one.
    auto map = parse_installed_extensions(" Quovanta.Quovanta-SQL@1.2.0 \r\nother.ext@garbage\n@x\nQUOVANTA.QUOVANTA-FS\n");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->at("quovanta.quovanta-sql").text(), "1.2.0");
    // Here no listed id of ours has a version, so the list as a whole is refused.
    EXPECT_EQ(parse_installed_extensions("quovanta.quovanta-sql\n").error(), "VS Code did not include extension versions");
    // Both lines fold to the same id with different versions; this is an error and neither line
    // wins.
    EXPECT_EQ(parse_installed_extensions("quovanta.quovanta-sql@1.0.0\nQuovanta.quovanta-sql@1.0.1\n").error(),
              "ambiguous installed versions for quovanta.quovanta-sql");
    EXPECT_TRUE(parse_installed_extensions("quovanta.quovanta-fs@1.2\n").error().starts_with("invalid installed version for quovanta.quovanta-fs: "));

    // Numeric parts compare as numbers, so 2 comes before 10, numbers come before letters, and a
    // pre-release comes before its release. Unlike in semantic versioning, build metadata counts
    // too: none is lowest, and equal numbers are ordered by their leading zeros, giving 0, 00, 1,
    // 01, 2, 10, a.
    const char* ascending[] = {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a.1", "1.0.0", "1.0.0+0", "1.0.0+00",
                               "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.1", "1.10.0", "2.0.0"};
    // Compares neighbours, 15 pairs for 16 versions; the bound stops before i + 1 would leave the
    // array.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_LT(vscode::parse_version(ascending[i]).value(), vscode::parse_version(ascending[i + 1]).value()) << ascending[i];
    // Leading zeros are refused in the core and in a numeric pre-release, though "+01" is fine as
    // build metadata above. The leading space fails because trimming belongs to the listing
    // parser, not to parse_version.
    for (const char* bad : {"01.0.0", "1.0", "v1.0.0", " 1.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0"})
        EXPECT_FALSE(vscode::parse_version(bad)) << bad;
}

}  // namespace
}  // namespace quovanta::installer
