// The installed applications' file, storage and secret commands as pages
// call them through the dispatch, and their services as C++ calls: who may
// call, what each permission opens, what a write leaves behind whatever
// stops it, and what survives a restart of the program.

#include "desktop_support.hpp"
#include "sdk_support.hpp"

#include "desktop/src/sdk/fs.hpp"
#include "desktop/src/sdk/secrets.hpp"
#include "desktop/src/sdk/storage.hpp"

#include "base/testing/name_swapper.hpp"
#include "base/testing/read_file.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace quovanta::testing {
namespace {

namespace stdfs = std::filesystem;
using platform::webview::Answer;

Answer refused(std::string text) { return std::unexpected(std::move(text)); }

// Quotes and escapes the text as a JSON string, so paths can be spliced into hand-written
// arguments.
std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// `extra` is spliced in raw after the path, so it has to begin with a comma and be valid JSON
// members. For example, ("files", "a", `,"contents":"x"`) becomes
// {"applicationId":"files","request":{"path":"a","contents":"x"}}. The id is not escaped; the path
// is.
std::string file_args(std::string_view id, std::string_view path, std::string_view extra = "") {
    return R"({"applicationId":")" + std::string(id) + R"(","request":{"path":)" + json_text(path) + std::string(extra) + "}}";
}

// Makes the missing parent folders first, and writes in binary so the bytes on disk are exactly
// those given.
void write_bytes(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const stdfs::path& path) {
    auto bytes = base::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The staged files of unfinished writes, told by their .tmp extension. Looks at the folder itself
// and not below it; an empty result after a failed write shows that the write cleaned up.
std::vector<std::string> temporaries_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder))
        if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
}

// The desktop with four installed applications: one for files, one with
// nothing, one for storage and secrets, and the Mount application.
struct SdkDesktop {
    // `apps`: where the packages are (a restarted desktop finds them where
    // they were); the desktop's own folder by default.
    explicit SdkDesktop(const stdfs::path& apps = {}) {
        // The main folder sits one level below the package root, which is why the root is
        // registered as its parent. The packages share both folders, so what sets them apart in
        // these tests is their id and their permissions.
        main_dir = (apps.empty() ? desktop.home / "apps" : apps) / "files" / "ui";
        stdfs::create_directories(main_dir);
        application::RegisteredPackages packages;
        const auto add = [&](std::string id, std::vector<std::string> permissions) {
            packages.emplace(id, application::RegisteredApplicationPackage{
                                     .name = id, .root = main_dir.parent_path(), .main_directory = main_dir,
                                     .permissions = std::move(permissions)});
        };
        add("files", {"fs:readWrite"});
        // Differs from fs:readWrite in letter case alone. The refusals expected for "bare"
        // therefore also show that permissions are compared exactly.
        add("bare", {"FS:readWrite", "notification:show"});
        add("vault", {"storage:readWrite", "secrets:readWrite"});
        add("other", {"secrets:readWrite"});
        add("dev.quovanta.mount", {"secrets:readWrite"});
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
    }
    // Calls come from "main", the shell's view, unless a test names another one.
    Answer call(const std::string& command, const std::string& args, const std::string& view = "main") {
        return desktop.call(view, command, args);
    }
    Desktop desktop;
    stdfs::path main_dir;
};

