// Two workstations on one host: two mount programs, each on its own mount
// point against the same host-sim, and jobs on the host changing the same
// files. What one drive (or a host job) changes shows on the other once the
// other's cache time has passed; a handle opened before the change reads
// one version whole; a save over a change made elsewhere is refused. Skips
// where FUSE cannot mount.

#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/drive_support.hpp"
#include "mount/tests/program/program_support.hpp"

#include "platform/src/fuse/mount.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace program_test {
namespace two_drives_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBanner = "Press Ctrl+C or send 'stop' on stdin to stop the mount.\n";
// The cache time both drives are started with (--cache-ttl-seconds).
constexpr auto kCacheTime = std::chrono::seconds(1);

// One host-sim and two drives on it, A and B, with their mount points in one
// temporary folder; whatever is left running or mounted goes with the object.
class Team {
public:
    std::string fuse_missing;

    static std::unique_ptr<Team> make() {
        auto team = std::unique_ptr<Team>(new Team());
        if (auto available = platform::fuse::check_driver(); !available) {
            team->fuse_missing = available.error()->display();
            return team;
        }
        char pattern[] = "/tmp/voduzo-team-XXXXXX";
        if (!::mkdtemp(pattern)) return nullptr;
        team->folder_ = pattern;
        for (const auto* name : {"a", "b", "local"}) fs::create_directory(team->folder_ / name);
        return team;
    }
    ~Team() {
        for (auto& drive : drives_) {
            if (!drive) continue;
            drive->write_input("stop\n");
            drive->wait_exit();
            drive.reset();
        }
        sim_.reset();
        if (folder_.empty()) return;
        for (const auto* name : {"a", "b"})
            if (is_mounted(folder_ / name)) {
                const std::string command = "fusermount3 -uz '" + (folder_ / name).string() + "' 2>/dev/null";
                [[maybe_unused]] const int ignored = std::system(command.c_str());
            }
        if (!is_mounted(folder_ / "a") && !is_mounted(folder_ / "b")) {
            std::error_code error;
            fs::remove_all(folder_, error);
        }
    }

    std::expected<void, std::string> start() {
        auto sim = hostsim::testing::HostSim::start(
            {.password_level = 2,
             .tls = hostsim::testing::TlsIdentity::None,
             .extra = source_library_config("TEAMLIB", "Team", {"QTEAM", "QLIST", "QHELD"})});
        if (!sim) return std::unexpected(sim.error());
        sim_ = std::move(*sim);
        fs::create_directories(ifs_root() / "team");
        for (std::size_t i = 0; i < drives_.size(); ++i) {
            auto options = host_sim_options(rudiv::testing::ports_of(*sim_), mount_point(i).string());
            options.insert(options.end(), {"--cache-ttl-seconds", std::to_string(kCacheTime.count())});
            drives_[i] = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                                      {{"ZEZUZ_PASSWORD", "Secret1"}});
            if (!drives_[i]) return std::unexpected("the mount program did not start");
            if (drives_[i]->wait_for_error_text(kBanner)) continue;
            const std::string said = drives_[i]->err();
            if (drives_[i]->wait_exit() == 1 && said.find("FUSE") != std::string::npos) fuse_missing = said;
            drives_[i].reset();
            return std::unexpected("drive " + std::to_string(i) + " was not mounted: " + said);
        }
        return {};
    }

    hostsim::testing::HostSim& host() { return *sim_; }
    fs::path ifs_root() const { return sim_->dir() / "ifs"; }
    fs::path mount_point(std::size_t i) const { return folder_ / (i == 0 ? "a" : "b"); }
    fs::path local() const { return folder_ / "local"; }
    Child& drive(std::size_t i) { return *drives_[i]; }

    // `script` run by /bin/sh with A and B (the two mount points), LA and LB
    // (library TEAMLIB on each) and LOCAL (a folder off the drives).
    ShellRun shell(const std::string& script) {
        auto child = Child::start("/bin/sh", {"-c", script},
                                  {{"A", mount_point(0).string()},
                                   {"B", mount_point(1).string()},
                                   {"LA", (mount_point(0) / "QSYS/TEAMLIB").string()},
                                   {"LB", (mount_point(1) / "QSYS/TEAMLIB").string()},
                                   {"LOCAL", local().string()},
                                   {"LC_ALL", "C"},
                                   {"TZ", "UTC"}});
        if (!child) return {};
        const int status = child->wait_exit();
        return {status, child->out(), child->err()};
    }

