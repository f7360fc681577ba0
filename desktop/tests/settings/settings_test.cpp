// The settings file, the start-up entry and the former manager's import, as
// the settings page and the start-up meet them: real files in private XDG
// folders.

#include "desktop/src/settings/settings.hpp"
#include "desktop/src/settings/legacy_import.hpp"
#include "desktop/src/settings/startup_entry.hpp"

#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

namespace {

namespace fs = std::filesystem;
using quovanta_lib::QuovantaSettings;

// Replaces whatever file stands at the path and creates its folders first. The stream is a
// temporary, so it is flushed and closed when the statement ends, and a read right after the call
// finds the whole text. Binary mode keeps the bytes as given, which the blank and non-UTF-8 cases
// depend on.
void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The bytes unchanged, line breaks included, so that comparisons check the exact form of a file.
std::string text_of(const fs::path& path) {
    auto bytes = base::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// readlink writes no terminating null, so the string is built from the returned length. A failed
// call (-1) gives an empty string.
std::string running_executable() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Private data and configuration homes for one test.
class SettingsFolders : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so the template has to be a writable array. Both
    // variables are set before any call under test, because the start-up entry is looked for below
    // XDG_CONFIG_HOME, while the settings paths are built from the data folder passed in. They
    // stay set in the process until the next SetUp replaces them.
    void SetUp() override {
        char dir[] = "/tmp/qv-settings-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        paths_ = quovanta_lib::settings_paths_in((root_ / "data").string());
    }
    // The error_code form does not throw, so a folder that cannot be removed does not fail the
    // test.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path settings() const { return paths_.settings; }
    // Takes the entry's name without its suffix: "quovanta" gives
    // config/autostart/quovanta.desktop below the private root.
    fs::path autostart(std::string_view name) const {
        return root_ / "config/autostart" / (std::string(name) + ".desktop");
    }

    fs::path root_;
    quovanta_lib::SettingsPaths paths_;
};

// The alternative held by the variant decides the check: settings mean the read must succeed and
// be equal, a string means it must fail with that beginning.
struct ReadCase {
    const char* name;
    std::string content;
    // The settings read, or the start of the error text after the path.
    std::variant<QuovantaSettings, std::string> expected;
};

TEST_F(SettingsFolders, FilesReadAsTheDocumentRulesSay) {
    // Spaces as long as the whole bound. Put behind a document that is valid by itself, they make
    // the file longer than the bound by exactly that document's length, so its size is what gets
    // it refused.
    const std::string padding(quovanta_lib::kMaxSettingsBytes, ' ');
    // The expected settings list autostart, minimized and last saved time in that order, which is
    // also the order of the positional form: [1,[true,true,5]] is version 1, then both flags on
    // and a time of 5. The largest time accepted is 2^64 - 1; a negative or fractional one fails
    // the parse.
    const std::vector<ReadCase> cases = {
        {"blank", " \n\t\r\n ", QuovantaSettings{}},
        {"written form",
         "{\n  \"version\": 1,\n  \"settings\": {\n    \"autostart\": true,\n    \"minimized\": false,\n"
         "    \"lastSaved\": 1700000000\n  }\n}\n",
         QuovantaSettings{true, false, 1700000000}},
        {"any order, unknown keys at both levels",
         R"({"extra":[1,2],"settings":{"lastSaved":null,"minimized":true,"colour":"red"},"version":1})",
         QuovantaSettings{false, true, std::nullopt}},
        {"every setting optional", R"({"version":1,"settings":{}})", QuovantaSettings{}},
        {"positional forms", R"([1,[true,true,5]])", QuovantaSettings{true, true, 5}},
        {"largest lastSaved", R"({"version":1,"settings":{"lastSaved":18446744073709551615}})",
         QuovantaSettings{false, false, 18446744073709551615ULL}},
        {"null document", "null", std::string("could not parse ")},
        {"no version", R"({"settings":{}})", std::string("could not parse ")},
        {"no settings", R"({"version":1})", std::string("could not parse ")},
        {"negative lastSaved", R"({"version":1,"settings":{"lastSaved":-1}})", std::string("could not parse ")},
        {"fractional lastSaved", R"({"version":1,"settings":{"lastSaved":1.5}})", std::string("could not parse ")},
        {"string for a boolean", R"({"version":1,"settings":{"autostart":"yes"}})", std::string("could not parse ")},
        {"key twice", R"({"version":1,"settings":{"autostart":true,"autostart":false}})",
         std::string("could not parse ")},
        {"data after the document", R"({"version":1,"settings":{}} x)", std::string("could not parse ")},
        {"positional form too long", R"([1,{},3])", std::string("could not parse ")},
        {"version 2", R"({"version":2,"settings":{"autostart":true}})",
         std::string("unsupported settings version 2 in ")},
        {"not UTF-8", "{\"version\":1,\"settings\":{}} \xff", std::string("could not read ")},
        {"longer than the bound", R"({"version":1,"settings":{}})" + padding, std::string("could not read ")},
    };
    // All cases go through the same path; each put replaces the previous content, so no case
    // depends on the one before it.
    for (const auto& c : cases) {
        put(settings(), c.content);
        auto read = quovanta_lib::read_settings(settings());
        // get_if gives null when the case holds an error text, which leads to the else branch.
        if (const auto* want = std::get_if<QuovantaSettings>(&c.expected)) {
            // A fatal check, since the next line dereferences the result.
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(*read, *want) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            const auto& prefix = std::get<std::string>(c.expected);
            EXPECT_TRUE(read.error().starts_with(prefix)) << c.name << ": " << read.error();
            // Every text names the file; only the version's puts it last.
            EXPECT_NE(read.error().find(settings().string()), std::string::npos) << c.name << ": " << read.error();
        }
    }
}

TEST_F(SettingsFolders, AMissingFileReadsAsDefaultsAndIsNotCreated) {
    // A missing file counts as success with default values. Checking the parent folder shows that
    // reading creates nothing on the way either.
    auto read = quovanta_lib::read_settings(settings());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, QuovantaSettings{});
    EXPECT_FALSE(fs::exists(settings().parent_path()));

