/*
 * Checks, from tables of cases, how paths on the mounted drive and remote paths translate into
 * each other under a MountLayout. The forward direction takes a drive path to its remote path and
 * mapping. The reverse lists the drive paths that show a remote path, and a round-trip test feeds
 * that list back through the resolver, so the two must agree. Further tables cover equivalent
 * spellings, the check on raw remote paths, and the predicates that tell mount roots, protected
 * and read-only paths. The tests share no mutable state and can run in any order.
 */
#include "mount/src/mount_layout/drive_paths.hpp"
#include "mount/src/filesystem/paths/equivalent_paths.hpp"
#include "mount/src/filesystem/paths/remote_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using voduzo::mount_layout::DriveTarget;
using voduzo::mount_layout::MountLayout;
namespace layout = voduzo::mount_layout;

// The order matters: DriveTarget's second value is the position of the matching mapping here, so
// /dev gives 0, /lib gives 1 and /all gives 2. Reordering the entries breaks the expected targets
// below. The last mapping shows the host root, so \all\etc becomes /etc and not //etc.
const MountLayout kFolders{{"/home/dev", "/dev", false}, {"/QSYS/MYLIB", "/lib", true}, {"/", "/all", false}};
const MountLayout kRoot{{"/home/me", "/", false}};

// A failing case also leaves target at nullopt, so error has to be looked at first; target has a
// meaning only when error is empty.
struct Expected {
    std::optional<DriveTarget> target;  // nullopt: the drive root
    std::string error;                  // empty: success
    // Chooses the I/O error kind a failure must carry: NotFound for a well-formed path whose
    // folder is in no mapping, InvalidInput for the other refusals.
    bool not_found = false;
};

// The ASSERT macros return from the enclosing function, which must therefore return void. Here
// they leave this helper and not the test, so the caller's loop goes on to its next case after a
// failure.
void expect_resolves(const MountLayout& mounts, const std::string& drive_path, const Expected& expected) {
    auto resolved = layout::resolve_drive_path(mounts, drive_path);
    if (!expected.error.empty()) {
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error()->display(), expected.error);
        // The display text alone does not settle the outcome: the error must also hold an I/O
        // error with the right kind. The null check has to come before the kind is read.
        const auto* io = base::find_io_error(*resolved.error());
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->kind(), expected.not_found ? base::IoErrorKind::NotFound : base::IoErrorKind::InvalidInput);
        return;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error()->display();
    // Compares two optionals, so a drive root (nullopt) matches nullopt alone, and a DriveTarget
    // must match in all its fields.
    EXPECT_EQ(*resolved, expected.target);
}