// Each row is one call and its exact answer, run in order on the same desktop. The rows also fix
// which check speaks first when a call breaks more than one rule.
TEST(SdkCommands, EachFamilyNeedsItsPermissionAndOnlyTheShellNamesTheApplication) {
    SdkDesktop sdk;
    // Well-formed arguments with a valid key, so the missing permission is the one thing left to
    // refuse them.
    const std::string storage_args = R"({"applicationId":"bare","key":"k","value":1})";
    const std::string secret_args = R"({"applicationId":"bare","key":"k","value":"pw"})";
    struct Row {
        std::string view, command, args;
        Answer answer;
    } rows[] = {
        {"main", "application_fs_read_text", file_args("bare", "/etc/hostname"),
         refused("application bare does not have permission fs:readWrite")},
        {"main", "application_fs_write_text", file_args("bare", "x.txt"),
         refused("application bare does not have permission fs:readWrite")},
        {"main", "application_fs_rename", R"({"applicationId":"bare","request":{"from":"a","to":"b"}})",
         refused("application bare does not have permission fs:readWrite")},
        {"main", "application_storage_write", storage_args,
         refused("application bare does not have permission storage:readWrite")},
        {"main", "application_secrets_protect", secret_args,
         refused("application bare does not have permission secrets:readWrite")},
        {"main", "application_secrets_migrate_mount_credentials", R"({"applicationId":"bare"})",
         refused("application bare does not have permission secrets:readWrite")},
        {"main", "application_fs_read_text", file_args("", "a"), refused("application  does not have permission fs:readWrite")},
        // A malformed request is told so before the permission is looked at.
        {"main", "application_fs_read_text", R"({"applicationId":"bare","request":{}})",
         refused("invalid args `request` for command `application_fs_read_text`: missing field `path`")},
        {"main", "application_fs_replace_text",
         R"({"applicationId":"files","request":{"path":"a","contents":"x","expectedContents":5}})",
         refused("invalid args `request` for command `application_fs_replace_text`: data did not match any variant of "
                 "untagged enum ExpectedContents")},
        // Another view cannot speak for the shell's applications.
        {"splash", "application_fs_read_text", file_args("files", "a"),
         refused("application_fs_read_text is only available to applications running in the shell")},
        {"splash", "application_storage_read", R"({"applicationId":"vault","key":"k"})",
         refused("application_storage_read is only available to applications running in the shell")},
        {"main", "application_fs_read_text", file_args("files", " \t "), refused("path cannot be empty")},
        {"main", "application_storage_write", R"({"applicationId":"vault","key":"a.b","value":1})",
         refused("invalid application storage key")},
        {"main", "application_secrets_remove", R"({"applicationId":"vault","key":"a b"})", refused("invalid secret key")},
        {"main", "application_secrets_remove", R"({"applicationId":"vault","key":"a.b:c-d_e"})", std::string("null")},
        {"main", "application_secrets_migrate_mount_credentials", R"({"applicationId":"other"})",
         refused("legacy mount credentials are only available to the Mount application")},
        {"main", "application_secrets_migrate_mount_credentials", R"({"applicationId":"dev.quovanta.mount"})",
         std::string(R"({"references":{},"cleanupPending":false})")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sdk.call(row.command, row.args, row.view), row.answer) << row.view << " " << row.command << " " << row.args;
    // Nothing was made for the refused storage call.
    auto folder = sdk::storage::storage_folder("bare");
    // Asking for the folder yields its path without creating it; otherwise the check below could
    // not hold.
    ASSERT_TRUE(folder);
    EXPECT_FALSE(stdfs::exists(*folder));
}

TEST(SdkCommands, FilesAreReadWrittenListedAndGuardedThroughTheDispatch) {
    SdkDesktop sdk;
    const stdfs::path folder = stdfs::canonical(sdk.main_dir);
    // Runs a command that has to succeed. On failure it reports the error and returns an empty
    // text, so the comparison around it fails as well instead of the test ending in an exception.
    auto ok = [&](const std::string& command, const std::string& args) {
        auto answer = sdk.call(command, args);
        EXPECT_TRUE(answer) << command << " " << args << ": " << answer.error();
        return answer.value_or("");
    };
    // Neither "notes" nor "notes/deep" exists yet: writing creates the missing parents.
    EXPECT_EQ(ok("application_fs_write_text", file_args("files", "notes/deep/a.txt", R"(,"contents":"one\n")")),
              R"({"written":true})");
    // The answer is JSON, so the newline stored in the file comes back as the two characters \n
    // between quotes.
    EXPECT_EQ(ok("application_fs_read_text", file_args("files", "notes/deep/a.txt")), "\"one\\n\"");
    EXPECT_EQ(ok("application_fs_read_text_optional", file_args("files", "notes/none.txt")), "null");
    // The same absent file is null for the optional read and an error, with the resolved path in
    // its text, for the plain one.
    auto missing = sdk.call("application_fs_read_text", file_args("files", "notes/none.txt"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not read " + (folder / "notes/none.txt").string() + ": ")) << missing.error();
    EXPECT_EQ(ok("application_fs_exists", file_args("files", (folder / "notes").string())), "true");
    EXPECT_EQ(ok("application_fs_exists", file_args("files", "notes/none.txt")), "false");

    const std::string target = (folder / "notes/deep/a.txt").string();
    // Both parameters are raw JSON: null as `expected` says that no file should be there, a quoted
    // string says what the file should hold. Path and new contents stay the same, so each call
    // below differs in the expectation or the backup alone.
    const auto replace = [&](std::string expected, std::string backup = "null") {
        return sdk.call("application_fs_replace_text",
                        file_args("files", "notes/deep/a.txt",
                                  R"(,"contents":"two\n","expectedContents":)" + expected + R"(,"backupPath":)" + backup));
    };
    // The file holds "one\n". Expecting no file fails, and so does expecting "one\r\n": line
    // endings are not evened out before comparing.
    EXPECT_EQ(replace("null"), refused("file changed since it was read: " + target));
    EXPECT_EQ(replace(R"("one\r\n")"), refused("file changed since it was read: " + target));
    // From here the expected contents are right, so it is the backup path that gets refused: first
    // one in the parent folder, then the target itself.
    EXPECT_EQ(replace(R"("one\n")", json_text((folder / "notes/a.bak").string())),
              refused("backup must be a different file in the same directory"));
    EXPECT_EQ(replace(R"("one\n")", R"("notes/deep/a.txt")"), refused("backup must be a different file in the same directory"));
    // An existing file is not overwritten by a backup. The replacement stops there, with the old
    // text in place and no staged file left.
    write_bytes(folder / "notes/deep/taken.bak", "in the way");
    auto taken = replace(R"("one\n")", R"("notes/deep/taken.bak")");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("could not create configuration backup: ")) << taken.error();
    EXPECT_EQ(read_bytes(target), "one\n");
    EXPECT_TRUE(temporaries_in(folder / "notes/deep").empty());
    const std::string backup = (folder / "notes/deep/a.bak").string();
    // The backup is named relative to the main folder, and the answer gives it in full. It holds
    // the text from before the replacement.
    EXPECT_EQ(ok("application_fs_replace_text",
                 file_args("files", "notes/deep/a.txt", R"(,"contents":"two\n","expectedContents":"one\n","backupPath":"notes/deep/a.bak")")),
              R"({"backupPath":)" + json_text(backup) + R"(,"written":true})");
    EXPECT_EQ(read_bytes(target), "two\n");
    EXPECT_EQ(read_bytes(backup), "one\n");
    // Here the null expectation matches, since fresh.txt does not exist, so the call creates it.
    // No backup was asked for, and the answer says so with null.
    EXPECT_EQ(ok("application_fs_replace_text", file_args("files", "fresh.txt", R"(,"contents":"new","expectedContents":null)")),
              R"({"backupPath":null,"written":true})");
    EXPECT_TRUE(temporaries_in(folder / "notes/deep").empty());

    // A link or a folder is never replaced.
    stdfs::create_symlink(target, folder / "link.txt");
    // The target is read again below: still "two\n", so the refused write did not go through the
    // link either.
    EXPECT_EQ(sdk.call("application_fs_write_text", file_args("files", "link.txt", R"(,"contents":"x")")),
              refused("atomic replacement requires a regular file, not a link"));
    auto onto_folder = sdk.call("application_fs_write_text", file_args("files", "notes", R"(,"contents":"x")"));
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(onto_folder.error().starts_with("could not read " + (folder / "notes").string() + ": ")) << onto_folder.error();
    EXPECT_EQ(read_bytes(target), "two\n");

    // Listing: letter case does not order, links are neither file nor folder.
    stdfs::create_directories(folder / "list/banana");
    write_bytes(folder / "list/Apple", "");
    write_bytes(folder / "list/cherry", "");
    // The link points to a folder, yet both flags are false for it in the listing: entries are
    // described without following links.
    stdfs::create_directory_symlink(folder / "list/banana", folder / "list/date");
    const std::string list = (folder / "list").string();
    EXPECT_EQ(ok("application_fs_read_dir", file_args("files", "list")),
              "[" R"({"name":"Apple","path":)" + json_text(list + "/Apple") + R"(,"isFile":true,"isDirectory":false},)" +
                  R"({"name":"banana","path":)" + json_text(list + "/banana") + R"(,"isFile":false,"isDirectory":true},)" +
                  R"({"name":"cherry","path":)" + json_text(list + "/cherry") + R"(,"isFile":true,"isDirectory":false},)" +
                  R"({"name":"date","path":)" + json_text(list + "/date") + R"(,"isFile":false,"isDirectory":false}])");

    // The folder is already there; making it again succeeds and gives the same answer as making a
    // new one.
    EXPECT_EQ(ok("application_fs_mkdir", file_args("files", "list/banana")),
              R"({"created":true,"path":)" + json_text(list + "/banana") + "}");
    EXPECT_EQ(ok("application_fs_rename", R"({"applicationId":"files","request":{"from":"list/cherry","to":"list/fig"}})"),
              R"({"from":)" + json_text(list + "/cherry") + R"(,"renamed":true,"to":)" + json_text(list + "/fig") + "}");
    // Removing the link removes the link, never the folder it points to.
    EXPECT_EQ(ok("application_fs_remove_dir", file_args("files", "list/date")),
              R"({"path":)" + json_text(list + "/date") + R"(,"removed":true})");
    EXPECT_TRUE(stdfs::is_directory(folder / "list/banana"));
    // The folder still holds Apple, banana and fig, so removal takes the contents along.
    EXPECT_EQ(ok("application_fs_remove_dir", file_args("files", "list")), R"({"path":)" + json_text(list) + R"(,"removed":true})");
    EXPECT_FALSE(stdfs::exists(folder / "list"));
    // A regular file is not removed by the folder command.
    auto not_folder = sdk.call("application_fs_remove_dir", file_args("files", "fresh.txt"));
    ASSERT_FALSE(not_folder);
    EXPECT_TRUE(not_folder.error().starts_with("could not remove directory ")) << not_folder.error();
}

TEST(SdkFiles, PathsExpandAsWrittenAndRelativeOnesStartAtTheMainFolder) {
    SdkDesktop sdk;
    // The value itself contains a reference. That tells the two syntaxes apart: what %NAME% yields
    // is expanded once more, so $HOME in it becomes the home folder, while what $NAME yields is
    // left as it is.
    setenv("QV_SDK_VALUE", "val$HOME", 1);
    unsetenv("QV_SDK_UNSET");
    const std::string home = std::getenv("HOME");
    const auto& registry = sdk.desktop.app.services().registry;
    // An unset name vanishes between percent signs but is an error after a dollar sign, unless a
    // default is given, and that default is taken literally: ${QV_SDK_UNSET:-$x} gives $x. A
    // percent sign without a partner stays, and $$ gives one dollar sign. The tilde means the home
    // folder when it stands alone or before a slash, so ~someone is an ordinary relative name.
    struct Row {
        const char* path;
        std::expected<stdfs::path, std::string> resolved;
    } rows[] = {
        {"%QV_SDK_UNSET%", sdk.main_dir / ""},
        {"a%QV_SDK_UNSET%b%", sdk.main_dir / "ab%"},
        {"%QV_SDK_VALUE%/x", sdk.main_dir / ("val" + home + "/x")},
        {"$QV_SDK_VALUE/x", sdk.main_dir / "val$HOME/x"},
        {"${QV_SDK_UNSET:-$x}/y", sdk.main_dir / "$x/y"},
        {"a$$b", sdk.main_dir / "a$b"},
        {"$QV_SDK_UNSET", std::unexpected(std::string(
                              "could not expand file path: error looking key 'QV_SDK_UNSET' up: environment variable not found"))},
        {"~", stdfs::path(home)},
        {"~/docs", stdfs::path(home) / "docs"},
        {"~someone/docs", sdk.main_dir / "~someone/docs"},
        {"/elsewhere/../etc", stdfs::path("/elsewhere/../etc")},
        {"../../outside", sdk.main_dir / "../../outside"},
    };
    // Paths compare element by element, not by what they lead to, so the rows with ".." show that
    // resolving does not fold them away.
    for (const auto& row : rows) EXPECT_EQ(sdk::fs::resolve_path("files", row.path, registry), row.resolved) << row.path;
    // The registry matters for relative paths alone: an unknown application has no main folder to
    // start from, but an absolute path needs none.
    EXPECT_EQ(sdk::fs::resolve_path("nobody", "rel", registry), std::unexpected(std::string("application package is not registered")));
    EXPECT_EQ(sdk::fs::resolve_path("nobody", "/abs", registry), stdfs::path("/abs"));
    // The environment belongs to the whole process, so the variable would otherwise reach the
    // tests that run later.
    unsetenv("QV_SDK_VALUE");
}

TEST(SdkFiles, ReadsStopAtSixteenMebibytes) {
    SdkDesktop sdk;
    const auto folder = sdk.desktop.home / "big";
    // The limit is inclusive: a file of exactly kMaxReadBytes is read, one byte more is refused.
    // The third file is small but not valid UTF-8.
    write_bytes(folder / "limit.txt", std::string(sdk::fs::kMaxReadBytes, 'x'));
    write_bytes(folder / "over.txt", std::string(sdk::fs::kMaxReadBytes + 1, 'x'));
    write_bytes(folder / "bad.txt", "ok \xff\xfe");
    auto limit = sdk::fs::read_text_task(folder / "limit.txt");
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(limit->size(), sdk::fs::kMaxReadBytes);
    for (const char* name : {"over.txt", "bad.txt"}) {
        auto answer = sdk.call("application_fs_read_text", file_args("files", (folder / name).string()));
        ASSERT_FALSE(answer) << name;
        EXPECT_TRUE(answer.error().starts_with("could not read " + (folder / name).string() + ": ")) << answer.error();
        // The optional read forgives absence and nothing else: a file that is too large or not
        // text gives the very error of the plain read.
        EXPECT_EQ(sdk.call("application_fs_read_text_optional", file_args("files", (folder / name).string())), answer) << name;
    }
    // Called directly to look at the reason, which the loop above leaves open after the path.
    auto over = sdk::fs::read_text_task(folder / "over.txt");
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("too large"), std::string::npos) << over.error();
}

// A writer killed at any point leaves the old text or the new one.
TEST(SdkFiles, AWriteKilledAtAnyPointLeavesTheOldOrTheNewFile) {
    char made[] = "/tmp/qv-sdk-kill-XXXXXX";
    const stdfs::path folder = mkdtemp(made);
    const stdfs::path target = folder / "state.txt";
    // 262144 times "a" and 307200 times "b". With different letters and different lengths, a file
    // that is cut short or mixed from both equals neither text.
    const std::string texts[] = {std::string(256 << 10, 'a'), std::string(300 << 10, 'b')};
    // Puts a complete file in place before the first child starts, so there is an old text for its
    // first write to replace.
    ASSERT_TRUE(sdk::fs::write_text_atomic(target, texts[0], std::nullopt, std::nullopt));
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 24; ++round) {
        // Lets the parent wait until the child has finished one whole write.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The child alternates the two texts without end and is meant to leave by the signal
            // alone. If something fails it uses _exit, which skips the exit handlers and stream
            // buffers copied from the test process; codes 3 and 4 tell a failed write from a
            // failed signal byte.
            for (unsigned i = 0;; ++i) {
                if (!sdk::fs::write_text_atomic(target, texts[i % 2], std::nullopt, std::nullopt)) ::_exit(3);
                if (i == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(4);
            }
        }
        ::close(ready[1]);
        // Blocks until the child's first write is done. The parent has closed its own writing end,
        // so a child that dies early gives end of file and a result of 0 rather than a wait
        // without end.
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Somewhere in a later write: staging, flushing, renaming.
        ::usleep(std::uniform_int_distribution<unsigned>(0, 4000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that exited by itself had a failing write, which would make the round
        // meaningless. The status tells which of the two codes it was.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
        // Read after waitpid, when the child is certainly gone and nothing can change the file any
        // more.
        const std::string now = read_bytes(target);
        EXPECT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": " << now.size() << " bytes";
        // A killed writer may leave its staged file; the next write is not disturbed by it.
        for (const auto& name : temporaries_in(folder)) stdfs::remove(folder / name);
    }
    stdfs::remove_all(folder);
}

// Writes into a folder of another local user, who swaps a folder on the way
// for a link to the writer's private folder while they run: each write
// lands in the folder held once, and a link of theirs steers none into the
// private folder.
TEST(SdkFiles, WritesIntoAnotherUsersFolderNeverLandInThePrivateFolderALinkSwappedInNames) {
    base::testing::LinkSwapScene scene;
    ASSERT_TRUE(scene.ready());
    auto swapper = scene.swapper();
    // A link owned by the writer is followed, so without a second account the checks below would
    // not apply. The swapper is stopped before the test is left.
    if (!scene.by_other_user()) {
        swapper->stop();
        GTEST_SKIP() << "needs root and the account qvother (scripts/setup.sh): a link of the writer's own is followed";
    }
    int written = 0;
    // A single write may fail when the swap gets in its way, so successes are counted instead of
    // being demanded each time. Every round uses a new file name, which keeps the writes apart.
    for (int i = 0; swapper->racing(i, 2000, 101); ++i)
        written += sdk::fs::write_text_atomic(scene.shared() / "sub" / ("n" + std::to_string(i) + ".txt"), "x",
                                              std::nullopt, std::nullopt)
                       .has_value();
    swapper->stop();
    // These two checks keep the test from passing for nothing: links must really have been
    // swapped, and some writes must really have landed.
    EXPECT_GT(swapper->swaps(), 100) << "the swapper hardly ran: the race was not tried";
    EXPECT_GT(written, 0);
    std::size_t outside = 0;
    // f.txt is the one name accepted in the private folder; whatever else is found there counts as
    // a write that went astray.
    for (const auto& entry : stdfs::directory_iterator(scene.private_folder())) outside += entry.path().filename() != "f.txt";
    EXPECT_EQ(outside, 0u) << "files were written into the private folder";
}

TEST(SdkStorage, ValuesAreStoredSortedAndReadBackAfterARestartAsAreSecrets) {
    char made[] = "/tmp/qv-sdk-restart-XXXXXX";
    const stdfs::path data = mkdtemp(made);
    // Declared outside the block, so it outlives the first desktop and can be shown to the second.
    std::string sealed;
    {
        // Both desktops get the same package folder below `data`. A secret is bound to that folder
        // as well as to the id, so with a new folder the one sealed here could not be revealed
        // after the restart.
        SdkDesktop sdk(data / "apps");
        // Puts storage below `data`, which stays when this desktop goes. The second desktop is
        // given the same value and so meets the files left by the first.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        // The keys are sent out of order on both levels, "b" before "a" and "d" before "c", to
        // show that sorting reaches into nested objects.
        EXPECT_EQ(sdk.call("application_storage_write", R"({"applicationId":"vault","key":"k-1_A","value":{"b":1,"a":[true,{"d":null,"c":"x"}]}})"),
                  Answer(std::string(R"({"written":true})")));
        auto folder = sdk::storage::storage_folder("vault");
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, data / "Quovanta/application-data/vault");
        // On disk the value is indented by two spaces and has no newline at the end.
        EXPECT_EQ(read_bytes(*folder / "k-1_A.json"),
                  "{\n  \"a\": [\n    true,\n    {\n      \"c\": \"x\",\n      \"d\": null\n    }\n  ],\n  \"b\": 1\n}");
        // A write without a value is accepted and stores null.
        EXPECT_EQ(sdk.call("application_storage_write", R"({"applicationId":"vault","key":"nothing"})"),
                  Answer(std::string(R"({"written":true})")));
        EXPECT_EQ(read_bytes(*folder / "nothing.json"), "null");
        auto protect = sdk.call("application_secrets_protect", R"({"applicationId":"vault","key":"db.password","value":"s3cr\u00e9t"})");
        ASSERT_TRUE(protect) << protect.error();
        sealed = boost::json::parse(*protect).as_string().c_str();
        // The sealed text must not carry the secret in readable form.
        EXPECT_EQ(sealed.find("s3cr"), std::string::npos);
    }
    SdkDesktop again(data / "apps");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Read back in compact form, although the file is indented; the sorted order stays.
    EXPECT_EQ(again.call("application_storage_read", R"({"applicationId":"vault","key":"k-1_A"})"),
              Answer(std::string(R"({"a":[true,{"c":"x","d":null}],"b":1})")));
    // A key that was never written reads as null, so a page cannot tell it from a stored null.
    EXPECT_EQ(again.call("application_storage_read", R"({"applicationId":"vault","key":"never"})"), Answer(std::string("null")));
    // The key takes no part in the seal; the application does.
    EXPECT_EQ(again.call("application_secrets_reveal",
                         R"({"applicationId":"vault","key":"any:key","protectedValue":)" + json_text(sealed) + "}"),
              Answer(std::string("\"s3cr\u00e9t\"")));
    // "other" may use secrets and shares the package folder, so neither the permission nor the
    // folder explains the refusal: the application id does.
    auto stranger = again.call("application_secrets_reveal",
                               R"({"applicationId":"other","key":"k","protectedValue":)" + json_text(sealed) + "}");
    ASSERT_FALSE(stranger);
    EXPECT_TRUE(stranger.error().starts_with("could not reveal secret: ")) << stranger.error();
    stdfs::remove_all(data);
}

// Storage as another user of the machine and another package meet it: the
// folders private and the files too under a permissive umask, an earlier
// version's readable ones tightened at the start, the storage refused to a
// package in another folder that declares the same id, and the key bound.
TEST(SdkStorage, StorageIsPrivateBoundToItsPackageFolderAndBoundedInKeys) {
    char made[] = "/tmp/qv-sdk-modes-XXXXXX";
    const stdfs::path data = mkdtemp(made);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Uses lstat, so a link would be judged by its own mode. If the path is missing it returns
    // 07777, which equals none of the expected modes and so fails the comparison.
    const auto mode_of = [](const stdfs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    // Under these masks a file created with 0666 would end up as 0644 or 0664, so the 0600
    // expected below cannot come from the umask.
    for (const mode_t mask : {mode_t(022), mode_t(002)}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back right after the writes, before
        // the modes are looked at.
        const mode_t before = ::umask(mask);
        // Makes a new folder for each mask: octal 022 is 18 in decimal, so the ids are "modes18"
        // and "modes2".
        const std::string id = "modes" + std::to_string(mask);
        auto folder = sdk::storage::prepare_storage_folder(id, "/packages/" + id);
        ASSERT_TRUE(folder) << folder.error();
        ASSERT_TRUE(sdk::storage::write_storage(*folder, "k", "1"));
        ::umask(before);
        EXPECT_EQ(mode_of(data / "Quovanta/application-data"), 0700u);
        EXPECT_EQ(mode_of(*folder), 0700u);
        EXPECT_EQ(mode_of(*folder / "k.json"), 0600u);
        EXPECT_EQ(mode_of(*folder / ".package"), 0600u);
        // The same id from a package in another folder.
        EXPECT_EQ(sdk::storage::prepare_storage_folder(id, "/elsewhere/" + id),
                  std::unexpected("application storage of " + id + " belongs to the package in /packages/" + id));
        // The refused attempt changed nothing for the owner, who can prepare the folder again.
        EXPECT_TRUE(sdk::storage::prepare_storage_folder(id, "/packages/" + id));
    }
    // What an earlier version left readable is made private at the start.
    const stdfs::path old = data / "Quovanta/application-data/old";
    // A folder within the storage folder and a file beside it, opened up below to 0775 and 0644,
    // show that tightening reaches nested folders and files as well as the top.
    stdfs::create_directories(old / "inner");
    write_bytes(old / "v.json", "1");
    ::chmod((data / "Quovanta/application-data").c_str(), 0755);
    ::chmod(old.c_str(), 0755);
    ::chmod((old / "inner").c_str(), 0775);
    ::chmod((old / "v.json").c_str(), 0644);
    // A false result goes with success here, as the modes checked next show.
    EXPECT_FALSE(sdk::storage::tighten_storage());
    EXPECT_EQ(mode_of(data / "Quovanta/application-data"), 0700u);
    EXPECT_EQ(mode_of(old), 0700u);
    EXPECT_EQ(mode_of(old / "inner"), 0700u);
    EXPECT_EQ(mode_of(old / "v.json"), 0600u);
    // At most so many keys: a new one past them is refused, a stored one is
    // still written.
    auto many = sdk::storage::prepare_storage_folder("many", "/packages/many");
    ASSERT_TRUE(many);
    // Writes the files directly, k0.json onwards, to reach the limit without that many calls of
    // write_storage.
    for (std::size_t i = 0; i < sdk::storage::kMaxStoredKeys; ++i) write_bytes(*many / ("k" + std::to_string(i) + ".json"), "1");
    EXPECT_EQ(sdk::storage::write_storage(*many, "one-more", "2"),
              std::unexpected(std::string("application storage holds 4096 keys, the most an application may store")));
    // k7 is among the keys just made, so this write adds none and the count stays at the limit.
    EXPECT_TRUE(sdk::storage::write_storage(*many, "k7", "2"));
    stdfs::remove_all(data);
}

TEST(SdkStorage, DamagedOrBlockedKeysFailWithTheirTextsAndLeaveNoStagedFile) {
    SdkDesktop sdk;
    // Prepared for the folder under which "vault" is registered, its package root. The calls below
    // go through the dispatch, and storage prepared for another folder would be refused to them.
    auto folder = sdk::storage::prepare_storage_folder("vault", sdk.main_dir.parent_path());
    ASSERT_TRUE(folder) << folder.error();
    // Three kinds of damage: JSON that breaks off, a byte that is not valid UTF-8 inside otherwise
    // correct quotes, and a folder where the key's file should be. The second one fails as a read
    // error, before any parsing.
    write_bytes(*folder / "cut.json", R"({"a": [1,)");
    write_bytes(*folder / "bytes.json", "\"\xff\"");
    stdfs::create_directory(*folder / "blocked.json");
    const auto read = [&](std::string key) {
        return sdk.call("application_storage_read", R"({"applicationId":"vault","key":")" + key + R"("})");
    };
    auto cut = read("cut");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("invalid application storage JSON: ")) << cut.error();
    auto bytes = read("bytes");
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("could not read application storage: ")) << bytes.error();
    // A folder in the file's place reads as if the key had never been written, while writing to it
    // fails at the last step, when the finished file is to be put in place.
    EXPECT_EQ(read("blocked"), Answer(std::string("null")));
    auto blocked = sdk.call("application_storage_write", R"({"applicationId":"vault","key":"blocked","value":[1]})");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("could not install application storage: ")) << blocked.error();
    // By then the new text had been staged, so the failed write has to take its own file away
    // again.
    EXPECT_TRUE(temporaries_in(*folder).empty());
    // The key is spliced into JSON unescaped: the third literal is a, two backslashes, b in the
    // arguments and reaches the command as a\b. The last two show that a letter outside ASCII and
    // a dot are refused too.
    for (const char* key : {"", "a/b", "a\\\\b", "\u00e9", "a.json"})
        EXPECT_EQ(read(key), refused("invalid application storage key")) << key;
    // 80 characters are the longest key allowed: 81 are refused as invalid, 80 pass and read as
    // null because nothing is stored there.
    EXPECT_EQ(read(std::string(81, 'k')), refused("invalid application storage key"));
    EXPECT_EQ(read(std::string(80, 'k')), Answer(std::string("null")));
}