    // Now a folder stands where the file should be. That is not the same as a missing file: the
    // read fails, and the text carries the system's message and number for EISDIR, which is 21 on
    // Linux.
    fs::create_directories(settings());
    read = quovanta_lib::read_settings(settings());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "could not read " + settings().string() + ": Is a directory (os error 21)");
}

TEST_F(SettingsFolders, WritingCreatesTheFolderAndWritesTheFixedForm) {
    // A time that is not set is written as null, not left out, and the text ends with a line
    // break. The comparison is byte for byte, so a change in indentation or key order fails here.
    ASSERT_TRUE(quovanta_lib::write_settings(settings(), {true, false, std::nullopt}));
    EXPECT_EQ(text_of(settings()),
              "{\n  \"version\": 1,\n  \"settings\": {\n    \"autostart\": true,\n    \"minimized\": false,\n"
              "    \"lastSaved\": null\n  }\n}\n");
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings().parent_path()), fs::directory_iterator()), 1);

    // A bare file name has an empty parent path, so it is refused with its own text before any
    // folder is made.
    EXPECT_EQ(quovanta_lib::write_settings("settings.json", {}).error(), "settings path has no parent directory");
    // A regular file in the middle of the path makes creating the folder fail; the error has to
    // name the folder, not the settings file.
    put(root_ / "blocker", "a file where a folder should be");
    auto blocked = quovanta_lib::write_settings((root_ / "blocker/Quovanta/settings.json").string(), {});
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("could not create " + (root_ / "blocker/Quovanta").string() + ": "))
        << blocked.error();
}

