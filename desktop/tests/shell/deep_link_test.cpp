// Links of the product's scheme as other programs open them: what each one
// parks for the Mount application, which bring the main window forward,
// which start the desktop client, and what the Mount application takes.

#include "desktop_support.hpp"
#include "sdk_support.hpp"

#include "desktop/src/deep_link/dispatch.hpp"
#include "desktop/src/deep_link/second_start.hpp"
#include "desktop/src/packages/application/roots.hpp"

#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quovanta::testing {
namespace {

namespace stdfs = std::filesystem;
using deep_link::Nothing;
using deep_link::PlatformLaunch;
using deep_link::Reading;
using quovanta_lib::mount_command::CommandLaunch;
using quovanta_lib::mount_copy::LibraryCopyLaunch;
using quovanta_lib::mount_import::SavePackageLaunch;

// Fields travel in links as two hex digits for each byte, so "QGPL" becomes the bytes 51, 47, 50
// and 4c, eight digits in all.
std::string hex(std::string_view text) { return base::to_hex(text); }
std::string upper_hex(std::string_view text) { return base::to_hex(text, base::HexCase::Upper); }

// A refused link still carries an answer about the main window, so the flag is given separately
// from the empty action.
Reading ignored(bool presents) { return Reading{presents, Nothing{}}; }
// The ticket and the operation stay unset here, so an equal reading must leave them absent too,
// not merely empty.
Reading copy(std::uint32_t id, std::string library, std::string path) {
    return {false, LibraryCopyLaunch{.zizirUr = id, .library = std::move(library), .path = std::move(path)}};
}
// Library and path keep their defaults, as a selection link names neither. Only an export sets the
// operation; for a copy its absence is part of what is compared.
Reading ticketed(std::uint32_t id, std::string ticket, bool is_export) {
    LibraryCopyLaunch launch{.zizirUr = id, .ticket = std::move(ticket)};
    if (is_export) launch.operation = "export";
    return {false, launch};
}
Reading package(std::string path) { return {false, SavePackageLaunch{std::move(path)}}; }
// The last three fields default to absent, which is the reading of a link that holds nothing but a
// path.
Reading command(std::string path, std::optional<std::string> id = {}, std::optional<std::string> revision = {},
                std::optional<std::string> session = {}) {
    return {true, CommandLaunch{std::move(path), std::move(id), std::move(revision), std::move(session)}};
}
Reading client(std::string server, std::string title) { return {true, PlatformLaunch{std::move(server), std::move(title)}}; }

// This text serves failure messages only; the tests compare readings with ==. An absent ticket,
// operation or command id prints as "-". For a command neither the revision nor the session is
// printed, so two unequal readings can look the same here.
std::string describe(const Reading& reading) {
    std::ostringstream out;
    out << (reading.presents_main_window ? "presents, " : "leaves the window, ");
    std::visit(
        [&]<class T>(const T& action) {
            // The branches must be chosen at compile time: each one names members that the other
            // action types do not have, so a plain if would not compile. The final else is left
            // for PlatformLaunch.
            if constexpr (std::is_same_v<T, Nothing>) out << "nothing";
            else if constexpr (std::is_same_v<T, LibraryCopyLaunch>)
                out << "copy " << action.zizirUr << " [" << action.library << "] [" << action.path << "] ticket "
                    << action.ticket.value_or("-") << " op " << action.operation.value_or("-");
            else if constexpr (std::is_same_v<T, SavePackageLaunch>) out << "package [" << action.path << "]";
            else if constexpr (std::is_same_v<T, CommandLaunch>)
                out << "command [" << action.path << "] " << action.commandId.value_or("-");
            else out << "client [" << action.server << "] [" << action.title << "]";
        },
        reading.action);
    return out.str();
}

TEST(DeepLinks, EachLinkIsReadByItsKindAndEveryFieldIsTested) {
    // The mount id is eight characters read as hex, and a plus sign may be one of them: 0000002A
    // and +000002a both give 2 * 16 + 10 = 42. Seven characters, an "x" among the digits and the
    // id 0 are refused, while FFFFFFFF, the largest 32-bit value, is accepted.
    const std::string copy_link = "quovanta://mount-copy/";
    // A library name is refused when it is empty, has eleven characters or contains a dot. The
    // slash after it is required even if no path follows: with the slash the path is empty,
    // without it the whole link is refused.
    const std::string lib = hex("QGPL");
    // The ticket has 32 hex digits in mixed letter case, so a reader that folded the case would
    // fail the comparison. One digit fewer or a slash at the end is refused.
    const std::string ticket = "0123456789abcdefABCDEF0123456789";
    // A command's id, revision and session come together or not at all: an id with a single digest
    // is refused, and so is a digest of 63 digits. The upper-case one shows that a digest keeps
    // its letter case.
    const std::string digest(64, 'a'), digest_upper(64, 'F');
    // A command path needs digits after "Quovanta-" and a name below the volume. A letter among
    // the digits, a "..", a slash at the end, a backslash or a missing leading slash makes the
    // reading empty, yet the main window still comes forward.
    const std::string volume = "/Volumes/Quovanta-12/LIB/FILE";
    // This is the longest path accepted for a library copy; the case that adds one more "p", 8193
    // bytes, is refused.
    const std::string long_path(8192, 'p');
    // Each case pairs a link with its whole expected reading, so both the window flag and every
    // field of the action are checked by one comparison.
    struct Case {
        std::string link;
        Reading reading;
    };
    // A server link splits at "$" into server and title, with blanks and closing slashes trimmed
    // from the title. An empty title falls back to the server, while an empty server is refused.
    // Base64 is tried on the text: "QQ==" holds the bits 01000001 and then 0000, which gives "A";
    // "QR==" leaves 0001 over, so it stays the literal server name. Percent escapes are not
    // decoded, as "a%20b" shows.
    const std::vector<Case> cases = {
        // Ignored outright, even when the rest is well formed.
        {"quovanta://mount-native-copy/0000002A/" + lib + "/", ignored(false)},
        {"quovanta://mount-native-export", ignored(false)},
        // Library copies: mount id, library and path.
        {copy_link + "0000002A/" + lib + "/" + hex("src\\a.txt"), copy(42, "QGPL", "src\\a.txt")},
        {copy_link + "+000002a/" + upper_hex("qgpl#$@_9") + "/", copy(42, "qgpl#$@_9", "")},
        {copy_link + "FFFFFFFF/" + lib + "/" + hex("a/./b//c"), copy(0xffffffff, "QGPL", "a/./b//c")},
        {copy_link + "0000002A/" + lib + "/" + hex(long_path), copy(42, "QGPL", long_path)},
        {copy_link + "0000002A/" + lib + "/" + hex(long_path + "p"), ignored(false)},
        {copy_link + "00000000/" + lib + "/", ignored(false)},
        {copy_link + "0000002/" + lib + "/", ignored(false)},
        {copy_link + "00x0002A/" + lib + "/", ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + hex("a") + "/", ignored(false)},
        {copy_link + "0000002A/" + lib, ignored(false)},
        {copy_link + "0000002A//", ignored(false)},
        {copy_link + "0000002A/" + hex("ABCDEFGHIJK") + "/", ignored(false)},
        {copy_link + "0000002A/" + hex("QG.PL") + "/", ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + hex("a\\..\\b"), ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + hex("x/.."), ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + "abc", ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + "zz", ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + "ff", ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + hex("a\x01"), ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + "61c285", ignored(false)},
        {copy_link + "0000002A/" + lib + "/" + hex("Büro"), copy(42, "QGPL", "Büro")},
        // Selections: the ticket kept in the link's letter case.
        {"quovanta://mount-copy-selection/0000002A/" + ticket, ticketed(42, ticket, false)},
        {"quovanta://mount-export-selection/0000002A/" + ticket, ticketed(42, ticket, true)},
        {"quovanta://mount-copy-selection/0000002A/" + ticket + "/", ignored(false)},
        {"quovanta://mount-copy-selection/0000002A/" + ticket.substr(1), ignored(false)},
        {"quovanta://mount-copy-selection/" + ticket, ignored(false)},
        {"quovanta://mount-export-selection/00000000/" + ticket, ignored(false)},
        // Save packages: an absolute path (this system's or a Windows one) to
        // a ".savfx" file.
        {"quovanta://mount-import/" + hex("C:\\Users\\me\\a.SAVFX"), package("C:\\Users\\me\\a.SAVFX")},
        // Scheme and kind in any letter case, as RFC 3986 compares them; a
        // climbing path, a NUL in a server and a server that is itself a
        // link of this scheme are refused.
        {"QUOVANTA://MOUNT-IMPORT/" + hex("/saves/a.savfx"), package("/saves/a.savfx")},
        {"quovanta://mount-import/" + hex("/saves/../etc/a.savfx"), ignored(false)},
        {"quovanta://mount-import/" + hex("C:\\saves\\..\\a.savfx"), ignored(false)},
        {"QUOVANTA://MOUNT-IMPORT", ignored(false)},
        {"quovanta://quovanta://mount-import/" + hex("/saves/a.savfx"), ignored(true)},
        {"quovanta://" + std::string("cXVvdmFudGE6Ly9ob3N0"), ignored(true)},
        {"quovanta://" + std::string("aG9zdABldmls"), ignored(true)},
        {"quovanta://mount-import/" + hex("d:/saves/b.savfx"), package("d:/saves/b.savfx")},
        {"quovanta://mount-import/" + hex("\\\\server\\share\\c.savfx"), package("\\\\server\\share\\c.savfx")},
        {"quovanta://mount-import/" + hex("\\\\?\\C:\\d.savfx"), package("\\\\?\\C:\\d.savfx")},
        {"quovanta://mount-import/" + hex("\\\\.\\e.savfx"), package("\\\\.\\e.savfx")},
        {"quovanta://mount-import/" + hex("saves\\f.savfx"), ignored(false)},
        {"quovanta://mount-import/" + hex("/home/me/f.savfx"), package("/home/me/f.savfx")},
        {"quovanta://mount-import/" + hex("/home/me/.savfx"), ignored(false)},
        {"quovanta://mount-import/" + hex("/home/me/f.savfx/.."), ignored(false)},
        {"quovanta://mount-import/" + hex("\\\\server\\share\\g.savfx"), package("\\\\server\\share\\g.savfx")},
        {"quovanta://mount-import/" + hex("\\\\\\share\\g.savfx"), ignored(false)},
        {"quovanta://mount-import/" + hex("\\\\server"), ignored(false)},
        {"quovanta://mount-import/" + hex("C:\\g.sav"), ignored(false)},
        {"quovanta://mount-import/" + hex("C:\\.savfx"), ignored(false)},
        {"quovanta://mount-import/" + hex("C:\\h.savfx.txt"), ignored(false)},
        {"quovanta://mount-import/" + hex("C:\\h") + "/" + hex("i.savfx"), ignored(false)},
        {"quovanta://mount-import/", ignored(false)},
        {"quovanta://mount-import" + hex("C:\\a.savfx"), ignored(false)},
        // Commands: the main window comes forward whatever follows.
        {"quovanta://mount-command/" + hex(volume), command(volume)},
        {"quovanta://mount-command/" + hex(volume) + "/" + hex("build.run") + "/" + digest + "/" + digest_upper,
         command(volume, "build.run", digest, digest_upper)},
        {"quovanta://mount-commands/x", ignored(true)},
        {"quovanta://mount-command/" + hex(volume) + "/" + hex("a b") + "/" + digest + "/" + digest, ignored(true)},
        {"quovanta://mount-command/" + hex(volume) + "/" + hex("a\u00a0b") + "/" + digest + "/" + digest, ignored(true)},
        {"quovanta://mount-command/" + hex(volume) + "/" + hex("run") + "/" + digest.substr(1) + "/" + digest,
         ignored(true)},
        {"quovanta://mount-command/" + hex(volume) + "/" + hex("run") + "/" + digest, ignored(true)},
        {"quovanta://mount-command/" + hex(volume) + "/" + hex(std::string(129, 'c')) + "/" + digest + "/" + digest,
         ignored(true)},
        {"quovanta://mount-command/" + hex("/Volumes/Quovanta-/x"), ignored(true)},
        {"quovanta://mount-command/" + hex("/Volumes/Quovanta-1"), ignored(true)},
        {"quovanta://mount-command/" + hex("/Volumes/Quovanta-1x/a"), ignored(true)},
        {"quovanta://mount-command/" + hex("/Volumes/Quovanta-1/a/../b"), ignored(true)},
        {"quovanta://mount-command/" + hex("/Volumes/Quovanta-1/a/"), ignored(true)},
        {"quovanta://mount-command/" + hex("/Volumes/Quovanta-1/a\\b"), ignored(true)},
        {"quovanta://mount-command/" + hex("Volumes/Quovanta-1/a/b"), ignored(true)},
        // Any other link of the scheme names a server for the desktop client.
        {"quovanta://127.0.0.1:4875", client("127.0.0.1:4875", "127.0.0.1:4875")},
        {"quovanta://host$ My title //", client("host", "My title")},
        {"quovanta:host$", client("host", "host")},
        {"quovanta://c3J2LmV4YW1wbGU6OTAwMCRCw7xybw==", client("srv.example:9000", "Büro")},
        // Not whole Base64 (bits left over), so taken as it is.
        {"quovanta://QR==", client("QR==", "QR==")},
        {"quovanta://QQ==", client("A", "A")},
        {"quovanta://a%20b", client("a%20b", "a%20b")},
        {"quovanta://auth/callback?code=1", ignored(true)},
        {"quovanta:///auth/x", ignored(true)},
        {"quovanta://$title", ignored(true)},
        {"quovanta:// /", ignored(true)},
        {"quovanta://", ignored(true)},
        {"https://example.com/", ignored(true)},
    };
    for (const auto& c : cases) {
        const auto got = deep_link::read_link(c.link);
        // The message is cut to 200 characters because the cases with the longest path carry more
        // than 16384 hex digits in the link alone.
        EXPECT_EQ(got, c.reading) << c.link.substr(0, 200) << "\n got: " << describe(got).substr(0, 200)
                                  << "\n want: " << describe(c.reading).substr(0, 200);
    }
}

// A first start and a second read a link by one function: the argument's
// URL serialisation, whatever its letter case or escapes.
TEST(DeepLinks, AFirstAndASecondStartReadALinkTheSameWay) {
    // The samples are spellings that a URL parser may rewrite or reject: a single backslash
    // (doubled only for C++), upper-case scheme, a tab inside the link, a missing "//", a blank,
    // another scheme and a bare word without a colon.
    const std::string links[] = {"quovanta://h\\x", "QUOVANTA://host", "quovanta://mount-copy/0000002A/\t5147504C/",
                                 "Quovanta:host$t", "quovanta://a b", "http://x", "quovanta"};
    for (const std::string& link : links) {
        SCOPED_TRACE(link);
        const auto first = deep_link::link_argument(link);
        // A second start hands over its whole argument list, program name first, whereas
        // link_argument gets the one argument by itself.
        const auto second = quovanta_lib::second_start::running_instance_link({"quovanta", link});
        // Both results are optional, so they also have to agree on arguments that are no link of
        // the scheme.
        EXPECT_EQ(first, second);
        // With no link on either side there is nothing to read, and the comparison above has
        // already covered that case.
        if (first) {
            EXPECT_EQ(deep_link::read_link(*first), deep_link::read_link(*second));
        }
    }
    // The result is 1 only for a link of the scheme that is refused. An accepted link gives 0, and
    // so does an argument that is not a link at all, such as "--minimized".
    EXPECT_EQ(deep_link::report_refused_link({"quovanta", "quovanta://auth/x"}), 1);
    EXPECT_EQ(deep_link::report_refused_link({"quovanta", "quovanta://server"}), 0);
    EXPECT_EQ(deep_link::report_refused_link({"quovanta", "--minimized"}), 0);
}

bool main_window_presented(Desktop& desktop) {
    // The lookup gives null when the shell has no such window, which counts as not presented.
    // Otherwise the window has to be both visible and focused; shown without focus is not enough.
    const auto* window = desktop.shell.window("main");
    return window && window->visible && window->focused;
}

// Links arriving as the program meets them: dispatched one at a time to
// their end, the main window brought forward only by the kinds that ask.
TEST(DeepLinks, DispatchParksLaunchesAndPresentsTheMainWindowOnlyForTheKindsThatAsk) {
    // The four counts are what each queue and the list of started clients must hold afterwards.
    // Zeros matter as much as ones: they show that a link did not land in a second place.
    struct Case {
        std::string link;
        bool presents;
        std::size_t copies, packages, commands, clients;
    };
    const std::string volume = hex("/Volumes/Quovanta-1/LIB/F");
    // The two command rows separate the window from the queue: the malformed one, with "/x" added,
    // brings the main window forward but parks nothing.
    const std::vector<Case> cases = {
        {"quovanta://mount-copy/0000002A/" + hex("QGPL") + "/", false, 1, 0, 0, 0},
        {"quovanta://mount-import/" + hex("C:\\a.savfx"), false, 0, 1, 0, 0},
        {"quovanta://mount-command/" + volume, true, 0, 0, 1, 0},
        {"quovanta://mount-command/" + volume + "/x", true, 0, 0, 0, 0},
        {"quovanta://mount-import", false, 0, 0, 0, 0},
        {"quovanta://mount-native-copy/x", false, 0, 0, 0, 0},
        {"quovanta://server", true, 0, 0, 0, 1},
        {"quovanta://auth/x", true, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A new desktop for each case gives empty queues and a main window that no earlier link
        // has shown; a shared one would let the first presenting link satisfy all the later cases.
        Desktop desktop;
        std::vector<PlatformLaunch> started;
        // The callback takes the place of starting the real client and records what would have
        // been started. The checks follow directly without pumping, so dispatch must have done its
        // work by the time it returns.
        deep_link::dispatch_deep_link(desktop.app, c.link,
                                      [&](std::string s, std::string t) { started.push_back({s, t}); });
        auto& services = desktop.app.services();
        EXPECT_EQ(main_window_presented(desktop), c.presents) << c.link;
        EXPECT_EQ(services.mount_copy.size(), c.copies) << c.link;
        EXPECT_EQ(services.mount_import.size(), c.packages) << c.link;
        EXPECT_EQ(services.mount_command.size(), c.commands) << c.link;
        EXPECT_EQ(started.size(), c.clients) << c.link;
    }
}

TEST(DeepLinks, AWindowThatCannotBeShownIsNeitherRestoredNorFocused) {
    // The parts are put together by hand because the Desktop fixture assembles the program, which
    // gives the shell its main window. The application comes last, as it is built on the shell and
    // the runtime's executor, and is therefore destroyed first.
    platform::webview::FakeShell shell{{"quovanta-app"}};
    base::async::Runtime runtime{base::async::Runtime::Options{.worker_threads = 1}};
    app::Application app{shell, runtime.executor()};
    // No window "main" at all: the link's handling goes on.
    std::vector<PlatformLaunch> started;
    deep_link::dispatch_deep_link(app, "quovanta://server$Work", [&](std::string s, std::string t) {
        started.push_back({s, t});
    });
    // The client is still asked for, with both the server and the title, although there was no
    // window to bring forward.
    EXPECT_EQ(started, (std::vector<PlatformLaunch>{{"server", "Work"}}));
    // The worker is stopped while the application and the shell still exist, so no task can reach
    // them during their destruction.
    runtime.shutdown();
}

// The queues as the links fill them: 16 at most, equal records once, a full
// queue refusing the new record and keeping the old ones.
TEST(PendingLaunches, QueuesHoldSixteenRefuseTheNextAndNeverDropOldOnes) {
    quovanta_lib::mount_copy::Launches copies;
    quovanta_lib::mount_import::Launches packages;
    quovanta_lib::mount_command::Launches commands;
    // Counting from 1 to 16 fills each queue exactly to its limit and gives each record a number
    // that tells it apart from the others.
    for (std::uint32_t i = 1; i <= 16; ++i) {
        ASSERT_TRUE(copies.add({.zizirUr = i, .library = "L"}));
        ASSERT_TRUE(packages.add({"C:\\" + std::to_string(i) + ".savfx"}));
        ASSERT_TRUE(commands.add({"/Volumes/Quovanta-1/" + std::to_string(i), {}, {}, {}}));
        // Equal records once, while there is room.
        if (i < 16) ASSERT_TRUE(copies.add({.zizirUr = i, .library = "L"}));
        // This repeat is also made in round 16, when the queue is already full, and still
        // succeeds. The library-copy repeat above has to skip that round, because a full copy
        // queue refuses even a record it already holds.
        ASSERT_TRUE(packages.add({"C:\\" + std::to_string(i) + ".savfx"}));
    }
    // The copies had 16 + 15 = 31 successful adds, so a size of 16 shows that the 15 repeats were
    // not stored.
    EXPECT_EQ(copies.size(), 16u);
    EXPECT_EQ(packages.size(), 16u);
    using Refused = std::expected<void, std::string>;
    // Comparing with a complete expected value checks the wording of the refusal too, not just
    // that the add failed.
    EXPECT_EQ(copies.add({.zizirUr = 17, .library = "L"}), Refused(std::unexpected("Too many pending library-copy windows")));
    EXPECT_EQ(packages.add({"C:\\17.savfx"}), Refused(std::unexpected("Too many pending save-package windows")));
    EXPECT_EQ(commands.add({"/Volumes/Quovanta-1/17", {}, {}, {}}),
              Refused(std::unexpected("Too many pending command windows")));
    // A duplicate at a full queue: refused for library copies, accepted
    // silently (and not added) for the others.
    EXPECT_EQ(copies.add({.zizirUr = 3, .library = "L"}), Refused(std::unexpected("Too many pending library-copy windows")));
    EXPECT_TRUE(packages.add({"C:\\3.savfx"}));
    EXPECT_TRUE(commands.add({"/Volumes/Quovanta-1/3", {}, {}, {}}));

    // Taking returns the records in the order they were added and empties the queue in the same
    // step, so a second take finds nothing.
    const auto taken = packages.take();
    ASSERT_EQ(taken.size(), 16u);
    EXPECT_EQ(taken.front().path, "C:\\1.savfx");
    EXPECT_EQ(taken.back().path, "C:\\16.savfx");
    EXPECT_TRUE(packages.take().empty());
    // This is the record that was refused at the full queue above; once the queue has been taken
    // there is room for it.
    EXPECT_TRUE(packages.add({"C:\\17.savfx"}));

    // Absent and empty differ; so do the same native paths in another order.
    quovanta_lib::mount_copy::Launches distinct;
    // Five adds succeed but only four records remain. An absent ticket and an empty one count as
    // different, as do the lists a, b and b, a; only the last add repeats an earlier record in
    // every field.
    ASSERT_TRUE(distinct.add({.zizirUr = 1}));
    ASSERT_TRUE(distinct.add({.zizirUr = 1, .ticket = ""}));
    ASSERT_TRUE(distinct.add({.zizirUr = 1, .nativePaths = std::vector<std::string>{"a", "b"}}));
    ASSERT_TRUE(distinct.add({.zizirUr = 1, .nativePaths = std::vector<std::string>{"b", "a"}}));
    ASSERT_TRUE(distinct.add({.zizirUr = 1, .nativePaths = std::vector<std::string>{"b", "a"}}));
    EXPECT_EQ(distinct.size(), 4u);
}

// The take commands as the Mount application's runtime in the main window
// calls them, and as anyone else might.
struct MountDesktop {
    // The parameter sets what the Mount application asks for, so a test can take process:run away
    // from it while the other two packages keep theirs. The desktop member is already built when
    // this body runs, so its home and registry can be used here.
    explicit MountDesktop(std::vector<std::string> mount_permissions = {"process:run"}) {
        application::RegisteredPackages packages;
        const auto add = [&](std::string id, std::vector<std::string> permissions) {
            packages.emplace(id, application::RegisteredApplicationPackage{
                                     .name = id + " app", .root = desktop.home, .main_directory = desktop.home,
                                     .permissions = std::move(permissions)});
        };
        add("dev.quovanta.mount", std::move(mount_permissions));
        // This id differs from the real one only in its capital M and has the needed permission,
        // so a refusal can come only from comparing ids with their letter case.
        add("dev.quovanta.Mount", {"process:run"});
        add("other", {"process:run", "tray:contribute"});
        // The registry receives the whole set in one call. EXPECT is used because a gtest ASSERT
        // returns from the function, which a constructor does not allow.
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
    }
    Desktop desktop;
};

TEST(PendingLaunches, OnlyTheMountApplicationInTheMainWindowTakesThem) {
    using platform::webview::Answer;
    const auto refused = [](std::string_view text) { return Answer(std::unexpected(std::string(text))); };
    const std::string mount = R"({"applicationId":"dev.quovanta.mount"})";
    struct Case {
        std::string webview;
        std::string args;
        bool installed_with_permission;
        bool takes;
    };
    // Each refused row changes one thing from the accepted first row: the webview, the application
    // id (letter case, a blank at the end, another package) or the permission.
    const std::vector<Case> cases = {
        {"main", mount, true, true},
        {"splash", mount, true, false},
        {"main", R"({"applicationId":"dev.quovanta.Mount"})", true, false},
        {"main", R"({"applicationId":"dev.quovanta.mount "})", true, false},
        {"main", R"({"applicationId":"other"})", true, false},
        {"main", mount, false, false},
    };
    for (const auto& c : cases) {
        // Without process:run the package still asks for some other permission, so the refusal
        // concerns this permission and not an empty list.
        MountDesktop fixture(c.installed_with_permission ? std::vector<std::string>{"process:run"}
                                                         : std::vector<std::string>{"fs:readWrite"});
        auto& desktop = fixture.desktop;
        // Each queue gets one record before any call, so that both a successful take and an
        // untouched queue can be recognised.
        ASSERT_TRUE(desktop.app.services().mount_copy.add({.zizirUr = 7, .library = "QGPL", .path = "a"}));
        ASSERT_TRUE(desktop.app.services().mount_import.add({"C:\\a.savfx"}));
        ASSERT_TRUE(desktop.app.services().mount_command.add({"/Volumes/Quovanta-1/a", {}, {}, {}}));
        const auto copy = desktop.call(c.webview, "application_mount_copy_take_launches", c.args);
        const auto package = desktop.call(c.webview, "application_mount_import_take_launches", c.args);
        const auto command = desktop.call(c.webview, "application_mount_command_take_launches", c.args);
        const auto what = c.webview + " " + c.args;
        if (c.takes) {
            // Absent optional fields are left out of a library-copy record, whereas a command
            // record below writes them as null.
            EXPECT_EQ(copy, Answer(R"([{"zizirUr":7,"library":"QGPL","path":"a"}])")) << what;
            EXPECT_EQ(package, Answer(R"([{"path":"C:\\a.savfx"}])")) << what;
            EXPECT_EQ(command,
                      Answer(R"([{"path":"/Volumes/Quovanta-1/a","commandId":null,"revision":null,"session":null}])"))
                << what;
            // An allowed caller with nothing waiting gets an empty list, not an error.
            EXPECT_EQ(desktop.call(c.webview, "application_mount_import_take_launches", c.args), Answer("[]")) << what;
        } else if (c.webview != "main") {
            // From another webview the refusal names the command and not the Mount application,
            // though the arguments carry the right id: the place of the call decides the answer
            // first.
            EXPECT_EQ(copy, refused("application_mount_copy_take_launches is only available to applications running "
                                    "in the shell"))
                << what;
        } else {
            EXPECT_EQ(copy, refused("Library-copy launches belong to the Mount application")) << what;
            EXPECT_EQ(package, refused("Save-package launches belong to the Mount application")) << what;
            EXPECT_EQ(command, refused("Finder command launches belong to the Mount application")) << what;
        }
        if (!c.takes) {
            // A refused caller leaves every record where it was.
            EXPECT_EQ(desktop.app.services().mount_copy.size(), 1u) << what;
            EXPECT_EQ(desktop.app.services().mount_import.size(), 1u) << what;
            EXPECT_EQ(desktop.app.services().mount_command.size(), 1u) << what;
        }
    }
}

TEST(PendingLaunches, TakenRecordsCarryTheirOptionalFieldsInEachKindsOwnStyle) {
    MountDesktop fixture;
    auto& services = fixture.desktop.app.services();
    const std::string digest(64, 'b');
    // Library and path are written even when empty, unlike the optional fields, which appear only
    // when set.
    ASSERT_TRUE(services.mount_copy.add({.zizirUr = 1, .library = "", .path = "", .ticket = "T", .operation = "export"}));
    // The path holds a quote and a backslash, so the answer is valid JSON only if both are
    // escaped.
    ASSERT_TRUE(services.mount_copy.add({.zizirUr = 2, .library = "L", .path = "p\"\\",
                                         .nativePaths = std::vector<std::string>{"x", "y"}, .nativeSession = "s"}));
    ASSERT_TRUE(services.mount_command.add({"/Volumes/Quovanta-1/a", "run", digest, digest}));
    const std::string mount = R"({"applicationId":"dev.quovanta.mount"})";
    EXPECT_EQ(fixture.desktop.call("main", "application_mount_copy_take_launches", mount),
              platform::webview::Answer(R"([{"zizirUr":1,"library":"","path":"","ticket":"T","operation":"export"},)"
                                        R"({"zizirUr":2,"library":"L","path":"p\"\\","nativePaths":["x","y"],)"
                                        R"("nativeSession":"s"}])"));
    EXPECT_EQ(fixture.desktop.call("main", "application_mount_command_take_launches", mount),
              platform::webview::Answer(R"([{"path":"/Volumes/Quovanta-1/a","commandId":"run","revision":")" + digest +
                                        R"(","session":")" + digest + R"("}])"));
}