TEST(SdkSecrets, WindowsProtectedValuesAreRefusedWithTheirReason) {
    char made[] = "/tmp/qv-sdk-secrets-XXXXXX";
    const stdfs::path folder = mkdtemp(made);
    // The key file lies in a folder that does not exist yet; protecting a secret further down has
    // to work all the same.
    platform::secrets::Sealer sealer(folder / "keys/secrets.key");
    const std::string windows =
        "secret was protected by Windows data protection, which cannot be opened on this system; protect it again here";
    // The marker at the front of the value picks the refusal. With "dpapi:v2:" both applications
    // hear the Windows reason. Without the last colon, "dpapi:v2" counts as the older unscoped
    // form, like "dpapi:" with data after it. For that form and for unmarked values the Mount
    // application hears the Windows reason, while another one is told that they are not for it.
    struct Row {
        const char* application;
        const char* value;
        std::string refusal;
    } rows[] = {
        {"vault", "dpapi:v2:AQAAANCMnd8=", windows},
        {"dev.quovanta.mount", "dpapi:v2:AQAAANCMnd8=", windows},
        {"vault", "dpapi:v2", "legacy unscoped secrets are only available to the Mount migration"},
        {"vault", "dpapi:AQAAANCMnd8=", "legacy unscoped secrets are only available to the Mount migration"},
        {"dev.quovanta.mount", "dpapi:AQAAANCMnd8=", windows},
        {"vault", "AQAAANCMnd8=", "unmarked legacy secrets are only available to the Mount migration"},
        {"dev.quovanta.mount", "AQAAANCMnd8=", windows},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sdk::secrets::reveal_secret(sealer, row.application, folder, row.value), std::unexpected(row.refusal))
            << row.application << " " << row.value;
    // The seal names the application and its package folder: another id, or
    // the same id declared by a package in another folder, opens nothing.
    auto sealed = sdk::secrets::protect_secret(sealer, "vault", folder / "vault", "pw");
    ASSERT_TRUE(sealed) << sealed.error();
    // The control for the two refusals after it: with the same id and the same folder the value
    // opens, so each of them comes from the one part that was changed.
    EXPECT_EQ(sdk::secrets::reveal_secret(sealer, "vault", folder / "vault", *sealed), std::string("pw"));
    EXPECT_FALSE(sdk::secrets::reveal_secret(sealer, "vault2", folder / "vault", *sealed));
    EXPECT_FALSE(sdk::secrets::reveal_secret(sealer, "vault", folder / "vault-elsewhere", *sealed));
    // Empty, one character too long, a space, a slash and a letter outside ASCII. Secret keys may
    // be 160 characters long, twice the length of storage keys, and may contain dots and colons,
    // as the dispatch test shows with "a.b:c-d_e".
    for (std::string key : {std::string(), std::string(161, 'k'), std::string("a b"), std::string("a/b"), std::string("\u00e9")})
        EXPECT_FALSE(sdk::secrets::valid_key(key)) << key;
    EXPECT_TRUE(sdk::secrets::valid_key(std::string(160, 'k')));
    stdfs::remove_all(folder);
}

}  // namespace
}  // namespace quovanta::testing