private:
    Team() = default;
    std::unique_ptr<hostsim::testing::HostSim> sim_;
    std::array<std::unique_ptr<Child>, 2> drives_;
    fs::path folder_;
};

class TwoDrives : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        team_ = Team::make();
        if (!team_ || !team_->fuse_missing.empty()) return;
        if (auto started = team_->start(); !started) failure_ = started.error();
    }
    static void TearDownTestSuite() {
        team_.reset();
        failure_.clear();
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(team_) << "no temporary folder";
        if (!team_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << team_->fuse_missing;
        ASSERT_EQ(failure_, "");
    }
    static ShellRun shell(const std::string& script) { return team_->shell(script); }
    // Past the cache time of both drives: what one holds is at most that old,
    // and the kernel keeps what it was given for as long again.
    static void wait_cache_time() { std::this_thread::sleep_for(settle_time()); }
    static std::chrono::milliseconds settle_time() { return 2 * kCacheTime + std::chrono::milliseconds(200); }
    static double settle_seconds() { return std::chrono::duration<double>(settle_time()).count(); }
    // The lines of a member of TEAMLIB as the host holds it.
    static std::vector<std::string> host_member(const std::string& file, const std::string& member) {
        auto answer =
            team_->host().control({{"memberRecords", {{"library", "TEAMLIB"}, {"file", file}, {"member", member}}}});
        if (!answer) return {"missing"};
        std::vector<std::string> lines;
        for (const auto& record : answer->at("records").as_array())
            lines.emplace_back(record.as_object().at("text").as_string());
        return lines;
    }
    // A CL command run by a job of its own on the host; its exit status.
    static int host_command(const std::string& command) {
        auto child = Child::start(
            base::testing::build_path(ZEZUZ_CMD_BINARY),
            {"--host", "127.0.0.1", "--user", "testuser", "--signon-port", std::to_string(team_->host().port("signon")),
             "--command-port", std::to_string(team_->host().port("command")), command},
            {{"ZEZUZ_PASSWORD", "Secret1"}});
        return child ? child->wait_exit() : -1;
    }

    static inline std::unique_ptr<Team> team_;
    static inline std::string failure_;
};

// Each way round, files and folders changed through one drive: after the
// other's cache time its stat, read, listing and a write through it give
// what the host holds. Within that time it may still show what it last saw.
TEST_F(TwoDrives, FilesAndFoldersChangedOnOneDriveShowOnTheOtherAfterItsCacheTime) {
    for (const auto& [writer, reader] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
        SCOPED_TRACE(std::string("changed on ") + writer);
        const std::string set =
            std::string("W=\"$") + writer + "/team/" + writer + "\" R=\"$" + reader + "/team/" + writer + "\"\n";
        const auto made = shell(set + R"sh(mkdir -p "$W/gone/deep" "$W/moved" "$W/kept" && cd "$W" &&
printf 'first\n' > written && printf 'short\n' > grown && printf 'a longer text\n' > shrunk &&
printf 'old\n' > replaced && printf 'r\n' > renamed && printf 'd\n' > deleted && printf 'x\n' > gone/deep/f &&
printf 'm\n' > moved/f && printf 'k\n' > kept/f)sh");
        ASSERT_EQ(made.status, 0) << made.err;
        wait_cache_time();
        // The reader looks at everything first, so that its caches hold the
        // old state.
        const auto before = shell(set + R"sh(cd "$R" && cat written grown shrunk replaced renamed deleted && ls -R)sh");
        ASSERT_EQ(before.status, 0) << before.err;
        const auto changed = shell(set + R"sh(cd "$W" && printf 'second\n' > written &&
printf 'and more\n' >> grown && truncate -s 3 shrunk && printf 'new\n' > .replaced.tmp &&
mv .replaced.tmp replaced && mv renamed now-named && rm deleted && rm -r gone && mv moved moved-to &&
mkdir made && printf 'n\n' > made/f && rm -r kept)sh");
        ASSERT_EQ(changed.status, 0) << changed.err;
        wait_cache_time();
        const auto after = shell(set + R"sh(cd "$R" && for f in written grown shrunk replaced now-named; do
printf '%s %s ' "$f" "$(stat -c %s "$f")"; cat "$f"; done; ls -R
for f in renamed deleted gone moved kept; do test -e "$f" && echo "$f still there"; done
printf 'appended on the reader\n' >> grown && cat grown)sh");
        EXPECT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.out,
                  "written 7 second\ngrown 15 short\nand more\nshrunk 3 a lreplaced 4 new\nnow-named 2 r\n"
                  ".:\ngrown\nmade\nmoved-to\nnow-named\nreplaced\nshrunk\nwritten\n\n./made:\nf\n\n"
                  "./moved-to:\nf\nshort\nand more\nappended on the reader\n");
        const fs::path host = team_->ifs_root() / "team" / writer;
        EXPECT_EQ(file_text(host / "grown"), "short\nand more\nappended on the reader\n");
        EXPECT_EQ(file_text(host / "replaced"), "new\n");
        EXPECT_FALSE(fs::exists(host / "gone"));
        // And the writer sees the reader's write once its own cache time
        // has passed.
        wait_cache_time();
        const auto back = shell(set + R"sh(cat "$W/grown")sh");
        EXPECT_EQ(back.out, "short\nand more\nappended on the reader\n") << back.err;
    }
}