// A save is one rename: a reader running beside a stream of saves always
// finds one of the two saved documents, never a blank or a damaged one.
TEST_F(SettingsFolders, ReadsBesideSavesSeeWholeDocuments) {
    // The two documents differ in all three fields, so a mixture of them would equal neither. The
    // first is saved before the thread starts, so the reader never meets a missing file, which
    // would read as defaults.
    const QuovantaSettings first{true, false, 1}, second{false, true, 2};
    ASSERT_TRUE(quovanta_lib::write_settings(settings(), first));
    std::atomic<bool> saving = true;
    std::thread saver([&] {
        // Round 0 writes the second document, round 1 the first, and so on, so each save changes
        // what is stored. A failed save ends the loop early, and the flag is still cleared, so the
        // reading loop below ends too.
        for (int i = 0; i < 400; ++i) {
            if (!quovanta_lib::write_settings(settings(), i % 2 ? first : second)) break;
        }
        saving = false;
    });
    int reads = 0, wrong = 0;
    std::string last_error;
    // The second condition guarantees at least 50 reads even if the saver is done before the
    // reader gets going.
    while (saving || reads < 50) {
        auto read = quovanta_lib::read_settings(settings());
        ++reads;
        // Wrong reads are counted instead of asserted on the spot: a fatal check would leave the
        // function with the thread still joinable, and destroying such a thread ends the process.
        if (!read || (*read != first && *read != second)) {
            ++wrong;
            last_error = read ? "other settings" : read.error();
        }
    }
    saver.join();
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads; last: " << last_error;
}

TEST_F(SettingsFolders, SavingAppliesTheStartUpEntryThenWritesTheFile) {
    const quovanta_lib::SettingsManager manager(settings().string());
    // Whole seconds, as in the saved time. Taken before and after the save, the two values enclose
    // it inclusively, so a save within a single second passes as well.
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // An unknown key is kept by nobody: the next save writes the fixed form.
    put(settings(), R"({"version":1,"settings":{"autostart":false,"theme":"dark"},"note":1})");
    auto saved = manager.save({.autostart = true, .minimized = true});
    auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(saved) << saved.error();
    auto read = quovanta_lib::read_settings(settings());
    // Both the result and its optional time are checked here, because the lines below dereference
    // both.
    ASSERT_TRUE(read && read->last_saved);
    EXPECT_TRUE(read->autostart && read->minimized);
    EXPECT_GE(static_cast<long long>(*read->last_saved), before);
    EXPECT_LE(static_cast<long long>(*read->last_saved), after);
    // The expected reply is built with the time read back from the file, so the reply and the file
    // must carry the same one. The reply has no version wrapper and adds the application version,
    // which the file does not hold.
    EXPECT_EQ(*saved, R"({"autostart":true,"minimized":true,"lastSaved":)" + std::to_string(*read->last_saved) +
                          R"(,"applicationVersion":"1.1.24"})");
    EXPECT_EQ(text_of(settings()).find("theme"), std::string::npos);
    EXPECT_TRUE(fs::exists(autostart("quovanta")));
    EXPECT_EQ(*manager.get(), *saved);

    // Autostart off removes the entry; off again (no entry) still saves.
    ASSERT_TRUE(manager.save({.autostart = false, .minimized = false}));
    EXPECT_FALSE(fs::exists(autostart("quovanta")));
    ASSERT_TRUE(manager.save({.autostart = false, .minimized = true}));
    // Minimized was false in the save before, so reading true shows that the save without an entry
    // to remove did reach the file.
    EXPECT_TRUE(quovanta_lib::read_settings(settings())->minimized);
}

// With a regular file in place of the configuration home, the autostart folder cannot be created.
// The save must therefore try the entry before it writes the settings; in the other order the file
// would already say autostart is on while no entry exists.
TEST_F(SettingsFolders, ARefusedStartUpEntryLeavesTheFileAsItWas) {
    const quovanta_lib::SettingsManager manager(settings().string());
    ASSERT_TRUE(quovanta_lib::write_settings(settings(), {false, true, 7}));
    // Whole text is kept for the comparison, so even a changed time (7 here) would show.
    const auto old = text_of(settings());
    put(root_ / "config", "not a folder");
    auto saved = manager.save({.autostart = true, .minimized = false});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("could not enable OS startup: ")) << saved.error();
    EXPECT_EQ(text_of(settings()), old);
}

