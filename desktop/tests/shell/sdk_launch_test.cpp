// What an application hands to the user's programs: desktop launchers that
// the desktop's own validator accepts and that start exactly the words the
// application gave, paths given to the desktop's opener, and the editor
// found on PATH and started on a path.

#include "desktop_support.hpp"
#include "sdk_support.hpp"

#include "desktop/src/sdk/launch.hpp"
#include "desktop/src/sdk/shortcut.hpp"

#include "base/testing/read_file.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quovanta::testing {
namespace {

namespace stdfs = std::filesystem;

// The bytes are copied unchanged, so comparisons also catch differences in line endings and
// trailing newlines.
std::string read_text(const stdfs::path& path) {
    auto bytes = base::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_script(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// The validator's verdict: its exit status and what it said.
std::pair<int, std::string> validate(const stdfs::path& entry) {
    // The single quotes let the path contain spaces, but a path with a single quote in it would
    // break the command. Error output is merged in so that complaints on either stream are
    // captured.
    const std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string said;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
    // The exit status is available only after pclose has waited for the validator. If the pipe
    // could not be opened, or the validator was ended by a signal, the verdict is -1, which no
    // normal exit gives.
    const int status = pipe ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// A launcher started as the desktop starts it: a script that writes its
// arguments one per line shows what arrived.
TEST(SdkShortcuts, LaunchersPassTheValidatorAndStartTheGivenWords) {
    Desktop desktop;
    const stdfs::path folder = desktop.home / "Desktop";
    const stdfs::path program = desktop.home / "apps/my app/bin/run tool";
    const stdfs::path ran = desktop.home / "ran.txt";
    // The output is written to a .part file and then renamed, so ran.txt appears only once it is
    // complete. The brackets make empty arguments and outer spaces visible. The program's own path
    // contains spaces to test its quoting too.
    write_script(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + ran.string() + ".part'\nmv '" +
                              ran.string() + ".part' '" + ran.string() + "'\n");
    // These words are troublesome for an Exec line or a shell: a space, an empty word, the percent
    // sign that starts a field code, quotes, backslashes, a variable, a command substitution, a
    // tab, and a final backslash that could swallow a closing quote.
    const std::vector<std::string> arguments = {"--name=a b", "", "100%", R"(say "hi" \)", "$HOME`x`", "tab\there",
                                                "trail\\", "~/x;y|z"};
    // The outer spaces go, then the colon, slash and question mark each become "_", and the
    // trailing dots are dropped.
    const std::string title = sdk::shortcut::shortcut_title(" Orders: Q1/2026?.. ");
    EXPECT_EQ(title, "Orders_ Q1_2026_");
    auto made = sdk::shortcut::create_desktop_shortcut(folder, title, program, arguments);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (folder / "Quovanta - Orders_ Q1_2026_.desktop").string());
    auto [status, said] = validate(*made);
    EXPECT_EQ(status, 0) << said;
    // Warnings count as well: the validator can exit with 0 and still print something.
    EXPECT_EQ(said, "");
    const std::string text = read_text(*made);
    EXPECT_NE(text.find("\nName=Orders_ Q1_2026_\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nComment=Open Orders_ Q1_2026_ with Quovanta\n"), std::string::npos) << text;
    // Words with a space and the empty word are quoted. 100% needs no quotes, but its percent sign
    // is doubled so that it is not read as a field code.
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" \"--name=a b\" \"\" 100%% "), std::string::npos) << text;

    // Started as the desktop starts it: GLib's launcher reads the file.
    const std::string launch = "gio launch '" + *made + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(launch.c_str()), 0);
    std::string expected;
    for (const auto& a : arguments) expected += "[" + a + "]\n";
    // A successful gio launch says that the program was started, not that it has finished, so the
    // result is waited for. The existence test comes first so that the file is not read before it
    // is there.
    EXPECT_TRUE(desktop.pump_until([&] { return stdfs::exists(ran) && read_text(ran) == expected; }))
        << (stdfs::exists(ran) ? read_text(ran) : std::string("nothing ran"));