// A reader on one drive that holds a file open while the other drive
// changes it: a small file (kept whole) reads on in the version it opened;
// a deleted file reads its old text or fails; and once the cache time has
// passed, a read from the start through the same descriptor gives the new
// text whole, never the pages it read before mixed with the new ones. (A
// large file read on while it is replaced reads its new ranges: the drive
// reads by name, so that is left unchecked.)
TEST_F(TwoDrives, AHeldReaderReadsOneVersionAndTheNewOneAfterTheCacheTime) {
    const auto checker = python_check("os", "held_reader_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    const auto run = shell("mkdir -p \"$A/team/held\" && " + *checker + " \"$A/team/held\" \"$B/team/held\" " +
                           std::to_string(settle_seconds()));
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (std::string name, change, on, read, later, what; lines >> name >> change >> on >> read >> later >> what;)
        seen[name + " " + change.substr(0, change.size() - 1)] = {read, what};
    const std::set<std::string> old_or_error{"old", "error"}, one_version{"old", "new"};
    for (const char* change : {"in-place", "grown", "shrunk", "replaced", "deleted"}) {
        SCOPED_TRACE(change);
        const bool deleted = std::string_view(change) == "deleted";
        const auto& small = seen["small " + std::string(change)];
        const auto& large = seen["large " + std::string(change)];
        EXPECT_EQ(small.first, "old");
        EXPECT_TRUE((deleted ? old_or_error : one_version).contains(small.second)) << small.second;
        if (deleted) {
            EXPECT_TRUE(old_or_error.contains(large.first)) << large.first;
            EXPECT_TRUE(old_or_error.contains(large.second)) << large.second;
        } else {
            EXPECT_EQ(large.second, "new");
        }
    }
    EXPECT_EQ(seen.size(), 10u) << run.out;
}