// The desktop program is started by the command beside it; the entry names
// that command, as the menu entry does, and any other program itself.
TEST(StartUpEntry, TheDesktopProgramIsStartedByItsCommand) {
    // The last path component must be exactly quovanta-desktop to be replaced: the same name with
    // .old behind it stays as it is. The path with a space comes back unquoted, since quoting is a
    // later step.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/q/lib/quovanta/quovanta-desktop", "/opt/q/lib/quovanta/quovanta"},
        {"/home/a b/build/desktop/quovanta-desktop", "/home/a b/build/desktop/quovanta"},
        {"/opt/q/lib/quovanta/quovanta", "/opt/q/lib/quovanta/quovanta"},
        {"/opt/q/lib/quovanta/quovanta-desktop.old", "/opt/q/lib/quovanta/quovanta-desktop.old"},
        {"/build/desktop/quovanta_settings_test", "/build/desktop/quovanta_settings_test"},
    };
    for (const auto& [running, started] : cases) EXPECT_EQ(quovanta_lib::startup_command(running), started) << running;
}

TEST_F(SettingsFolders, TheStartUpEntryStartsTheRunningProgram) {
    ASSERT_TRUE(quovanta_lib::configure_os_startup(true));
    const auto entry = text_of(autostart("quovanta"));
    // The line breaks on both sides make this match the complete Exec line, not a part of it. The
    // running program is this test itself, so the path is taken from /proc/self/exe and not
    // written down.
    EXPECT_NE(entry.find("\nExec=" + quovanta_lib::desktop_exec_argument(running_executable()) + "\n"),
              std::string::npos)
        << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Quovanta\n")) << entry;
    struct stat info {};
    ASSERT_EQ(stat(autostart("quovanta").parent_path().c_str(), &info), 0);
    // The mask drops the file type bits. The folder did not exist before the call, so 0700 is the
    // mode the call created it with.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // desktop-file-validate (desktop-file-utils) reads it as a launcher does.
    const std::string validate = "desktop-file-validate '" + autostart("quovanta").string() + "'";
    EXPECT_EQ(std::system(validate.c_str()), 0) << entry;

    // Switching off removes the entry, and switching off again with none there still succeeds, so
    // callers need not check first.
    ASSERT_TRUE(quovanta_lib::configure_os_startup(false));
    EXPECT_FALSE(fs::exists(autostart("quovanta")));
    EXPECT_TRUE(quovanta_lib::configure_os_startup(false));
}

TEST(StartUpEntry, ExecArgumentsSurviveTheLauncherQuoting) {
    // Two layers of escaping add up. Inside the quotes a dollar sign, backtick, quote or backslash
    // gets a backslash, and the key file then doubles each backslash: a$b becomes a\\$b, and one
    // backslash becomes four. A percent sign is doubled because a launcher reads a single one as
    // the start of a field code.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/quovanta", R"("/usr/bin/quovanta")"},
        {"/opt/My Apps/quovanta", R"("/opt/My Apps/quovanta")"},
        {"/home/a$b/`x`/quovanta", R"("/home/a\\$b/\\`x\\`/quovanta")"},
        {"/tmp/say \"hi\"/q", R"("/tmp/say \\"hi\\"/q")"},
        {"/tmp/back\\slash/q", R"("/tmp/back\\\\slash/q")"},
        {"/tmp/100%/q", R"("/tmp/100%%/q")"},
        // The key file's escapes: a line break or tab stays in the one line.
        {"/tmp/two\nlines/q", R"("/tmp/two\nlines/q")"},
        {"/tmp/tab\there/q\r", R"("/tmp/tab\there/q\r")"},
    };
    for (const auto& [path, exec] : cases) {
        EXPECT_EQ(quovanta_lib::desktop_exec_argument(path), exec) << path;
        const std::string entry = quovanta_lib::startup_entry_text(path);
        // The count is the same for all paths, including the one with a line break in it. An
        // unescaped break would raise it and could start a line of its own in the entry.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 8) << entry;
    }
}

