// The adapter's pure parts: the status -> errno table, open flags, the node
// table, the caller's process and the attribute conversions.

#include "platform/src/fuse/attributes.hpp"
#include "platform/src/fuse/caller.hpp"
#include "platform/src/fuse/errno_map.hpp"
#include "platform/src/fuse/mount.hpp"
#include "platform/src/fuse/node_table.hpp"
#include "platform/src/fuse/open_flags.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace platform::fuse;
namespace volume = platform::volume;

TEST(ErrnoTable, EachStatusHasTheErrnoAUserExpects) {
    const struct {
        volume::NtStatus status;
        int error;
    } cases[] = {
        {volume::STATUS_SUCCESS, 0},
        {volume::STATUS_PENDING, 0},
        {volume::STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {volume::STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
        {volume::STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {volume::STATUS_OBJECT_NAME_INVALID, EINVAL},
        {volume::STATUS_INVALID_PARAMETER, EINVAL},
        {volume::STATUS_ACCESS_DENIED, EACCES},
        {volume::STATUS_LOGON_FAILURE, EACCES},
        {volume::STATUS_SHARING_VIOLATION, EBUSY},
        {volume::STATUS_MEDIA_WRITE_PROTECTED, EROFS},
        {volume::STATUS_FILE_IS_A_DIRECTORY, EISDIR},
        {volume::STATUS_NOT_A_DIRECTORY, ENOTDIR},
        {volume::STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        {volume::STATUS_DISK_FULL, ENOSPC},
        {volume::STATUS_ILLEGAL_CHARACTER, EILSEQ},
        {volume::STATUS_FILE_TOO_LARGE, EFBIG},
        {volume::STATUS_NAME_TOO_LONG, ENAMETOOLONG},
        {volume::STATUS_PRIVILEGE_NOT_HELD, EPERM},
        {volume::STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
        {volume::STATUS_INVALID_DEVICE_REQUEST, EOPNOTSUPP},
        {volume::STATUS_NOT_SUPPORTED, EOPNOTSUPP},
        {volume::STATUS_NOT_SAME_DEVICE, EXDEV},
        {volume::STATUS_BUFFER_OVERFLOW, ERANGE},
        {volume::STATUS_CANCELLED, ECANCELED},
        {volume::STATUS_VOLUME_DISMOUNTED, ENOTCONN},
        {volume::STATUS_UNEXPECTED_NETWORK_ERROR, EIO},
        {volume::STATUS_NONCONTINUABLE_EXCEPTION, EIO},
        {volume::STATUS_DATA_ERROR, EIO},
        {volume::STATUS_UNSUCCESSFUL, EIO},
        {0xC0DE0001u, EIO},  // unknown to the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(volume::status_name(c.status));
        EXPECT_EQ(errno_for_status(c.status), c.error);
    }
}

TEST(OpenFlags, AccessFollowsTheAccessModeAndWritesDecideTruncateAndAppend) {
    const struct {
        const char* name;
        int flags;
        bool reads;
        bool writes;
        bool truncate;
        bool append;
    } cases[] = {
        {"read only", O_RDONLY, true, false, false, false},
        {"read only ignores O_TRUNC", O_RDONLY | O_TRUNC, true, false, false, false},
        {"write only", O_WRONLY, false, true, false, false},
        {"write with O_TRUNC", O_WRONLY | O_TRUNC | O_CREAT, false, true, true, false},
        {"read write append", O_RDWR | O_APPEND, true, true, false, true},
        {"read write truncate", O_RDWR | O_TRUNC, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto intent = intent_for_open_flags(c.flags);
        EXPECT_EQ((intent.granted_access & volume::kFileReadData) != 0, c.reads);
        EXPECT_EQ((intent.granted_access & volume::kFileWriteData) != 0, c.writes);
        EXPECT_NE(intent.granted_access & volume::kFileReadAttributes, 0u);
        EXPECT_EQ(intent.truncate, c.truncate);
        EXPECT_EQ(intent.append, c.append);
    }
}

TEST(NodeTable, LookupCountsKeepANodeUntilTheKernelForgetsThemAll) {
    NodeTable nodes;
    const NodeId a = nodes.remember("\\a");
    EXPECT_NE(a, kRootNode);
    EXPECT_EQ(nodes.remember("\\a"), a);
    nodes.forget(a, 1);
    EXPECT_EQ(nodes.path_of(a), "\\a");
    nodes.forget(a, 1);
    EXPECT_EQ(nodes.path_of(a), std::nullopt);
    EXPECT_EQ(nodes.node_of("\\a"), std::nullopt);
    // A new node for the same path: ids are never reused.
    EXPECT_NE(nodes.remember("\\a"), a);
    // The root stays whatever the kernel says.
    nodes.forget(kRootNode, 100);
    EXPECT_EQ(nodes.path_of(kRootNode), "\\");
    // Forgetting more than was given, or an unknown node, is harmless.
    const NodeId b = nodes.remember("\\b");
    nodes.forget(b, 5);
    nodes.forget(9999, 1);
    EXPECT_EQ(nodes.size(), 2u);
}

TEST(NodeTable, RenameMovesTheEntryAndWhatIsBelowItButNotItsNeighbours) {
    NodeTable nodes;
    const NodeId folder = nodes.remember("\\src");
    const NodeId child = nodes.remember("\\src\\a.c");
    const NodeId deep = nodes.remember("\\src\\sub\\b.c");
    const NodeId neighbour = nodes.remember("\\src2\\c.c");
    const NodeId replaced = nodes.remember("\\lib");
    nodes.rename("\\src", "\\lib");
    EXPECT_EQ(nodes.path_of(folder), "\\lib");
    EXPECT_EQ(nodes.path_of(child), "\\lib\\a.c");
    EXPECT_EQ(nodes.path_of(deep), "\\lib\\sub\\b.c");
    EXPECT_EQ(nodes.path_of(neighbour), "\\src2\\c.c");
    EXPECT_EQ(nodes.node_of("\\lib\\a.c"), child);
    EXPECT_EQ(nodes.node_of("\\src\\a.c"), std::nullopt);
    // The entry that was replaced keeps its node for open handles, without a path.
    EXPECT_EQ(nodes.path_of(replaced), std::nullopt);
    EXPECT_EQ(nodes.node_of("\\lib"), folder);
    // It remembers the name it lost to the rename; nodes that moved or
    // were removed have none.
    EXPECT_EQ(nodes.replaced_path(replaced), "\\lib");
    EXPECT_EQ(nodes.replaced_path(folder), std::nullopt);
    EXPECT_EQ(nodes.replaced_path(neighbour), std::nullopt);
    nodes.remove("\\src2\\c.c");
    EXPECT_EQ(nodes.replaced_path(neighbour), std::nullopt);
}

// A listing notes the count of changes made here before it asks; a node
// changed after that (a write, the flush that gave the host its writes)
// must not take the listing's attributes, one changed before it may.
TEST(NodeTable, AListingTakenBeforeAChangeHereDoesNotSpeakForTheChangedNode) {
    NodeTable nodes;
    const NodeId written = nodes.remember("\\listed\\w.txt");
    const NodeId other = nodes.remember("\\listed\\o.txt");
    const auto listed = nodes.changes_now();  // a lister asks for the folder
    nodes.changed_here(written);              // a writer writes meanwhile
    EXPECT_TRUE(nodes.changed_since(written, listed));
    EXPECT_FALSE(nodes.changed_since(other, listed));
    const auto listed_again = nodes.changes_now();  // a listing after the write
    EXPECT_FALSE(nodes.changed_since(written, listed_again));
    nodes.changed_here(written);  // its close hands the host the writes
    EXPECT_TRUE(nodes.changed_since(written, listed_again));
    // A node the kernel no longer holds has nothing to keep; its change
    // still counts for the others' marks.
    const auto before_unknown = nodes.changes_now();
    nodes.changed_here(9999);
    EXPECT_FALSE(nodes.changed_since(9999, 0));
    EXPECT_GT(nodes.changes_now(), before_unknown);

    // Writers and listers on threads: every change lands after every mark
    // taken before it began.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const NodeId node = nodes.remember("\\listed\\t" + std::to_string(t));
            for (int i = 0; i < 500; ++i) {
                const auto mark = nodes.changes_now();
                if (nodes.changed_since(node, mark)) wrong = true;
                nodes.changed_here(node);
                if (!nodes.changed_since(node, mark)) wrong = true;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(nodes.changes_now(), before_unknown + 1 + 4 * 500);
}

TEST(NodeTable, RemovedEntriesLoseTheirPathsWithEverythingBelow) {
    NodeTable nodes;
    const NodeId folder = nodes.remember("\\d");
    const NodeId child = nodes.remember("\\d\\x");
    const NodeId sibling = nodes.remember("\\dx");
    nodes.set_uncached(child, true);
    EXPECT_TRUE(nodes.uncached(child));
    nodes.remove("\\d");
    EXPECT_EQ(nodes.path_of(folder), std::nullopt);
    EXPECT_EQ(nodes.path_of(child), std::nullopt);
    EXPECT_EQ(nodes.path_of(sibling), "\\dx");
    // Without its path the node is still the kernel's until it is forgotten
    // (what is kept about a removed entry lives that long).
    EXPECT_TRUE(nodes.known(folder));
    // A new entry at the old path is a new node; the old one goes when forgotten.
    const NodeId again = nodes.remember("\\d");
    EXPECT_NE(again, folder);
    nodes.forget(folder, 1);
    EXPECT_FALSE(nodes.known(folder));
    EXPECT_EQ(nodes.node_of("\\d"), again);
}

TEST(CallerProcess, TheThreadGroupLineNamesTheProcess) {
    const struct {
        const char* status;
        std::optional<std::uint32_t> process;
    } cases[] = {
        {"Name:\tcat\nUmask:\t0022\nState:\tR (running)\nTgid:\t4242\nNgid:\t0\nPid:\t4243\n", 4242},
        {"Tgid: 7", 7},
        {"Name:\tx\nPid:\t5\n", std::nullopt},
        {"Tgid:\t\n", std::nullopt},
        {"Tgid:\tabc\n", std::nullopt},
        {"Tgid:\t0\n", std::nullopt},
        {"Tgid:\t99999999999\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(parse_thread_group(c.status), c.process);
    }
}

TEST(CallerProcess, AnotherThreadMapsToThisProcess) {
    std::uint32_t seen = 0;
    std::thread([&] { seen = process_of_thread(static_cast<std::uint32_t>(::gettid())); }).join();
    EXPECT_EQ(seen, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(process_of_thread(0), 0u);
    EXPECT_EQ(process_of_thread(1, "/nonexistent-proc"), 0u);
}

TEST(CallerProcess, TheStartTimeIsTheTwentySecondFieldAfterTheCommandName) {
    // Fields 3 to 21, then the start time, then more.
    const std::string before = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
    const struct {
        std::string stat;
        std::optional<std::uint64_t> started;
    } cases[] = {
        {"42 (cat)" + before + "987654 4096 0 0", 987654},
        // A command name with spaces and parentheses of its own.
        {"42 (a) b (c)" + before + "55 1", 55},
        {"42 (x)" + before + "18446744073709551615 0", 18446744073709551615ull},
        {"42 (x)" + before, std::nullopt},
        {"42 (x)" + before + "12x 0", std::nullopt},
        {"42 (x)" + before + "-1 0", std::nullopt},
        {"42 x S 1 2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(parse_start_time(c.stat), c.started);
    }
    const auto mine = process_start_time(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(mine);
    EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(::getpid())), mine);
    EXPECT_EQ(process_start_time(0), std::nullopt);
    EXPECT_EQ(process_start_time(1, "/nonexistent-proc"), std::nullopt);
}

// A /proc of its own: which threads there are, their processes and the
// processes' start times.
class FakeProc {
public:
    FakeProc() : root_(std::filesystem::temp_directory_path() / ("fake-proc-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~FakeProc() { std::filesystem::remove_all(root_); }
    std::string root() const { return root_.string(); }
    // Process `id` (its main thread) started at `started`.
    void start(std::uint32_t id, std::uint64_t started) {
        thread(id, id);
        std::ofstream(root_ / std::to_string(id) / "stat")
            << id << " (sh) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " << started << " 4096 0\n";
    }
    void thread(std::uint32_t id, std::uint32_t process) {
        std::filesystem::create_directories(root_ / std::to_string(id));
        std::ofstream(root_ / std::to_string(id) / "status") << "Name:\tsh\nTgid:\t" << process << "\nPid:\t" << id << "\n";
    }
    void end(std::uint32_t id) { std::filesystem::remove_all(root_ / std::to_string(id)); }

private:
    std::filesystem::path root_;
};

TEST(CallerProcess, AProcessThatTookAnEndedProcesssIdIsAnotherCaller) {
    FakeProc proc;
    ProcessIdentities processes(proc.root());
    proc.start(300, 10);
    proc.thread(301, 300);
    EXPECT_EQ(processes.of_thread(300), 300u);
    EXPECT_EQ(processes.of_thread(301), 300u) << "a thread is its process";
    EXPECT_EQ(processes.of_thread(300), 300u);
    // Process 300 ended and a later one was given its id: whatever the
    // first one read or wrote is none of the later one's.
    proc.end(300);
    EXPECT_EQ(processes.of_thread(300), 0u) << "an ended process is no caller";
    proc.start(300, 20);
    const auto later = processes.of_thread(300);
    EXPECT_GE(later, ProcessIdentities::kIssuedFrom);
    EXPECT_EQ(processes.of_thread(300), later);
    proc.start(300, 30);
    const auto third = processes.of_thread(300);
    EXPECT_GE(third, ProcessIdentities::kIssuedFrom);
    EXPECT_NE(third, later);
    // Another id's first process is known by its id.
    proc.start(77, 10);
    EXPECT_EQ(processes.of_thread(77), 77u);
    EXPECT_EQ(processes.of_thread(0), 0u);
    EXPECT_EQ(processes.of_thread(5), 0u) << "no such thread";
}

TEST(CallerProcess, AtTheBoundEndedProcessesAreForgottenFirstAndNoIdentityComesBack) {
    FakeProc proc;
    ProcessIdentities processes(proc.root(), 2);
    proc.start(10, 1);
    proc.start(11, 1);
    EXPECT_EQ(processes.of_thread(10), 10u);
    EXPECT_EQ(processes.of_thread(11), 11u);
    // One more with 11 ended: 11 is forgotten, 10 stays itself.
    proc.end(11);
    proc.start(12, 1);
    EXPECT_EQ(processes.of_thread(12), 12u);
    EXPECT_EQ(processes.of_thread(10), 10u);
    // A later process with 11's id comes while none of those known has
    // ended: all are forgotten. It is not 11 though 11 was forgotten, and 10
    // is told apart from every earlier identity at its next request.
    proc.start(11, 2);
    const auto later = processes.of_thread(11);
    EXPECT_GE(later, ProcessIdentities::kIssuedFrom);
    const auto ten = processes.of_thread(10);
    EXPECT_NE(ten, 10u);
    EXPECT_NE(ten, later);
    EXPECT_EQ(processes.of_thread(10), ten);
}

TEST(Attributes, OwnerModesAndTimes) {
    const Owner owner{.uid = 1234, .gid = 99};
    volume::FileInfo file{.file_attributes = volume::kFileAttributeNormal,
                          .file_size = 1000,
                          .last_write_time = 116'444'736'000'000'000ull + 15'000'000ull,
                          .index_number = 77};
    const struct stat f = attributes_of(file, 5, owner);
    EXPECT_EQ(f.st_mode, S_IFREG | 0600);
    EXPECT_EQ(f.st_uid, 1234u);
    EXPECT_EQ(f.st_gid, 99u);
    EXPECT_EQ(f.st_size, 1000);
    EXPECT_EQ(f.st_blocks, 2);
    EXPECT_EQ(f.st_ino, 77u);
    EXPECT_EQ(f.st_mtim.tv_sec, 1);
    EXPECT_EQ(f.st_mtim.tv_nsec, 500'000'000);

    volume::FileInfo folder{.file_attributes = volume::kFileAttributeDirectory};
    const struct stat d = attributes_of(folder, 5, owner);
    EXPECT_EQ(d.st_mode, S_IFDIR | 0700);
    EXPECT_EQ(d.st_ino, 5u);
    EXPECT_EQ(d.st_mtim.tv_sec, 0);
}

TEST(Attributes, TheOwnersWriteBitIsTheReadOnlyAttributeAndOtherBitsAreRefusedOrLeft) {
    const volume::FileInfo file{.file_attributes = volume::kFileAttributeNormal};
    const volume::FileInfo read_only{.file_attributes = volume::kFileAttributeNormal | volume::kFileAttributeReadOnly};
    const volume::FileInfo folder{.file_attributes = volume::kFileAttributeDirectory};
    EXPECT_EQ(attributes_of(read_only, 5, Owner{}).st_mode, S_IFREG | 0400);
    constexpr std::uint32_t kKeep = 0;
    const struct {
        const char* name;
        const volume::FileInfo& info;
        mode_t mode;
        volume::Outcome<std::uint32_t> wanted;
    } cases[] = {
        {"chmod a-w", file, 0444, volume::kFileAttributeReadOnly},
        {"chmod u+w of a read-only file", read_only, 0644, volume::kFileAttributeNormal},
        {"mode as shown", file, 0600, kKeep},
        {"group and other bits taken, not kept", file, 0644, kKeep},
        {"read-only stays read-only", read_only, 0444, kKeep},
        {"execute bit of a file", file, 0700, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
        {"execute bit for others", file, 0601, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
        {"owner's read removed", file, 0200, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
        {"set-user-id", file, 04600, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
        {"sticky folder", folder, 01700, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
        {"folder 0755", folder, 0755, kKeep},
        {"folder without the owner's write", folder, 0555, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
        {"folder without the owner's search", folder, 0600, std::unexpected(volume::STATUS_PRIVILEGE_NOT_HELD)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attributes_for_mode(c.info, c.mode), c.wanted);
    }
}

TEST(Attributes, TimesRoundTripBetweenUnixAndVolumeUnits) {
    const struct {
        timespec unix_time;
        std::uint64_t file_time;
    } cases[] = {
        {{0, 0}, 116'444'736'000'000'000ull},
        {{1'700'000'000, 123'456'700}, 116'444'736'000'000'000ull + 17'000'000'001'234'567ull},
        {{1, 100}, 116'444'736'010'000'001ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_time_of(c.unix_time), c.file_time);
        const timespec back = unix_time_of(c.file_time);
        EXPECT_EQ(back.tv_sec, c.unix_time.tv_sec);
        EXPECT_EQ(back.tv_nsec, c.unix_time.tv_nsec);
    }
    // Before 1601 saturates to the earliest time that is still a time.
    EXPECT_EQ(file_time_of(timespec{.tv_sec = -20'000'000'000, .tv_nsec = 0}), 1u);
}

TEST(DriverCheck, NamesWhatIsMissing) {
    const auto folder = std::filesystem::temp_directory_path() / ("fuse-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto device = folder / "fuse";
    std::ofstream(device).put('x');
    const auto helper = folder / "fusermount3";
    std::ofstream(helper).put('x');
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);

    const struct {
        const char* name;
        DriverLocations locations;
        const char* message;  // empty: available
    } cases[] = {
        {"no device", {.device = folder / "missing", .search_path = folder.string()}, "does not exist"},
        {"no helper", {.device = device, .search_path = (folder / "empty").string()}, "fusermount3 was not found"},
        {"both there", {.device = device, .search_path = "/nonexistent:" + folder.string()}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_driver(c.locations);
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error()->display();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error()->display().find(c.message), std::string::npos) << checked.error()->display();
            EXPECT_TRUE(checked.error()->display().starts_with("FUSE is not available: "));
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