TEST(ResolveDrivePath, MapsDrivePathsThroughTheLayout) {
    const std::string long_name(4090, 'n');
    const std::string invalid = "local path contains an invalid or traversal component";
    const struct {
        const char* name;
        // A reference to one of the namespace constants above, which outlive the table.
        const MountLayout& mounts;
        std::string drive_path;
        Expected expected;
    } cases[] = {
        {"drive root", kFolders, "\\", {std::nullopt}},
        {"empty name is the root", kFolders, "", {std::nullopt}},
        {"mount folder", kFolders, "\\dev", {DriveTarget{"/home/dev", 0, true, false}}},
        {"folder in another case", kFolders, "\\DEV\\a\\b.txt", {DriveTarget{"/home/dev/a/b.txt", 0, false, false}}},
        {"slash separators", kFolders, "/dev/a/b.txt", {DriveTarget{"/home/dev/a/b.txt", 0, false, false}}},
        {"read-only QSYS mapping",
         kFolders,
         "\\lib\\QRPGLESRC",
         {DriveTarget{"/QSYS/MYLIB/QRPGLESRC", 1, false, true}}},
        {"mapping of the host root", kFolders, "\\all\\etc", {DriveTarget{"/etc", 2, false, false}}},
        {"unicode component", kFolders, "\\dev\\caf\xC3\xA9", {DriveTarget{"/home/dev/caf\xC3\xA9", 0, false, false}}},
        {"whole-drive root", kRoot, "\\", {DriveTarget{"/home/me", 0, true, false}}},
        {"whole-drive file", kRoot, "\\a\\b.txt", {DriveTarget{"/home/me/a/b.txt", 0, false, false}}},
        {"unknown folder", kFolders, "\\nope\\a", {std::nullopt, "mount folder does not exist", true}},
        {"two leading backslashes", kFolders, "\\\\server\\share", {std::nullopt, "expected a drive-relative path"}},
        {"two leading slashes", kFolders, "//dev", {std::nullopt, "expected a drive-relative path"}},
        {"over 4096 bytes",
         kFolders,
         "\\dev\\" + std::string(4092, 'x'),
         {std::nullopt, "drive path exceeds 4096 bytes (os error 36)"}},
        {"remote path over 4096 bytes",
         kFolders,
         "\\dev\\" + long_name,
         {std::nullopt, "resolved remote path exceeds 4096 bytes (os error 36)"}},
        {"dot dot", kFolders, "\\dev\\..", {std::nullopt, invalid}},
        {"dot", kRoot, "\\.\\a", {std::nullopt, invalid}},
        {"empty trailing component", kFolders, "\\dev\\a\\", {std::nullopt, invalid}},
        {"empty inner component", kFolders, "\\dev\\\\a", {std::nullopt, invalid}},
        {"trailing full stop", kFolders, "\\dev\\a.", {std::nullopt, invalid}},
        {"trailing space", kFolders, "\\dev\\a ", {std::nullopt, invalid}},
        {"colon", kFolders, "\\dev\\a:b", {std::nullopt, invalid}},
        {"asterisk", kRoot, "\\a*", {std::nullopt, invalid}},
        {"tab", kFolders, "\\dev\\a\tb", {std::nullopt, invalid}},
        {"C1 control", kFolders, "\\dev\\a\xC2\x85", {std::nullopt, invalid}},
        {"truncated UTF-8", kFolders, "\\dev\\a\xC3", {std::nullopt, invalid}},
        {"stray continuation byte", kRoot, "\\\x80", {std::nullopt, invalid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_resolves(c.mounts, c.drive_path, c.expected);
    }
}

// Of the components resolve_drive_path refuses, those an entry cannot have
// for their characters name nothing (a look-up finds nothing there); empty,
// "." and ".." components make a malformed path.
TEST(ResolveDrivePath, TellsANameNoEntryCanHaveFromAMalformedPath) {
    const struct {
        const char* drive_path;
        // One component with a forbidden character, a trailing full stop or a trailing space is
        // enough, wherever it stands: \dev\..\a|b is true although it also holds "..". A plain
        // ".." is false even though it ends in a full stop.
        bool names_no_entry;
    } cases[] = {
        {"\\dev\\a.txt", false},  {"\\", false},         {"\\dev\\..", false},  {"\\.\\a", false},
        {"\\dev\\\\a", false},    {"\\dev\\a\\", false}, {"\\dev\\a.", true},   {"\\dev\\a ", true},
        {"\\dev\\a:b", true},     {"\\a*\\b", true},     {"\\dev\\a\tb", true}, {"\\dev\\a\xC3", true},
        {"\\dev\\..\\a|b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive_path);
        EXPECT_EQ(layout::names_no_entry(c.drive_path), c.names_no_entry);
    }
}

// A mapping shows a remote path when its own path is a prefix that ends at a component boundary,
// so /QSYS/MYLIB does not show /QSYS/MYLIBX. The prefix is replaced by the mount folder and the
// rest keeps its spelling with backslashes: /home/me/x under /home at /a becomes \a\me\x. QSYS
// prefixes match in any case and without the leading slash; IFS prefixes must match exactly.
TEST(DrivePathsOf, ListsEveryDrivePathThatShowsARemotePath) {
    const struct {
        const char* name;
        MountLayout mounts;
        std::string remote;
        // Order is part of the result: overlapping mappings answer in layout order, not by the
        // longest prefix. An empty list means that no mapping shows the path or that the path was
        // refused.
        std::vector<std::string> drive_paths;
    } cases[] = {
        {"whole host", {{"/", "/", false}}, "/home/me/a.txt", {"\\home\\me\\a.txt"}},
        {"whole host root", {{"/", "/", false}}, "/", {"\\"}},
        {"QSYS ignoring case", {{"/QSYS/MYLIB/", "/lib", false}}, "/qsys/mylib/QRPGLESRC", {"\\lib\\QRPGLESRC"}},
        {"QSYS without leading slash", {{"/QSYS/MYLIB", "/lib", false}}, "QSYS/MYLIB/F", {"\\lib\\F"}},
        {"QSYS mapping folder", {{"/QSYS/MYLIB/", "/lib", false}}, "/QSYS/MYLIB", {"\\lib"}},
        {"QSYS name that only starts alike", {{"/QSYS/MYLIB/", "/lib", false}}, "/QSYS/MYLIBX", {}},
        {"IFS compares exactly", {{"/home/Me", "/h", false}}, "/home/me/x", {}},
        {"nested mappings in layout order",
         {{"/home", "/a", false}, {"/home/me", "/b", false}},
         "/home/me/x",
         {"\\a\\me\\x", "\\b\\x"}},
        {"inner doubled slash kept", {{"/home", "/a", false}}, "/home/x//y", {"\\a\\x\\\\y"}},
        {"whole-drive mapping", {{"/home/me", "/", false}}, "/home/me/src/a.c", {"\\src\\a.c"}},
        {"whole-drive mapping root", {{"/home/me", "/", false}}, "/home/me", {"\\"}},
        {"outside every mapping", {{"/home", "/a", false}}, "/etc/passwd", {}},
        {"refused remote path", {{"/", "/", false}}, "/a/../b", {}},
        {"backslash", {{"/", "/", false}}, "/a\\b", {}},
        {"relative IFS path under the host root", {{"/", "/all", false}}, "home", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout::drive_paths_of(c.mounts, c.remote), c.drive_paths);
    }
}

TEST(DrivePathsOf, DrivePathsResolveBackToTheRemotePath) {
    // /home/me lies inside /home, so paths below it have two drive paths, and both must lead back
    // to the same remote path. The QSYS path tested is spelled as in the mapping because the way
    // back yields the mapping's spelling, which the exact comparison needs.
    const MountLayout mounts{{"/home", "/a", false}, {"/home/me", "/b", false}, {"/QSYS/MYLIB", "/lib", false}};
    for (const std::string remote :
         {"/home", "/home/me", "/home/me/src/main.c", "/home/caf\xC3\xA9/x", "/QSYS/MYLIB/QRPGLESRC/PROG"}) {
        SCOPED_TRACE(remote);
        const auto drive_paths = layout::drive_paths_of(mounts, remote);
        // Without this an empty list would skip the inner loop and the round trip would pass
        // unchecked.
        ASSERT_FALSE(drive_paths.empty());
        for (const std::string& drive_path : drive_paths) {
            auto target = layout::resolve_drive_path(mounts, drive_path);
            // Two levels are tested: the outer one says that resolving succeeded, the inner one
            // that the path is not the bare drive root. Both must hold before the double
            // dereference below.
            ASSERT_TRUE(target.has_value() && target->has_value()) << drive_path;
            EXPECT_EQ((*target)->remote_path, remote) << drive_path;
        }
    }
}

// The path as given comes first, followed by the layout's spelling when that differs. With
// /QSYS/MYLIB mapped, /qsys/mylib/QRPGLESRC gives two entries and /QSYS/MYLIB/F gives one, without
// a duplicate. A path that is refused or shown by no mapping still comes back as its own single
// entry.
TEST(ResolveWindowsPath, ListsTheSpellingsOfOneRemoteObject) {
    const MountLayout mounts{{"/QSYS/MYLIB", "/lib", false}, {"/home", "/h", false}};
    const struct {
        const char* name;
        std::string remote;
        std::vector<std::string> spellings;
    } cases[] = {
        {"QSYS spelled as typed", "/qsys/mylib/QRPGLESRC", {"/qsys/mylib/QRPGLESRC", "/QSYS/MYLIB/QRPGLESRC"}},
        {"already the layout's spelling", "/QSYS/MYLIB/F", {"/QSYS/MYLIB/F"}},
        {"IFS path", "/home/x", {"/home/x"}},
        {"shown by no mapping", "/etc/x", {"/etc/x"}},
        {"refused path", "/a/./b", {"/a/./b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(voduzo::filesystem::resolve_windows_path(mounts, c.remote), c.spellings);
    }
}

// The length limit is inclusive: a slash plus 4095 bytes is 4096 and passes, one byte more fails.
// Doubled slashes and relative paths pass here, although the mount paths option refuses /a//b. A
// colon is refused after a leading drive letter, as in C:/x or c:, but /1:x is accepted.
TEST(ValidateRemotePath, AcceptsOnlySafeRemotePaths) {
    const std::string length = "remote path must contain between 1 and 4096 bytes";
    const std::string separator = "remote path contains an invalid separator, drive or traversal component";
    const struct {
        std::string path;
        std::string error;  // empty: accepted
    } cases[] = {
        {"//a//b", ""},
        {"a/b", ""},
        {"/" + std::string(4095, 'x'), ""},
        {"", length},
        {"/" + std::string(4096, 'x'), length},
        {"C:/x", separator},
        {"c:", separator},
        {"/a/./b", separator},
        {"/a/../b", separator},
        {"..", separator},
        {"a\\b", separator},
        {"/a\tb", separator},
        {"/a\x7F", separator},
        {"/a\xC2\x9F", separator},
        {"/a\xFF", separator},
        {"/1:x", ""},
    };
    for (const auto& c : cases) {
        // Cut to 40 bytes so that the 4 KiB paths do not flood a failure message.
        SCOPED_TRACE(c.path.substr(0, 40));
        auto checked = voduzo::filesystem::paths::validate_remote_path(c.path);
        EXPECT_EQ(checked ? std::string() : checked.error()->display(), c.error);
    }
}

}  // namespace

namespace {

// A mapping is protected when the path is a mount root or an ancestor of one, so /home is
// protected without being a root. Files below a root are not protected. Read-only follows the
// mapping that shows the path and does not spread upwards: /home/dev stays writable although
// /home/dev/src inside it is read-only.
TEST(LayoutProtection, TellsMountRootsProtectedMappingsAndReadOnlyPaths) {
    // The read-only mapping lies inside the writable one, so /home/dev/src/a.c is covered by both
    // and must still count as read-only.
    const MountLayout nested{{"/home/dev", "/dev", false}, {"/home/dev/src", "/src", true}};
    const MountLayout qsys{{"/QSYS.LIB/MYLIB.LIB", "/lib", false}};
    const MountLayout whole{{"/home/me", "/", true}};
    const MountLayout none{};
    const struct {
        const char* name;
        const MountLayout& mounts;
        // Both "" and "/" count as an ancestor of the mount roots, and so as protected, but
        // without mappings "/" is not. A path with ".." gets false from all three predicates, even
        // where the mapping is read-only.
        std::string remote;
        bool mount_root;
        bool protected_mapping;
        bool read_only;
    } cases[] = {
        {"root of the inner mapping", nested, "/home/dev/src", true, true, true},
        {"root of the outer mapping", nested, "/home/dev", true, true, false},
        {"ancestor of both roots", nested, "/home", false, true, false},
        {"name that only starts alike", nested, "/home/de", false, false, false},
        {"file in the read-only mapping", nested, "/home/dev/src/a.c", false, false, true},
        {"file in the writable mapping", nested, "/home/dev/b.c", false, false, false},
        {"outside every mapping", nested, "/etc", false, false, false},
        {"the single slash", nested, "/", false, true, false},
        {"the drive root's empty path", nested, "", false, true, false},
        {"QSYS root ignoring case", qsys, "/qsys.lib/mylib.lib", true, true, false},
        {"QSYS ancestor", qsys, "qsys.lib", false, true, false},
        {"whole-drive root", whole, "/home/me", true, true, true},
        {"whole-drive file", whole, "/home/me/x", false, false, true},
        {"refused path", whole, "/home/me/../x", false, false, false},
        {"no mappings", none, "/", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout::is_mount_root(c.mounts, c.remote), c.mount_root);
        EXPECT_EQ(layout::is_protected_mapping(c.mounts, c.remote), c.protected_mapping);
        EXPECT_EQ(layout::is_read_only_path(c.mounts, c.remote), c.read_only);
    }
}

}  // namespace
