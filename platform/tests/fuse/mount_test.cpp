// The adapter on a real FUSE mount of an in-memory volume: plain POSIX calls
// on the mount point and what the volume saw. Skips where FUSE cannot mount.

#include "memory_volume.hpp"

#include "platform/src/fuse/adapter.hpp"
#include "platform/src/fuse/errno_map.hpp"
#include "platform/src/fuse/mount.hpp"
#include "platform/src/fuse/session_loop.hpp"

#include "base/async/clock.hpp"
#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace platform::fuse;
using platform::fuse::testing::MemoryVolume;
namespace volume = platform::volume;

// Only guards against a test hanging on an event that never comes.
constexpr auto kEventLimit = std::chrono::seconds(20);

class MountedDrive : public ::testing::Test {
protected:
    void SetUp() override { mount_with(std::chrono::milliseconds(0)); }

    void mount_with(std::chrono::milliseconds ttl) {
        char pattern[] = "/tmp/fuse-drive-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        root_ = folder_ / "mnt";
        std::filesystem::create_directory(root_);
        if (auto available = check_driver(); !available) {
            GTEST_SKIP() << "FUSE cannot mount here: " << available.error()->display();
        }
        auto mounted = start_mount(
            volume_,
            MountOptions{
                .mount_point = root_, .ttl = ttl, .notification_interval = std::chrono::seconds(1), .clock = &clock_});
        if (!mounted) GTEST_SKIP() << "FUSE cannot mount here: " << mounted.error()->display();
        mount_ = std::move(*mounted);
    }

    void TearDown() override {
        if (mount_) {
            // Never leave a stuck mount behind, whatever the test did.
            const std::string command = "fusermount3 -uz '" + root_.string() + "' 2>/dev/null";
            [[maybe_unused]] const int ignored = std::system(command.c_str());
            mount_.reset();
        }
        std::error_code error;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
    }

    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    static std::string read_all(const std::string& path) {
        return base::testing::read_file(path);
    }

    static std::vector<std::string> names_in(const std::string& path) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return names;
        while (auto* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
        ::closedir(dir);
        return names;
    }

    // errno of a call that is expected to fail (0 when it succeeded).
    template <class F>
    static int failure_of(F&& call) {
        errno = 0;
        return call() == -1 ? errno : 0;
    }

    MemoryVolume volume_;
    base::async::ManualClock clock_;
    std::filesystem::path folder_;
    std::filesystem::path root_;
    std::unique_ptr<Mount> mount_;
};