// A member saved through A while B holds it: B's reader reads one text
// whole, the new one once the drive's change poll has seen it; B's writer
// that read the old text is refused (EBUSY) and A's text stays, as over
// another job's change; a process on B that never read the member saves its
// text whole over A's. Members added, renamed and removed through A or by a
// host job show in B's listing after its cache time.
TEST_F(TwoDrives, MembersSavedOnOneDriveAreReadWholeAndNotOverwrittenOnTheOther) {
    const auto b_member = [](const std::string& file, const std::string& member) {
        return team_->mount_point(1) / "QSYS/TEAMLIB" / file / (member + ".rpgle");
    };
    const auto a_save = [](const std::string& file, const std::string& member, const std::string& text) {
        std::ofstream(team_->mount_point(0) / "QSYS/TEAMLIB" / file / (member + ".rpgle"), std::ios::binary) << text;
    };
    const std::string hello = "**FREE\ndsply 'hello';\n", from_a = "**FREE\ndsply 'from a';\n";
    const auto pread_whole = [](int fd) {
        std::string text(4096, '\0');
        const auto n = ::pread(fd, text.data(), text.size(), 0);
        text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return text;
    };
    const int reader = ::open(b_member("QHELD", "HELLO").c_str(), O_RDONLY);
    const int writer = ::open(b_member("QHELD", "ORDERS").c_str(), O_RDWR);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    EXPECT_EQ(pread_whole(reader), hello);
    EXPECT_EQ(pread_whole(writer), "**FREE\n");
    a_save("QHELD", "HELLO", from_a);
    a_save("QHELD", "ORDERS", from_a);
    const auto right_after = pread_whole(reader);
    EXPECT_TRUE(right_after == hello || right_after == from_a) << right_after;
    const std::string mine = "**FREE\ndsply 'from b';\n";
    errno = 0;
    const bool written = ::pwrite(writer, mine.data(), mine.size(), 0) == static_cast<ssize_t>(mine.size());
    const int write_error = errno;
    const bool closed = ::close(writer) == 0;
    EXPECT_FALSE(written && closed);
    EXPECT_EQ(write_error, EBUSY);
    // The same from a process of B that read the member before A saved it.
    const auto b_read_then_saved = shell(R"sh(cd "$LB/QTEAM" && exec 3<HELLO.rpgle && cat <&3 >/dev/null &&
printf '**FREE\ndsply a;\n' > "$LA/QTEAM/HELLO.rpgle" && printf '**FREE\ndsply b;\n' 1<>HELLO.rpgle)sh");
    EXPECT_NE(b_read_then_saved.status, 0);
    // A process of B that never read it saves its text whole.
    const auto b_saved = shell(R"sh(printf '**FREE\ndsply a;\n' > "$LA/QTEAM/ORDERS.rpgle" &&
printf '**FREE\ndsply b;\n' > "$LB/QTEAM/ORDERS.rpgle")sh");
    EXPECT_EQ(b_saved.status, 0) << b_saved.err;
    wait_cache_time();
    EXPECT_EQ(pread_whole(reader), from_a);
    ::close(reader);
    EXPECT_EQ(host_member("QHELD", "ORDERS"), (std::vector<std::string>{"**FREE", "dsply 'from a';"}));
    EXPECT_EQ(host_member("QTEAM", "HELLO"), (std::vector<std::string>{"**FREE", "dsply a;"}));
    EXPECT_EQ(host_member("QTEAM", "ORDERS"), (std::vector<std::string>{"**FREE", "dsply b;"}));
    EXPECT_EQ(file_text(b_member("QTEAM", "HELLO")), "**FREE\ndsply a;\n");

    const auto listed = shell(R"sh(ls "$LB/QLIST")sh");
    EXPECT_EQ(listed.out, "HELLO.rpgle\nORDERS.rpgle\n") << listed.err;
    const auto through_a =
        shell(R"sh(cd "$LA/QLIST" && printf '**FREE\n' > MADE.rpgle && mv ORDERS.rpgle MOVED.rpgle)sh");
    EXPECT_EQ(through_a.status, 0) << through_a.err;
    for (const auto* command :
         {"ADDPFM FILE(TEAMLIB/QLIST) MBR(JOBMADE) SRCTYPE(RPGLE)",
          "RNMM FILE(TEAMLIB/QLIST) MBR(MOVED) NEWMBR(JOBMOVED)", "RMVM FILE(TEAMLIB/QLIST) MBR(HELLO)"})
        EXPECT_EQ(host_command(command), 0) << command;
    wait_cache_time();
    const auto seen =
        shell(R"sh(ls "$LB/QLIST" && cat "$LB/QLIST/JOBMOVED.rpgle" && ! test -e "$LB/QLIST/HELLO.rpgle")sh");
    EXPECT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.out, "JOBMADE.rpgle\nJOBMOVED.rpgle\nMADE.rpgle\n**FREE\n");
}

}  // namespace
}  // namespace two_drives_test
}  // namespace program_test