    // A second launcher of that title replaces the first; the file may run.
    auto again = sdk::shortcut::create_desktop_shortcut(folder, title, program, {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *made);
    EXPECT_NE(read_text(*again).find("\nExec=\"" + program.string() + "\"\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(again->c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // One entry in the folder shows that the second launcher took the first one's place and that
    // no temporary file was left beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 1);

    auto missing = sdk::shortcut::create_desktop_shortcut(folder, "X", desktop.home / "nothing", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not create shortcut: io:")) << missing.error();
    // The program exists here, so the bell character in the argument is what gets refused,
    // although the tab above was accepted.
    EXPECT_FALSE(sdk::shortcut::create_desktop_shortcut(folder, "X", program, {"bell\a"}));
}

TEST(SdkShortcuts, TitlesLoseWhatAFileNameCannotHold) {
    // "..." loses all its characters and falls back to "Platform". In "End. . ." dots and spaces
    // are stripped in turn until a letter remains. The last rows show that whole characters are
    // handled, not bytes: the two-byte control character U+0085 becomes a single "_", and the
    // three-byte wide space U+3000 is trimmed like an ordinary one.
    const std::pair<const char*, const char*> rows[] = {
        {"  Orders  ", "Orders"},   {"a/b:c?d", "a_b_c_d"}, {"in\tside", "in_side"},
        {"...", "Platform"},         {"End. . .", "End"},   {"x\xc2\x85y", "x_y"},
        {"\xe3\x80\x80wide\xe3\x80\x80", "wide"}, {"a|b<c>d*e\"f\\g", "a_b_c_d_e_f_g"},
    };
    for (const auto& [title, expected] : rows) EXPECT_EQ(sdk::shortcut::shortcut_title(title), expected) << title;
}

// Both packages share the same folders and differ only in fs:readWrite, so a refusal for bare
// comes from the permission and not from the path.
struct LaunchDesktop {
    LaunchDesktop() {
        main_dir = desktop.home / "apps/files/ui";
        stdfs::create_directories(main_dir);
        application::RegisteredPackages packages;
        packages.emplace("files", application::RegisteredApplicationPackage{
                                      .name = "files", .root = main_dir.parent_path(), .main_directory = main_dir,
                                      .permissions = {"fs:readWrite"}});
        packages.emplace("bare", application::RegisteredApplicationPackage{
                                     .name = "bare", .root = main_dir.parent_path(), .main_directory = main_dir,
                                     .permissions = {}});
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
    }
    Desktop desktop;
    stdfs::path main_dir;
};

std::string request(std::string_view id, std::string_view path) {
    return R"({"applicationId":")" + std::string(id) + R"(","request":{"path":)" +
           boost::json::serialize(boost::json::string(path)) + "}}";
}

TEST(SdkLaunch, PathsGoToTheDesktopsOpenerAndTheEditorFoundOnPath) {
    LaunchDesktop sdk;
    const stdfs::path bin = sdk.desktop.home / "bin";
    const stdfs::path seen = sdk.desktop.home / "seen.txt";
    // Both scripts append to one file, so its contents show which program ran, how often and in
    // what order. The editor's script prints its whole argument list, so an unexpected extra
    // argument would show up.
    write_script(bin / "opener", "#!/bin/sh\necho \"open $1\" >> '" + seen.string() + "'\n");
    write_script(bin / "later/codium", "#!/bin/sh\necho \"code $*\" >> '" + seen.string() + "'\n");
    stdfs::create_directories(bin / "first/code");  // a folder of that name is no editor
    ScopedVariable opener("YVO_OPENER", (bin / "opener").string());
    std::ofstream(sdk.main_dir / "notes.txt") << "n";
    const std::string notes = (sdk.main_dir / "notes.txt").string();

    // The relative path is resolved against the package's main directory, so the opener receives
    // an absolute one.
    EXPECT_EQ(sdk.desktop.call("main", "application_fs_open", request("files", "notes.txt")),
              platform::webview::Answer(std::string(R"({"opened":true})")));
    EXPECT_EQ(sdk.desktop.call("main", "application_fs_open", request("files", "none.txt")),
              platform::webview::Answer(std::unexpected("path does not exist: " + (sdk.main_dir / "none.txt").string())));
    EXPECT_EQ(sdk.desktop.call("main", "application_fs_open", request("bare", "notes.txt")),
              platform::webview::Answer(std::unexpected(std::string("application bare does not have permission fs:readWrite"))));
    // A single line proves that the two refused calls started nothing. It is read without waiting,
    // so this relies on the opener having finished by the time the call returns.
    EXPECT_EQ(read_text(seen), "open " + notes + "\n");

    {
        // No editor can be found here: the search meets a folder named code, an empty element and
        // a folder that does not exist. The block limits this PATH to the two calls inside it.
        ScopedVariable path("PATH", (bin / "first").string() + "::" + (bin / "none").string());
        EXPECT_EQ(sdk.desktop.call("main", "application_fs_code_available", R"({"applicationId":"files"})"),
                  platform::webview::Answer(std::string("false")));
        EXPECT_EQ(sdk.desktop.call("main", "application_fs_open_in_code", request("files", "notes.txt")),
                  platform::webview::Answer(std::unexpected(std::string("VS Code is not installed"))));
    }
    ScopedVariable path("PATH", (bin / "first").string() + ":" + (bin / "later").string() + ":/usr/bin:/bin");
    EXPECT_EQ(sdk::launch::locate_vscode(), bin / "later/codium");
    // An editor can be found by now, so bare is refused for its permission; it does not learn
    // whether one is installed.
    EXPECT_EQ(sdk.desktop.call("main", "application_fs_code_available", R"({"applicationId":"bare"})"),
              platform::webview::Answer(std::unexpected(std::string("application bare does not have permission fs:readWrite"))));
    EXPECT_EQ(sdk.desktop.call("main", "application_fs_open_in_code", request("files", "gone")),
              platform::webview::Answer(std::unexpected("path does not exist: " + (sdk.main_dir / "gone").string())));
    // The request may carry a workspaceId, yet the expected line below shows that the editor is
    // started with the path alone.
    EXPECT_EQ(sdk.desktop.call("main", "application_fs_open_in_code",
                               R"({"applicationId":"files","request":{"path":"notes.txt","workspaceId":"w1"}})"),
              platform::webview::Answer(std::string(R"({"opened":true})")));
    // The editor is not waited for: its line comes when it comes.
    const std::string expected = "open " + notes + "\ncode " + notes + "\n";
    EXPECT_TRUE(sdk.desktop.pump_until([&] { return stdfs::exists(seen) && read_text(seen) == expected; })) << read_text(seen);
}

}  // namespace
}  // namespace quovanta::testing