TEST_F(MountedDrive, ListingAndAttributesShowTheVolumeToTheMountingUser) {
    volume_.put_folder("\\src");
    volume_.put_file("\\src\\b.c", "int b;");
    volume_.put_file("\\src\\a.c", "int a;\n");
    volume_.put_folder("\\src\\inc");

    auto names = names_in(at("src"));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.c", "b.c", "inc"}));

    struct stat file {};
    ASSERT_EQ(::stat(at("src/a.c").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode, S_IFREG | 0600u);
    EXPECT_EQ(file.st_size, 7);
    EXPECT_EQ(file.st_uid, ::getuid());
    EXPECT_EQ(file.st_gid, ::getgid());
    struct stat folder {};
    ASSERT_EQ(::stat(at("src/inc").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(read_all(at("src/a.c")), "int a;\n");

    struct statvfs space {};
    ASSERT_EQ(::statvfs(root_.c_str(), &space), 0);
    EXPECT_EQ(space.f_blocks * space.f_frsize, 8ull << 30);
    EXPECT_EQ(space.f_bavail * space.f_frsize, 3ull << 30);
}

TEST_F(MountedDrive, LongListingsComeWholeAndInOrderAcrossBatchesAndBuffers) {
    volume_.put_folder("\\big");
    std::vector<std::string> expected;
    for (int i = 0; i < 1500; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "member-with-a-longish-name-%05d.txt", i);
        volume_.put_file(std::string("\\big\\") + name, "x");
        expected.emplace_back(name);
    }
    auto names = names_in(at("big"));
    std::erase_if(names, [](const std::string& n) { return n == "." || n == ".."; });
    EXPECT_EQ(names, expected);
    // Read twice through one open directory: the second pass starts afresh.
    DIR* dir = ::opendir(at("big").c_str());
    ASSERT_NE(dir, nullptr);
    std::size_t first = 0, second = 0;
    while (::readdir(dir)) ++first;
    volume_.put_file("\\big\\zz-added", "");
    ::rewinddir(dir);
    while (::readdir(dir)) ++second;
    ::closedir(dir);
    EXPECT_EQ(first, expected.size() + 2);
    EXPECT_EQ(second, expected.size() + 3);
}

TEST_F(MountedDrive, WritesCreatesAndTruncationReachTheVolume) {
    volume_.put_folder("\\w");
    {
        std::ofstream out(at("w/new.txt"), std::ios::binary);
        out << "first line\n";
    }
    EXPECT_EQ(volume_.content("\\w\\new.txt"), "first line\n");
    {
        std::ofstream out(at("w/new.txt"), std::ios::binary | std::ios::app);
        out << "second\n";
    }
    EXPECT_EQ(volume_.content("\\w\\new.txt"), "first line\nsecond\n");

    const int before = static_cast<int>(volume_.count("overwrite"));
    {
        std::ofstream out(at("w/new.txt"), std::ios::binary | std::ios::trunc);
        out << "replaced";
    }
    EXPECT_EQ(volume_.content("\\w\\new.txt"), "replaced");
    EXPECT_EQ(static_cast<int>(volume_.count("overwrite")), before + 1) << "O_TRUNC goes through overwrite";

    // Writing at an offset and truncating by path.
    int fd = ::open(at("w/new.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XY", 2, 2), 2);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(volume_.content("\\w\\new.txt"), "reXYaced");
    ASSERT_EQ(::truncate(at("w/new.txt").c_str(), 3), 0);
    EXPECT_EQ(volume_.content("\\w\\new.txt"), "reX");

    // O_EXCL on an existing name; a create where the parent is missing.
    EXPECT_EQ(failure_of([&] { return ::open(at("w/new.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600); }), EEXIST);
    EXPECT_EQ(failure_of([&] { return ::open(at("nowhere/x").c_str(), O_CREAT | O_WRONLY, 0600); }), ENOENT);

    // chmod: the owner's write bit is the read-only attribute, both ways;
    // an execute bit cannot be kept and is refused; chown to someone else is
    // refused.
    auto mode_of = [&] {
        struct stat after {};
        EXPECT_EQ(::stat(at("w/new.txt").c_str(), &after), 0);
        return after.st_mode;
    };
    EXPECT_EQ(::chmod(at("w/new.txt").c_str(), 0444), 0);
    EXPECT_EQ(mode_of(), S_IFREG | 0400u);
    EXPECT_EQ(::chmod(at("w/new.txt").c_str(), 0644), 0);
    EXPECT_EQ(mode_of(), S_IFREG | 0600u);
    EXPECT_EQ(failure_of([&] { return ::chmod(at("w/new.txt").c_str(), 0755); }), EPERM);
    EXPECT_EQ(mode_of(), S_IFREG | 0600u);
    EXPECT_EQ(failure_of([&] { return ::chown(at("w/new.txt").c_str(), ::getuid() + 1, -1); }), EPERM);
    EXPECT_EQ(volume_.open_contexts(), 0) << "every open is closed again";
}

// A handle opened only to write passes its writes straight to the drive,
// past the kernel's page cache; a reader that holds the file open with its
// pages read before must still see what was written, and its new size.
TEST_F(MountedDrive, WritesThroughAWriteOnlyHandleShowToAReaderThatKeptItsPages) {
    volume_.put_file("\\seen.txt", std::string(8192, 'a'));
    const int reader = ::open(at("seen.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char page[8192];
    ASSERT_EQ(::pread(reader, page, sizeof page, 0), 8192);
    const struct {
        const char* name;
        off_t at;
        std::string bytes;
    } cases[] = {
        {"inside a page the reader holds", 4096, "XYZ"},
        {"past the end", 8192, "tail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int writer = ::open(at("seen.txt").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::pwrite(writer, c.bytes.data(), c.bytes.size(), c.at), static_cast<ssize_t>(c.bytes.size()));
        std::string seen(c.bytes.size(), '\0');
        EXPECT_EQ(::pread(reader, seen.data(), seen.size(), c.at), static_cast<ssize_t>(seen.size()));
        EXPECT_EQ(seen, c.bytes);
        EXPECT_EQ(::close(writer), 0);
    }
    struct stat figures {};
    ASSERT_EQ(::fstat(reader, &figures), 0);
    EXPECT_EQ(figures.st_size, 8196);
    ::close(reader);
    EXPECT_EQ(volume_.content("\\seen.txt"), std::string(4096, 'a') + "XYZ" + std::string(4093, 'a') + "tail");
}

// Two handles writing one file at different offsets, their writes held by
// the volume (each handle knows the size its own writes made): a stat shows
// the file as large as the handle that wrote further knows it, and once that
// handle is closed, as large as the volume's store then holds it, never as
// small as the other handle knows it.
TEST_F(MountedDrive, AStatOfAFileTwoHandlesWroteShowsTheLargestSizeTheirWritesMade) {
    constexpr off_t kFar = 1 << 20;
    const struct {
        const char* name;
        bool far_closed;  // before the stat
    } cases[] = {
        {"both open", false},
        {"the one that wrote further closed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("two-") + (c.far_closed ? "closed" : "open") + ".bin";
        volume_.put_file("\\" + name, "");
        volume_.hold_writes("\\" + name);
        const int near = ::open(at(name).c_str(), O_WRONLY);
        const int far = ::open(at(name).c_str(), O_WRONLY);
        ASSERT_GE(near, 0);
        ASSERT_GE(far, 0);
        ASSERT_EQ(::pwrite(near, "near", 4, 0), 4);
        ASSERT_EQ(::pwrite(far, "far", 3, kFar), 3);
        if (c.far_closed) {
            ASSERT_EQ(::close(far), 0);
            // The kernel releases a closed handle after close(2) returns.
            const auto limit = std::chrono::steady_clock::now() + kEventLimit;
            while (volume_.open_contexts() > 1 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(volume_.open_contexts(), 1);
        }
        struct stat seen {};
        ASSERT_EQ(::stat(at(name).c_str(), &seen), 0);
        EXPECT_EQ(seen.st_size, kFar + 3);
        EXPECT_EQ(::close(near), 0);
        if (!c.far_closed) {
            EXPECT_EQ(::close(far), 0);
        }
        EXPECT_EQ(volume_.content("\\" + name).value_or("").size(), static_cast<std::size_t>(kFar + 3));
    }
}

// A write-only handle's writes reach the volume in requests as large as one
// write(2), up to the 1 MiB the session takes, whichever way the volume
// answers them: within the call, later from another thread (the adapter's
// copy outlives the kernel's buffer), or at once from the kernel's own buffer.
// A write refused at once reaches the writer with its errno.
TEST_F(MountedDrive, WritesComeInRequestsOfUpToOneMebibyteAndKeepTheirBytesHoweverAnswered) {
    constexpr std::size_t kRequest = 1u << 20;
    const std::size_t size = 3 * kRequest + 5;
    // Page-aligned, so that each 1 MiB write(2) spans exactly the pages one
    // request may carry.
    std::unique_ptr<char, decltype(&std::free)> data(static_cast<char*>(std::aligned_alloc(4096, 4 * kRequest)),
                                                     &std::free);
    ASSERT_TRUE(data);
    for (std::size_t i = 0; i < size; ++i) data.get()[i] = static_cast<char>('a' + (i * 31 + i / 4096) % 26);
    const struct {
        const char* name;
        MemoryVolume::WriteStyle style;
    } cases[] = {
        {"answered within write", MemoryVolume::WriteStyle::Inline},
        {"answered later from another thread", MemoryVolume::WriteStyle::OtherThread},
        {"answered at once", MemoryVolume::WriteStyle::AtOnce},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        volume_.set_write_style(c.style);
        const std::string name = "big-" + std::to_string(round++);
        volume_.put_file("\\" + name, "");
        const std::size_t at_once_before = volume_.writes_at_once();
        const int fd = ::open(at(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (std::size_t done = 0; done < size;) {
            const std::size_t piece = std::min(kRequest, size - done);
            const ssize_t n = ::write(fd, data.get() + done, piece);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(::close(fd), 0);
        EXPECT_TRUE(volume_.content("\\" + name) == std::string_view(data.get(), size));
        EXPECT_EQ(volume_.largest_write(), kRequest);
        if (c.style == MemoryVolume::WriteStyle::AtOnce) EXPECT_GE(volume_.writes_at_once(), at_once_before + 4);
        else EXPECT_EQ(volume_.writes_at_once(), at_once_before);
    }
    volume_.put_file("\\refused", "");
    volume_.set_write_style(MemoryVolume::WriteStyle::AtOnce);
    volume_.fail_writes(volume::STATUS_DISK_FULL);
    const int fd = ::open(at("refused").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(failure_of([&] { return static_cast<int>(::write(fd, data.get(), 4096)); }), ENOSPC);
    ::close(fd);
    volume_.fail_writes(volume::STATUS_SUCCESS);
    volume_.set_write_style(MemoryVolume::WriteStyle::Inline);
    EXPECT_EQ(volume_.content("\\refused"), "");
}

TEST_F(MountedDrive, RequestsWhoseHandlersWaitHoldUpNeitherOtherRequestsNorWrites) {
    // Three handlers waiting at once, each on a thread of the loop (in
    // folders of their own: the kernel looks up one name at a time per
    // folder).
    constexpr int kHeld = 3;
    for (int i = 0; i < kHeld; ++i) {
        const std::string folder = "\\held" + std::to_string(i);
        volume_.put_folder(folder);
        volume_.put_file(folder + "\\slow", "s");
        volume_.hold_opens(folder + "\\slow");
    }
    volume_.put_file("\\other", "o");
    volume_.put_file("\\written", "");
    const int writer = ::open(at("written").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::vector<std::future<int>> held;
    for (int i = 0; i < kHeld; ++i)
        held.push_back(std::async(std::launch::async, [this, i] {
            return ::open(at("held" + std::to_string(i) + "/slow").c_str(), O_RDONLY);
        }));
    const bool all_waiting = volume_.wait_held_opens(kHeld, kEventLimit);
    // Meanwhile a stat, a read and a write (run by the reader itself) get
    // their answers.
    auto others = std::async(std::launch::async, [&] {
        struct stat attributes {};
        const bool seen = ::stat(at("other").c_str(), &attributes) == 0 && attributes.st_size == 1;
        const bool read = read_all(at("other")) == "o";
        const bool wrote = ::write(writer, "abc", 3) == 3;
        return seen && read && wrote;
    });
    const bool answered = others.wait_for(kEventLimit) == std::future_status::ready;
    volume_.release_opens();
    EXPECT_TRUE(all_waiting);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(others.get());
    EXPECT_EQ(::close(writer), 0);
    EXPECT_EQ(volume_.content("\\written"), "abc");
    for (auto& open : held) {
        ASSERT_EQ(open.wait_for(kEventLimit), std::future_status::ready);
        const int fd = open.get();
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
}

// Threads of this process, as the system lists them.
// The drive's request threads in this process (the test's own threads and
// the libraries', which come and go, are not counted).
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == platform::fuse::kThreadName) ++n;
    }
    return n;
}

TEST_F(MountedDrive, TheThreadsABurstOfWaitingRequestsStartedEndOnceItIsOver) {
    // More handlers waiting at once than threads are kept idle: each holds a
    // thread of the loop.
    const unsigned kept = MountOptions{}.max_idle_threads;
    const unsigned held_count = 2 * kept + 4;
    volume_.put_file("\\after", "a");
    EXPECT_EQ(read_all(at("after")), "a");
    const std::size_t before = thread_count();
    for (unsigned i = 0; i < held_count; ++i) {
        const std::string folder = "\\burst" + std::to_string(i);
        volume_.put_folder(folder);
        volume_.put_file(folder + "\\slow", "s");
        volume_.hold_opens(folder + "\\slow");
    }
    std::vector<std::thread> openers;
    std::atomic<unsigned> opened{0};
    for (unsigned i = 0; i < held_count; ++i)
        openers.emplace_back([&, i] {
            const int fd = ::open(at("burst" + std::to_string(i) + "/slow").c_str(), O_RDONLY);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            }
        });
    ASSERT_TRUE(volume_.wait_held_opens(static_cast<int>(held_count), kEventLimit));
    const std::size_t during = thread_count();
    volume_.release_opens();
    for (auto& opener : openers) opener.join();
    EXPECT_EQ(opened.load(), held_count);
    // The loop's threads beyond those kept idle end; a bounded wait for them
    // to go. Left: those kept idle, the reader and the thread that runs the
    // loop, which always stays (it may be one more waiting once the others
    // are). During the burst each waiting open held one.
    const std::size_t most = kept + 2;
    EXPECT_GE(during, held_count);
    const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
    while (thread_count() > most && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(thread_count(), most) << "threads before the burst: " << before << ", during it: " << during;
    // The drive still answers, on the threads left and those it starts anew.
    volume_.put_file("\\later", "l");
    EXPECT_EQ(read_all(at("later")), "l");
    EXPECT_EQ(read_all(at("after")), "a");
}

TEST_F(MountedDrive, AMountPointInUseOrNotEmptyIsRefusedWithItsReason) {
    const auto empty = folder_ / "empty";
    const auto holding = folder_ / "holding";
    std::filesystem::create_directories(holding / "sub");
    std::ofstream(holding / "sub" / "f") << "x";
    std::filesystem::create_directory(empty);
    const struct {
        const char* name;
        std::filesystem::path point;
        std::string reason;  // empty: usable
    } cases[] = {
        {"an empty folder", empty, ""},
        {"a folder holding something", holding, " is not empty"},
        {"a live mount", root_, " is already a mount point"},
        {"a file", holding / "sub" / ".." / ".." / "holding" / "sub" / "f", " is not an existing directory"},
        {"missing", folder_ / "missing", " is not an existing directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_mount_point(c.point);
        if (c.reason.empty()) {
            EXPECT_TRUE(checked) << checked.error()->display();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_NE(checked.error()->display().find(c.reason), std::string::npos) << checked.error()->display();
        }
    }
}

// A child forked from a process with other threads may wait for ever on a
// lock another thread held at the fork (the allocator's, in sanitizer
// builds), so mounting and stopping must start fusermount3 without a fork:
// glibc runs fork handlers for fork() and never for posix_spawn.
std::atomic<bool> process_forked{false};

// The per-mount options (the sixth field) of the mount at `point` in
// /proc/self/mountinfo; empty when it is not listed.
std::string mount_options_of(const std::filesystem::path& point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, where, options;
        fields >> id >> parent >> device >> root >> where >> options;
        if (where == point.string()) return options;
    }
    return {};
}

TEST(MountStart, NeitherMountingNorStoppingForksTheProcess) {
    static const int registered = ::pthread_atfork([] { process_forked.store(true); }, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    if (auto available = check_driver(); !available)
        GTEST_SKIP() << "FUSE cannot mount here: " << available.error()->display();
    char pattern[] = "/tmp/fuse-nofork-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const auto point = folder / "mnt";
    std::filesystem::create_directory(point);
    MemoryVolume volume;
    volume.put_file("\\seen.txt", "here");
    // Threads of the test's own run while the mount is made and ended.
    std::atomic<bool> done{false};
    std::thread busy([&] {
        while (!done.load()) {
            auto block = std::make_unique<char[]>(4096);
            block[0] = 1;
        }
    });
    process_forked.store(false);
    auto mounted = start_mount(volume, MountOptions{.mount_point = point});
    std::string seen;
    bool was_mount = false;
    std::string options;
    if (mounted) {
        was_mount = !check_mount_point(point);
        options = mount_options_of(point);
        std::ifstream in(point / "seen.txt", std::ios::binary);
        seen.assign(std::istreambuf_iterator<char>(in), {});
        (*mounted)->stop();
    }
    const bool forked = process_forked.load();
    done.store(true);
    busy.join();
    if (!mounted) {
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "FUSE cannot mount here: " << mounted.error()->display();
    }
    EXPECT_FALSE(forked) << "the process forked to mount or to unmount";
    EXPECT_TRUE(was_mount);
    // Neither set-user-id programs nor device files from the host take effect.
    for (const char* option : {"nosuid", "nodev"})
        EXPECT_NE(("," + options + ",").find("," + std::string(option) + ","), std::string::npos) << options;
    EXPECT_EQ(seen, "here");
    EXPECT_EQ(volume.wait_stopped(kEventLimit), std::optional<bool>(true));
    auto after = check_mount_point(point);
    EXPECT_TRUE(after) << "the stop left the mount: " << after.error()->display();
    mounted->reset();
    std::error_code ignored;
    if (after) std::filesystem::remove_all(folder, ignored);
}

TEST(MountPoint, ADeadMountIsRefusedWithWhatToDo) {
    char pattern[] = "/tmp/fuse-dead-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path point = pattern;
    // A FUSE mount whose device is closed: every access answers ENOTCONN.
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    const std::string data = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
    if (device < 0 || ::mount("voduzo-dead", point.c_str(), "fuse", 0, data.c_str()) != 0) {
        const int code = errno;
        if (device >= 0) ::close(device);
        std::filesystem::remove(point);
        GTEST_SKIP() << "cannot make a FUSE mount here: " << std::strerror(code);
    }
    ::close(device);
    auto checked = check_mount_point(point);
    ::umount2(point.c_str(), MNT_DETACH);
    std::filesystem::remove(point);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error()->display().find("no longer answers"), std::string::npos) << checked.error()->display();
    EXPECT_NE(checked.error()->display().find("fusermount3 -u " + point.string()), std::string::npos);
}

TEST_F(MountedDrive, FolderChangesRenamesAndRemovals) {
    volume_.put_folder("\\p");
    volume_.put_folder("\\q");
    ASSERT_EQ(::mkdir(at("p/dir").c_str(), 0755), 0);
    ASSERT_TRUE(volume_.exists("\\p\\dir"));
    EXPECT_EQ(failure_of([&] { return ::mkdir(at("p/dir").c_str(), 0755); }), EEXIST);
    volume_.put_file("\\p\\dir\\f.txt", "data");

    EXPECT_EQ(failure_of([&] { return ::rmdir(at("p/dir").c_str()); }), ENOTEMPTY);
    EXPECT_EQ(failure_of([&] { return ::unlink(at("p/dir").c_str()); }), EISDIR);
    EXPECT_EQ(failure_of([&] { return ::rmdir(at("p/dir/f.txt").c_str()); }), ENOTDIR);

    // A folder renamed with what is in it; the kernel's names follow.
    struct stat seen {};
    ASSERT_EQ(::stat(at("p/dir/f.txt").c_str(), &seen), 0);
    ASSERT_EQ(::rename(at("p/dir").c_str(), at("p/moved").c_str()), 0);
    EXPECT_TRUE(volume_.exists("\\p\\moved\\f.txt"));
    EXPECT_EQ(read_all(at("p/moved/f.txt")), "data");
    EXPECT_EQ(failure_of([&] { return ::stat(at("p/dir/f.txt").c_str(), &seen); }), ENOENT);

    // Into another mount folder: the caller copies instead.
    EXPECT_EQ(failure_of([&] { return ::rename(at("p/moved/f.txt").c_str(), at("q/f.txt").c_str()); }), EXDEV);

    ASSERT_EQ(::unlink(at("p/moved/f.txt").c_str()), 0);
    EXPECT_FALSE(volume_.exists("\\p\\moved\\f.txt"));
    ASSERT_EQ(::rmdir(at("p/moved").c_str()), 0);
    EXPECT_FALSE(volume_.exists("\\p\\moved"));
    EXPECT_EQ(failure_of([&] { return ::unlink(at("p/missing").c_str()); }), ENOENT);
    EXPECT_EQ(volume_.open_contexts(), 0);

    // The file system deletes at the cleanup: a deletion that fails there is
    // the unlink's or rmdir's failure, and the entry is still seen.
    volume_.put_folder("\\p\\kept");
    volume_.put_file("\\p\\kept.txt", "data");
    volume_.fail_deletes("\\p\\kept", volume::STATUS_SHARING_VIOLATION);
    volume_.fail_deletes("\\p\\kept.txt", volume::STATUS_ACCESS_DENIED);
    EXPECT_EQ(failure_of([&] { return ::rmdir(at("p/kept").c_str()); }), EBUSY);
    EXPECT_EQ(failure_of([&] { return ::unlink(at("p/kept.txt").c_str()); }), EACCES);
    EXPECT_TRUE(volume_.exists("\\p\\kept"));
    EXPECT_TRUE(volume_.exists("\\p\\kept.txt"));
    EXPECT_EQ(volume_.open_contexts(), 0);
    EXPECT_EQ(::stat(at("p/kept.txt").c_str(), &seen), 0);
}

// The volume names an entry by its path. A file unlinked or renamed over
// while open keeps its content for its handles, as POSIX has it: under a
// hidden name in its folder, deleted with its last handle or when the mount
// ends; its own name is free at once. A temporary file opened and unlinked
// at once (tmpfile(3), stress-ng's file stressors) lost its writes before,
// and a handle of a file renamed over wrote into the file that took its name.
TEST_F(MountedDrive, AFileUnlinkedOrRenamedOverWhileOpenLastsUntilItsLastHandleGoes) {
    volume_.put_folder("\\u");
    const auto hidden_in = [&](const std::string& folder) {
        std::vector<std::string> hidden;
        for (const auto& name : names_in(at(folder)))
            if (name.starts_with(".voduzo-removed-")) hidden.push_back(name);
        return hidden;
    };
    volume_.put_file("\\u\\f", "first");
    const int writer = ::open(at("u/f").c_str(), O_RDWR);
    const int reader = ::open(at("u/f").c_str(), O_RDONLY);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::unlink(at("u/f").c_str()), 0) << std::strerror(errno);
    struct stat seen {};
    EXPECT_EQ(failure_of([&] { return ::stat(at("u/f").c_str(), &seen); }), ENOENT);
    EXPECT_FALSE(volume_.exists("\\u\\f"));
    const auto hidden = hidden_in("u");
    ASSERT_EQ(hidden.size(), 1u);
    // The name takes a new file; the handles keep the old one.
    std::ofstream(at("u/f")) << "new";
    ASSERT_EQ(::pwrite(writer, "second", 6, 0), 6) << std::strerror(errno);
    char bytes[16] = {};
    EXPECT_EQ(::pread(reader, bytes, sizeof bytes, 0), 6) << std::strerror(errno);
    EXPECT_EQ(std::string(bytes, 6), "second");
    ASSERT_EQ(::fstat(writer, &seen), 0);
    EXPECT_EQ(seen.st_size, 6);
    EXPECT_EQ(volume_.content("\\u\\" + hidden.front()), "second");
    EXPECT_EQ(volume_.content("\\u\\f"), "new");

    // One handle left: the file stays.
    ASSERT_EQ(::close(writer), 0);
    ASSERT_TRUE(volume_.wait_open_contexts(1, kEventLimit));
    EXPECT_EQ(hidden_in("u"), hidden);
    ASSERT_EQ(::close(reader), 0);
    EXPECT_TRUE(volume_.wait_gone("\\u\\" + hidden.front(), kEventLimit));
    EXPECT_EQ(hidden_in("u"), std::vector<std::string>{});
    EXPECT_EQ(volume_.content("\\u\\f"), "new");

    // A folder holding nothing else is removed (as rm -r does): such files
    // move up to its parent until their handles go.
    volume_.put_folder("\\u\\sub");
    volume_.put_file("\\u\\sub\\t", "kept");
    const int kept = ::open(at("u/sub/t").c_str(), O_RDONLY);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(::unlink(at("u/sub/t").c_str()), 0);
    ASSERT_EQ(::rmdir(at("u/sub").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(volume_.exists("\\u\\sub"));
    const auto moved = hidden_in("u");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(::pread(kept, bytes, sizeof bytes, 0), 4);
    EXPECT_EQ(std::string(bytes, 4), "kept");
    // Its hidden name unlinked in turn (rm -r or git clean of the folder
    // it moved to): it is unlinked already and stays for its handle.
    ASSERT_EQ(::unlink(at("u/" + moved.front()).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(volume_.content("\\u\\" + moved.front()), "kept");
    EXPECT_EQ(::pread(kept, bytes, sizeof bytes, 0), 4) << std::strerror(errno);
    EXPECT_EQ(std::string(bytes, 4), "kept");
    EXPECT_EQ(hidden_in("u"), moved);
    ASSERT_EQ(::close(kept), 0);
    EXPECT_TRUE(volume_.wait_gone("\\u\\" + moved.front(), kEventLimit));

    // Renamed over while open: the same, and a rename that fails puts it
    // back (across mount folders: the caller copies instead).
    volume_.put_file("\\u\\old", "old");
    volume_.put_file("\\u\\new", "new!");
    volume_.put_folder("\\w");
    volume_.put_file("\\w\\other", "other");
    const int held = ::open(at("u/old").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    EXPECT_EQ(failure_of([&] { return ::rename(at("w/other").c_str(), at("u/old").c_str()); }), EXDEV);
    EXPECT_EQ(volume_.content("\\u\\old"), "old");
    EXPECT_EQ(hidden_in("u"), std::vector<std::string>{});
    ASSERT_EQ(::rename(at("u/new").c_str(), at("u/old").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(volume_.content("\\u\\old"), "new!");
    EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 3);
    EXPECT_EQ(std::string(bytes, 3), "old");
    ASSERT_EQ(::pwrite(held, "OLD", 3, 0), 3);
    EXPECT_EQ(volume_.content("\\u\\old"), "new!") << "the old file's handle wrote into the new one";
    const auto replaced = hidden_in("u");
    ASSERT_EQ(replaced.size(), 1u);
    ASSERT_EQ(::close(held), 0);
    EXPECT_TRUE(volume_.wait_gone("\\u\\" + replaced.front(), kEventLimit));

    // Without open handles an unlink deletes at once.
    ASSERT_EQ(::unlink(at("u/f").c_str()), 0);
    EXPECT_FALSE(volume_.exists("\\u\\f"));
    EXPECT_EQ(hidden_in("u"), std::vector<std::string>{});
    volume_.put_file("\\u\\g", "g");
    const int open_g = ::open(at("u/g").c_str(), O_RDONLY);
    ASSERT_GE(open_g, 0);

    // Still open when the mount stops: deleted with the rest.
    ASSERT_EQ(::unlink(at("u/g").c_str()), 0);
    const auto left = hidden_in("u");
    ASSERT_EQ(left.size(), 1u);
    mount_->stop();
    ::close(open_g);
    EXPECT_FALSE(volume_.exists("\\u\\" + left.front()));
    EXPECT_EQ(volume_.open_contexts(), 0);
}

// The kernel finds a file by its name, then asks for its attributes (the
// mount's permission checks) and opens it, each in a request of its own: a
// rename over the file can come between them (an editor saving while
// another process opens the file). Here the kernel's node of the old file
// is kept with O_PATH and opened again after the rename, as the kernel
// opens what its lookup found. The open opens what the name holds now, as
// an open(2) after the rename would. The attributes were refused before
// (ENOENT, which failed the open(2) though the name never went), and so
// was the open (ESTALE, whose one retry by the kernel could meet the next
// save as well). The handle holds that file: a rename over it in turn puts
// it aside for the handle, and fstat(2) and futimens(2) through it (which
// the kernel asks by node) reach it.
TEST_F(MountedDrive, AnOpenOfAFileRenamedOverSinceTheKernelFoundItOpensWhatItsNameHolds) {
    volume_.put_folder("\\r");
    volume_.put_file("\\r\\f", "old");
    volume_.put_file("\\r\\new", "new!");
    volume_.put_file("\\r\\newer", "newest");
    const int found = ::open(at("r/f").c_str(), O_PATH);
    ASSERT_GE(found, 0) << std::strerror(errno);
    ASSERT_EQ(::rename(at("r/new").c_str(), at("r/f").c_str()), 0) << std::strerror(errno);
    const std::string again = "/proc/self/fd/" + std::to_string(found);
    const int fd = ::open(again.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char bytes[16] = {};
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 4) << std::strerror(errno);
    EXPECT_EQ(std::string(bytes, 4), "new!");
    struct stat seen {};
    ASSERT_EQ(::fstat(fd, &seen), 0) << std::strerror(errno);
    EXPECT_EQ(seen.st_size, 4);
    // (The volume keeps times in a unit of its own: the time moves.)
    const auto before = seen.st_mtime;
    const struct timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
    ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &seen), 0) << std::strerror(errno);
    EXPECT_NE(seen.st_mtime, before);

    ASSERT_EQ(::rename(at("r/newer").c_str(), at("r/f").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(volume_.content("\\r\\f"), "newest");
    std::vector<std::string> hidden;
    for (const auto& name : names_in(at("r")))
        if (name.starts_with(".voduzo-removed-")) hidden.push_back(name);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 4) << std::strerror(errno);
    EXPECT_EQ(std::string(bytes, 4), "new!");
    ASSERT_EQ(::fstat(fd, &seen), 0) << std::strerror(errno);
    EXPECT_EQ(seen.st_size, 4);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_EQ(::close(found), 0);
    EXPECT_TRUE(volume_.wait_gone("\\r\\" + hidden.front(), kEventLimit));
    EXPECT_EQ(read_all(at("r/f")), "newest");
}

// A folder removed while a process is still in it (its working folder, or a
// descriptor of it) is, for that process, what a local disk leaves: a folder
// without links, empty, in which nothing can be made, whose ".." still
// leads up. Its attributes and an open listing of it found no entry (ENOENT)
// before, and so did every path relative to it.
TEST_F(MountedDrive, AFolderRemovedWhileAProcessIsInItIsAnEmptyFolderForIt) {
    volume_.put_folder("\\left");
    volume_.put_folder("\\left\\in");
    volume_.put_file("\\left\\in\\f", "f");
    volume_.put_file("\\left\\up.txt", "up");
    const int inside = ::open(at("left/in").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(inside, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(at("left/in/f").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir(at("left/in").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(volume_.exists("\\left\\in"));
    struct stat seen {};
    ASSERT_EQ(::fstatat(inside, "", &seen, AT_EMPTY_PATH), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(seen.st_mode));
    EXPECT_EQ(seen.st_nlink, 0u);
    ASSERT_EQ(::fstatat(inside, "../up.txt", &seen, 0), 0) << std::strerror(errno);
    EXPECT_EQ(seen.st_size, 2);
    std::vector<std::string> listed;
    for (const auto& name : names_in("/proc/self/fd/" + std::to_string(inside)))
        if (name != "." && name != "..") listed.push_back(name);
    EXPECT_EQ(listed, std::vector<std::string>{});
    EXPECT_EQ(failure_of([&] { return ::openat(inside, "new", O_WRONLY | O_CREAT, 0644); }), ENOENT);
    EXPECT_EQ(failure_of([&] { return ::mkdirat(inside, "sub", 0755); }), ENOENT);
    EXPECT_FALSE(volume_.exists("\\left\\in"));
    // The kernel's release comes after close(2).
    ASSERT_EQ(::close(inside), 0);
    EXPECT_TRUE(volume_.wait_open_contexts(0, kEventLimit));
}

TEST_F(MountedDrive, RenameFlagsReplaceRefuseAndExchange) {
    volume_.put_folder("\\r");
    volume_.put_file("\\r\\a", "A");
    volume_.put_file("\\r\\b", "B");
    const struct {
        const char* name;
        unsigned flags;
        int error;
        const char* left_at_b;
        bool a_remains;
    } cases[] = {
        {"no-replace onto an existing name", RENAME_NOREPLACE, EEXIST, "B", true},
        {"exchange is not offered", RENAME_EXCHANGE, EINVAL, "B", true},
        {"plain rename replaces", 0, 0, "A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int error =
            failure_of([&] { return ::renameat2(AT_FDCWD, at("r/a").c_str(), AT_FDCWD, at("r/b").c_str(), c.flags); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(volume_.content("\\r\\b"), c.left_at_b);
        EXPECT_EQ(volume_.exists("\\r\\a"), c.a_remains);
    }
}

// Making a name no drive path can hold is refused; a look finds nothing
// there (an entry of a name too long is refused as such both ways).
TEST_F(MountedDrive, NamesNoDrivePathCanHoldAreRefused) {
    volume_.put_folder("\\n");
    const std::string too_long(256, 'x');
    const struct {
        const char* name;
        std::string entry;
        int error;
        int looked;
    } cases[] = {
        {"backslash", "a\\b", EINVAL, ENOENT},
        {"invalid UTF-8", "bad\xff\xfe", EINVAL, ENOENT},
        {"over 255 units", too_long, ENAMETOOLONG, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at("n/" + c.entry);
        EXPECT_EQ(failure_of([&] { return ::open(path.c_str(), O_CREAT | O_WRONLY, 0600); }), c.error);
        EXPECT_EQ(failure_of([&] { return ::mkdir(path.c_str(), 0700); }), c.error);
        struct stat ignored {};
        EXPECT_EQ(failure_of([&] { return ::stat(path.c_str(), &ignored); }), c.looked);
    }
    // 255 characters of three bytes each are within the limit.
    std::string wide;
    for (int i = 0; i < 255; ++i) wide += "\xe2\x82\xac";
    const int fd = ::open(at("n/" + wide).c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(volume_.exists("\\n\\" + wide));
}

TEST_F(MountedDrive, VolumeStatusesReachTheCallerAsErrno) {
    volume_.put_folder("\\e");
    const volume::NtStatus statuses[] = {
        volume::STATUS_ACCESS_DENIED,          volume::STATUS_MEDIA_WRITE_PROTECTED,
        volume::STATUS_SHARING_VIOLATION,      volume::STATUS_UNEXPECTED_NETWORK_ERROR,
        volume::STATUS_INVALID_DEVICE_REQUEST, volume::STATUS_OBJECT_PATH_NOT_FOUND,
    };
    for (const auto status : statuses) {
        SCOPED_TRACE(volume::status_name(status));
        volume_.put_file("\\e\\f", "x");
        volume_.fail_opens("\\e\\f", status);
        struct stat ignored {};
        EXPECT_EQ(failure_of([&] { return ::stat(at("e/f").c_str(), &ignored); }), errno_for_status(status));
        volume_.fail_opens("\\e\\f", volume::STATUS_SUCCESS);
    }
    // A write-back that fails shows in close(2).
    volume_.put_file("\\e\\g", "");
    volume_.fail_flushes("\\e\\g", volume::STATUS_DISK_FULL);
    const int fd = ::open(at("e/g").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    EXPECT_EQ(failure_of([&] { return ::close(fd); }), ENOSPC);
}

TEST_F(MountedDrive, RequestsTheDriveDoesNotServeAreRefusedCleanly) {
    volume_.put_folder("\\x");
    volume_.put_file("\\x\\f", "x");
    EXPECT_EQ(failure_of([&] { return ::symlink("f", at("x/l").c_str()); }), EPERM);
    EXPECT_EQ(failure_of([&] { return ::link(at("x/f").c_str(), at("x/h").c_str()); }), EPERM);
    EXPECT_EQ(failure_of([&] { return ::mkfifo(at("x/p").c_str(), 0600); }), EPERM);
    EXPECT_EQ(failure_of([&] { return static_cast<int>(::setxattr(at("x/f").c_str(), "user.a", "1", 1, 0)); }),
              ENOTSUP);
    char value[16];
    EXPECT_EQ(
        failure_of([&] { return static_cast<int>(::getxattr(at("x/f").c_str(), "user.a", value, sizeof value)); }),
        ENOTSUP);
    const int fd = ::open(at("x/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    EXPECT_EQ(failure_of([&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); }), ENOTTY);
    ::close(fd);
    EXPECT_EQ(read_all(at("x/f")), "x") << "the mount still serves after refusals";
}

TEST_F(MountedDrive, TheCallerIsTheProcessNotItsThread) {
    volume_.put_file("\\t", "x");
    std::thread([&] { EXPECT_EQ(read_all(at("t")), "x"); }).join();
    EXPECT_EQ(volume_.last_caller(), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(MountedDrive, BufferedEntriesAreReadToTheirEndWhateverSizeTheyShow) {
    volume_.put_file("\\member.txt", "line one\nline two\n");
    volume_.make_buffered("\\member.txt");
    struct stat shown {};
    ASSERT_EQ(::stat(at("member.txt").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_size, 0);
    EXPECT_EQ(read_all(at("member.txt")), "line one\nline two\n");
}

TEST_F(MountedDrive, ReadsAnsweredLaterOrNeverEachReachTheReaderOnce) {
    std::string content(3u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    volume_.put_file("\\large", content);

    volume_.set_read_style(MemoryVolume::ReadStyle::OtherThread);
    EXPECT_EQ(read_all(at("large")), content);

    volume_.set_read_style(MemoryVolume::ReadStyle::Dropped);
    const int fd = ::open(at("large").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[16];
    EXPECT_EQ(failure_of([&] { return static_cast<int>(::pread(fd, buffer, sizeof buffer, 0)); }), ECANCELED);
    ::close(fd);
}

// The kernel's read-ahead window decides how much one read request asks for.
// Where the mount may set its device's window (root), a sequential read comes
// in requests larger than the kernel's default 128 KiB; elsewhere the window
// is at least not narrowed.
TEST_F(MountedDrive, SequentialReadsComeInRequestsAsLargeAsTheWidenedReadAhead) {
    std::string content(4u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 26);
    volume_.put_file("\\large", content);

    struct stat mounted {};
    ASSERT_EQ(::stat(root_.c_str(), &mounted), 0);
    const std::string window_path = "/sys/class/bdi/" + std::to_string(major(mounted.st_dev)) + ":" +
                                    std::to_string(minor(mounted.st_dev)) + "/read_ahead_kb";
    const std::string window = read_all(window_path);
    ASSERT_FALSE(window.empty()) << window_path;
    const unsigned long window_kib = std::stoul(window);
    EXPECT_GE(window_kib, 128u);

    const int fd = ::open(at("large").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string seen;
    std::vector<char> buffer(1u << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        ASSERT_GE(got, 0) << std::strerror(errno);
        if (got == 0) break;
        seen.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    EXPECT_EQ(seen, content);

    if (::access(window_path.c_str(), W_OK) != 0) GTEST_SKIP() << "this user may not widen the read-ahead window";
    EXPECT_EQ(window_kib, std::size_t{kReadAheadBytes} / 1024);
    EXPECT_GT(volume_.largest_read(), std::size_t{128} << 10);
}

TEST_F(MountedDrive, EverydayToolsWorkOnTheMount) {
    volume_.put_folder("\\home");
    volume_.put_file("\\home\\notes.txt", "alpha\nbeta\ngamma\n");
    const std::string script = "set -e\ncd '" + at("home") + "'\n" + R"sh(
sed -i 's/beta/BETA/' notes.txt
grep -q BETA notes.txt
cp notes.txt copy.txt
cmp notes.txt copy.txt
mkdir -p deep/er
mv copy.txt deep/er/
test "$(find . -name copy.txt)" = ./deep/er/copy.txt
grep -rq gamma deep
ls -la deep/er > /dev/null
echo 'editor save' > .notes.txt.tmp && mv .notes.txt.tmp notes.txt
rm -r deep
touch stamp
if command -v git > /dev/null; then
  git init -q repo
  cd repo
  echo content > file.txt
  git add file.txt
  git -c user.name=t -c user.email=t@example.invalid commit -qm first
  git log --oneline | grep -q first
  git status --porcelain > ../status.txt
  test ! -s ../status.txt
fi
)sh";
    const std::string script_path = (folder_ / "tools.sh").string();
    std::ofstream(script_path) << script;
    const std::string command = "bash '" + script_path + "' > '" + (folder_ / "tools.log").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_all((folder_ / "tools.log").string());
    EXPECT_EQ(volume_.content("\\home\\notes.txt"), "editor save\n");
    EXPECT_FALSE(volume_.exists("\\home\\deep"));
    EXPECT_TRUE(volume_.exists("\\home\\stamp"));
}

TEST_F(MountedDrive, AnOutsideUnmountStopsTheDispatcherAbnormally) {
    const std::string command = "fusermount3 -u '" + root_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto stopped = volume_.wait_stopped(kEventLimit);
    ASSERT_TRUE(stopped.has_value()) << "dispatcher_stopped was not called";
    EXPECT_FALSE(*stopped);
    EXPECT_TRUE(mount_->ended());
    mount_->stop();
}

TEST_F(MountedDrive, AStopByTheOwnerStopsTheDispatcherNormally) {
    mount_->stop();
    EXPECT_TRUE(mount_->ended());
    EXPECT_EQ(volume_.wait_stopped(kEventLimit), std::optional<bool>(true));
    struct stat ignored {};
    EXPECT_NE(::stat(at("anything").c_str(), &ignored), 0);
}

TEST_F(MountedDrive, AStopEndsTheMountWhileFilesAreStillOpenOnIt) {
    volume_.put_file("\\open.txt", "x");
    const int fd = ::open(at("open.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::thread stopper([&] {
        mount_->stop();
        stopped.set_value();
    });
    const bool ended = done.wait_for(kEventLimit) == std::future_status::ready;
    // Closing the files lets a stuck stop finish, so the test never hangs.
    ::close(fd);
    ::close(folder);
    stopper.join();
    EXPECT_TRUE(ended) << "stop waited for the open files";
    EXPECT_EQ(volume_.wait_stopped(kEventLimit), std::optional<bool>(true));
    EXPECT_EQ(volume_.open_contexts(), 0) << "the open file was released";
}

// Names and attributes kept by the kernel for an hour: only a notification
// makes it look again.
class CachingDrive : public MountedDrive {
protected:
    void SetUp() override { mount_with(std::chrono::hours(1)); }
};

TEST_F(CachingDrive, NotificationsFromTheTimerInvalidateWhatTheKernelKept) {
    volume_.put_folder("\\c");
    volume_.put_file("\\c\\f", "12345");
    struct stat seen {};
    ASSERT_EQ(::stat(at("c/f").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_size, 5);
    EXPECT_EQ(failure_of([&] { return ::stat(at("c/new").c_str(), &seen); }), ENOENT);

    // Changed behind the mount: the kernel still answers from its cache.
    volume_.put_file("\\c\\f", "1234567890");
    volume_.put_file("\\c\\new", "n");
    ASSERT_EQ(::stat(at("c/f").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_size, 5);
    EXPECT_EQ(failure_of([&] { return ::stat(at("c/new").c_str(), &seen); }), ENOENT);

    volume_.queue_notification({.path = "\\c\\f",
                                .filter = volume::kNotifyChangeSize | volume::kNotifyChangeLastWrite,
                                .action = volume::kFileActionModified});
    volume_.queue_notification(
        {.path = "\\c\\new", .filter = volume::kNotifyChangeFileName, .action = volume::kFileActionAdded});
    // Unknown to the kernel: nothing to invalidate, and no failure.
    volume_.queue_notification(
        {.path = "\\elsewhere\\x", .filter = volume::kNotifyChangeFileName, .action = volume::kFileActionRemoved});
    const auto limit = std::chrono::steady_clock::now() + kEventLimit;
    while (clock_.sleepers() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(clock_.sleepers(), 0u) << "the notification timer is not waiting";
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(volume_.wait_delivered(3, kEventLimit)) << "the timer delivered " << volume_.delivered();

    ASSERT_EQ(::stat(at("c/f").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_size, 10);
    EXPECT_EQ(read_all(at("c/f")), "1234567890");
    EXPECT_EQ(::stat(at("c/new").c_str(), &seen), 0);
}

// A listing while a handle has written what the volume's store does not
// hold yet: the kernel keeps the size the writes made, so the writer's
// fstat, a seek to the end and the write after it land where they would on
// a local file.
TEST_F(CachingDrive, AListingWhileWritesAreHeldKeepsTheSizeTheWritesMade) {
    volume_.put_folder("\\g");
    volume_.put_file("\\g\\f", "");
    const int fd = ::open(at("g/f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string written(5000, 'A');
    ASSERT_EQ(::write(fd, written.data(), written.size()), 5000);
    volume_.list_with_size("\\g\\f", 0);
    EXPECT_EQ(names_in(at("g")).size(), 3u);
    struct stat seen {};
    ASSERT_EQ(::fstat(fd, &seen), 0);
    EXPECT_EQ(seen.st_size, 5000);
    ASSERT_EQ(::stat(at("g/f").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_size, 5000);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 5000);
    ASSERT_EQ(::write(fd, "B", 1), 1);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(volume_.content("\\g\\f") == written + "B");
}

TEST_F(CachingDrive, ACreateOfANameMadeBehindTheMountOpensItAsOpenWould) {
    volume_.put_folder("\\k");
    struct stat seen {};
    ASSERT_EQ(failure_of([&] { return ::stat(at("k/late").c_str(), &seen); }), ENOENT);
    volume_.put_file("\\k\\late", "made elsewhere");
    // The kernel still believes the name is free and asks for a create.
    EXPECT_EQ(failure_of([&] { return ::open(at("k/late").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600); }), EEXIST);
    const int fd = ::open(at("k/late").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(volume_.content("\\k\\late"), "mine");
}

TEST_F(CachingDrive, AFolderInUseKeepsItsNameUnlessItIsReportedRemoved) {
    volume_.put_folder("\\w");
    const int folder = ::open(at("w").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // The path the kernel gives for the open folder; " (deleted)" follows
    // once the folder's name is cut off its parent.
    const auto path_of_folder = [&] {
        char text[4096];
        const auto n = ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), text, sizeof text);
        return n < 0 ? std::string("unreadable") : std::string(text, static_cast<std::size_t>(n));
    };
    const struct {
        const char* name;
        std::uint32_t action;
        std::string path;
    } cases[] = {
        {"added", volume::kFileActionAdded, at("w")},
        {"modified", volume::kFileActionModified, at("w")},
        {"removed", volume::kFileActionRemoved, at("w") + " (deleted)"},
    };
    std::size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        volume_.queue_notification({.path = "\\w", .filter = volume::kNotifyChangeDirName, .action = c.action});
        const auto limit = std::chrono::steady_clock::now() + kEventLimit;
        while (clock_.sleepers() == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        clock_.advance(std::chrono::seconds(1));
        ASSERT_TRUE(volume_.wait_delivered(++delivered, kEventLimit)) << "the timer delivered " << volume_.delivered();
        EXPECT_EQ(path_of_folder(), c.path);
    }
    ::close(folder);
}

}  // namespace