TEST(SaveRequest, TheSettingsPageSendsBothFlags) {
    // The expected flags are two digits, autostart first and then minimized, whatever the order of
    // the keys: the second case gives "01". Unknown keys are ignored.
    const std::pair<const char*, const char*> accepted[] = {
        {R"({"autostart":true,"minimized":false})", "10"},
        {R"({"minimized":true,"autostart":false,"theme":"dark"})", "01"},
        {R"([true,true])", "11"},
    };
    for (const auto& [json, flags] : accepted) {
        auto request = quovanta_lib::read_save_settings_request(json);
        ASSERT_TRUE(request) << json << ": " << request.error();
        const std::string read{request->autostart ? '1' : '0', request->minimized ? '1' : '0'};
        EXPECT_EQ(read, flags) << json;
    }
    // Unlike in the settings file, both flags are required here. The error must name the field
    // that is missing or has the wrong type; [true] fills autostart, so minimized is the one
    // named.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"autostart":true})", "`minimized`"},
        {R"({"autostart":1,"minimized":false})", "`autostart`"},
        {R"([true])", "`minimized`"},
        {R"([true,false,true])", "invalid length 3"},
        {R"("yes")", "invalid type"},
    };
    for (const auto& [json, named] : refused) {
        auto request = quovanta_lib::read_save_settings_request(json);
        ASSERT_FALSE(request) << json;
        EXPECT_NE(request.error().find(named), std::string::npos) << json << ": " << request.error();
    }
}

// For the two sources, no value means that no file is made, while an empty string makes an empty
// file; the import treats such a file as blank.
struct ImportCase {
    const char* name;
    std::optional<std::string> first;  // "<folder>" makes the first legacy path a folder
    std::optional<std::string> second;
    std::optional<QuovantaSettings> imported;  // none: nothing written
    std::string error;                         // start of the error text, when the import fails
};