// A link naming a server starts the installed Platform application's
// client, a real program, with the server and the title.
TEST(DeepLinks, AServerLinkStartsTheDesktopClient) {
    // The desktop has to exist before the roots are asked for: its constructor points HOME and the
    // XDG folders into a temporary home, and the client script below must be written there and not
    // in the user's own folders.
    Desktop desktop;
    auto roots = application::discovery::application_roots();
    ASSERT_TRUE(roots);
    const stdfs::path client_bin = roots->back() / "dev.quovanta.platforms" / "bin";
    stdfs::create_directories(client_bin);
    const auto record = desktop.home / "client-args";
    {
        std::ofstream script(client_bin / "quovanta-client");
        // The script writes its arguments one to a line into a ".part" file and then renames it.
        // The test waits for the record to exist, and the rename makes it appear only when it is
        // complete. The enclosing block closes the stream first, since a file still open for
        // writing may be refused when it is run.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".part && mv " << record.string()
               << ".part " << record.string() << "\n";
    }
    stdfs::permissions(client_bin / "quovanta-client", stdfs::perms::owner_all);
    // The list is rebuilt from all events so far, so its size grows by one with each failure and
    // the steps below can wait for 1, 2 and then 3.
    const auto failures = [&] {
        std::vector<std::string> seen;
        for (const auto& e : desktop.shell.events())
            if (e.event == deep_link::kLaunchFailedEvent) seen.push_back(e.webview_label + " " + e.payload_json);
        return seen;
    };
    // Only a discovered package of the Platform application's id that asks
    // to run programs is started; the main window says why not.
    const stdfs::path package = client_bin.parent_path();
    // Each call replaces the whole registry, so the permissions of the previous step do not
    // linger.
    const auto install = [&](std::vector<std::string> permissions) {
        application::RegisteredPackages packages;
        packages["dev.quovanta.platforms"] = {"Platforms", package, package, std::move(permissions)};
        ASSERT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
    };
    // The client already lies on disk and can be run, but no package is registered yet, so its
    // presence alone must not be enough.
    deep_link::dispatch_deep_link(desktop.app, "quovanta://srv.example");
    // The failure reaches the main window as an event after dispatch has returned, so posted work
    // has to be run until it shows up.
    ASSERT_TRUE(desktop.pump_until([&] { return failures().size() == 1; }));
    EXPECT_EQ(failures().back(), "main {\"message\":\"The Platform client for srv.example could not start: "
                                 "the Platform application is not installed\"}");
    install({"window:create"});
    deep_link::dispatch_deep_link(desktop.app, "quovanta://srv.example");
    ASSERT_TRUE(desktop.pump_until([&] { return failures().size() == 2; }));
    EXPECT_NE(failures().back().find("the Platform application does not ask for process:run"), std::string::npos);
    install({"process:run"});
    // A client others may write to is not run.
    stdfs::permissions(client_bin / "quovanta-client", stdfs::perms::group_write, stdfs::perm_options::add);
    deep_link::dispatch_deep_link(desktop.app, "quovanta://srv.example");
    ASSERT_TRUE(desktop.pump_until([&] { return failures().size() == 3; }));
    EXPECT_NE(failures().back().find("quovanta-client: writable by other users"), std::string::npos) << failures().back();
    // The record is checked after all three refusals: a client started by any of them would have
    // left it behind.
    EXPECT_FALSE(stdfs::exists(record));
    stdfs::permissions(client_bin / "quovanta-client", stdfs::perms::owner_all);
    deep_link::dispatch_deep_link(desktop.app, "quovanta://c3J2LmV4YW1wbGU6OTAwMCRCw7xybw==");
    ASSERT_TRUE(desktop.pump_until([&] { return stdfs::exists(record); }));
    // The count stays at the three earlier refusals, so the successful start reported nothing.
    EXPECT_EQ(failures().size(), 3u);
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Only the arguments before the first "-r" are compared; what follows is left open. The
    // title's umlaut has to arrive as the same UTF-8 bytes that the encoded link carried.
    EXPECT_EQ(all.substr(0, all.find("-r")), "-s\nsrv.example:9000\n-t\nBüro\n");
    EXPECT_TRUE(main_window_presented(desktop));
}

}  // namespace
}  // namespace quovanta::testing