TEST_F(SettingsFolders, TheFormerManagersSettingsAreImportedOnce) {
    // The first legacy file that has content decides alone: values from the second are not merged
    // in, and when the first cannot be parsed the import fails instead of turning to the second. A
    // folder or a blank file is passed over. The time of 0 in the expected settings is replaced
    // before the comparison.
    const std::vector<ImportCase> cases = {
        {"no legacy file", std::nullopt, std::nullopt, std::nullopt, ""},
        {"both: only the first", R"({"autostart":true})", R"({"minimized":true})", QuovantaSettings{true, false, 0},
         ""},
        {"first is a folder", "<folder>", R"([false,true])", QuovantaSettings{false, true, 0}, ""},
        {"first is blank", " \n ", R"({"minimized":true,"other":3})", QuovantaSettings{false, true, 0}, ""},
        {"both blank", "", "\t", std::nullopt, ""},
        {"invalid JSON", "{autostart: true}", R"({"minimized":true})", std::nullopt,
         "could not parse legacy settings "},
        {"key twice", R"({"autostart":true,"autostart":true})", std::nullopt, std::nullopt,
         "could not parse legacy settings "},
        {"three values", R"([true,true,true])", std::nullopt, std::nullopt, "could not parse legacy settings "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Both homes are emptied, since a settings file left by an earlier case would stop the
        // import.
        fs::remove_all(root_ / "data", ignored);
        fs::remove_all(root_ / "config", ignored);
        const std::optional<std::string>* sources[] = {&c.first, &c.second};
        for (std::size_t i = 0; i < 2; ++i) {
            if (!sources[i]->has_value()) continue;
            if (**sources[i] == "<folder>") fs::create_directories(paths_.legacy[i]);
            else put(paths_.legacy[i], **sources[i]);
        }
        // The former start-up entries exist in all cases, so the checks below can tell whether the
        // import removed them or left them alone.
        for (const auto name : quovanta_lib::kLegacyStartupNames) put(autostart(name), "[Desktop Entry]\n");
        if (fs::is_regular_file(paths_.legacy[0])) {
            // A time before which nothing of this run happened.
            fs::last_write_time(paths_.legacy[0], fs::file_time_type::clock::from_sys(
                                                      std::chrono::sys_seconds{std::chrono::seconds(1600000000)}));
        }
        // A different time from the first file's, so the saved time shows which of the two was
        // imported.
        if (fs::is_regular_file(paths_.legacy[1])) {
            fs::last_write_time(paths_.legacy[1], fs::file_time_type::clock::from_sys(
                                                      std::chrono::sys_seconds{std::chrono::seconds(1500000000)}));
        }

        auto imported = quovanta_lib::import_legacy_settings(paths_);
        if (!c.error.empty()) {
            ASSERT_FALSE(imported);
            // In all failing cases the first file is the damaged one, so its path is the one the
            // text has to name.
            EXPECT_TRUE(imported.error().starts_with(c.error + paths_.legacy[0] + ": ")) << imported.error();
            // A failed import writes no settings and keeps the former entry, so it can be tried
            // again once the file is readable.
            EXPECT_FALSE(fs::exists(settings()));
            EXPECT_TRUE(fs::exists(autostart(quovanta_lib::kLegacyStartupNames[0])));
            continue;
        }
        ASSERT_TRUE(imported) << imported.error();
        // The value tells whether something was imported; having nothing to import is a success
        // with false, not an error.
        EXPECT_EQ(*imported, c.imported.has_value());
        if (!c.imported) {
            EXPECT_FALSE(fs::exists(settings()));
            continue;
        }
        auto read = quovanta_lib::read_settings(settings());
        ASSERT_TRUE(read) << read.error();
        auto want = *c.imported;
        // The saved time is the modification time of the file that was used. That is the first
        // file unless it is missing, a folder or blank: with " \n " it is a regular file, yet the
        // second one counts, giving 1500000000.
        want.last_saved = fs::is_regular_file(paths_.legacy[0]) && c.first != " \n " ? 1600000000 : 1500000000;
        EXPECT_EQ(*read, want);
        EXPECT_EQ(fs::exists(autostart("quovanta")), want.autostart);
        // The former entries go even when the imported settings have autostart off; the new entry
        // exists only when it is on.
        for (const auto name : quovanta_lib::kLegacyStartupNames) EXPECT_FALSE(fs::exists(autostart(name))) << name;
        // The legacy files stay, and the import does not run again.
        EXPECT_TRUE(fs::exists(paths_.legacy[1]) || !c.second);
        // The time 9 matches neither legacy file, so a second import would be seen by overwriting
        // it. Comparing the result with false also requires that the call succeeded, as an error
        // does not compare equal to it.
        ASSERT_TRUE(quovanta_lib::write_settings(settings(), {false, false, 9}));
        EXPECT_EQ(quovanta_lib::import_legacy_settings(paths_), false);
        EXPECT_EQ(quovanta_lib::read_settings(settings())->last_saved, 9u);
    }
}

// A folder at the settings path is enough to count as existing settings. The legacy file asks for
// autostart, so an import that ran anyway would show itself by the new entry.
TEST_F(SettingsFolders, ASettingsPathOfAnyFormStopsTheImport) {
    put(paths_.legacy[0], R"({"autostart":true})");
    fs::create_directories(settings());
    EXPECT_EQ(quovanta_lib::import_legacy_settings(paths_), false);
    EXPECT_FALSE(fs::exists(autostart("quovanta")));
}

}  // namespace
