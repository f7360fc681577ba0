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
#include <functional>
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

// The cache time both drives are started with (--cache-ttl-seconds).
constexpr auto kCacheTime = std::chrono::seconds(1);

// One host-sim and two drives on it, A and B, with their mount points in one
// temporary folder; whatever is left running or mounted goes with the object.
class Team {
public:
    std::string fuse_missing;

    static std::unique_ptr<Team> make() {
        auto team = std::unique_ptr<Team>(new Team());
        team->folder_ = drive_folder("/tmp/voduzo-team-XXXXXX", {"a", "b", "local"}, team->fuse_missing);
        return team->fuse_missing.empty() && team->folder_.empty() ? nullptr : std::move(team);
    }
    ~Team() {
        for (auto& drive : drives_) stop_mount_program(drive);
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
            auto started = start_mount_program(std::move(options), fuse_missing);
            if (!started) return std::unexpected(started.error());
            drives_[i] = std::move(*started);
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
        return run_script(script, {{"A", mount_point(0).string()},
                                   {"B", mount_point(1).string()},
                                   {"LA", (mount_point(0) / "QSYS/TEAMLIB").string()},
                                   {"LB", (mount_point(1) / "QSYS/TEAMLIB").string()},
                                   {"LOCAL", local().string()}});
    }

private:
    Team() = default;
    std::unique_ptr<hostsim::testing::HostSim> sim_;
    std::array<std::unique_ptr<Child>, 2> drives_;
    fs::path folder_;
};

class TwoDrives : public SharedSetting<Team> {
protected:
    static inline std::unique_ptr<Team>& team_ = setting_;

    static ShellRun shell(const std::string& script) { return team_->shell(script); }
    // Past the cache time of both drives: what one holds is at most that old,
    // and the kernel keeps what it was given for as long again.
    static void wait_cache_time() { std::this_thread::sleep_for(settle_time()); }
    static std::chrono::milliseconds settle_time() { return 2 * kCacheTime + std::chrono::milliseconds(200); }
    static double settle_seconds() { return std::chrono::duration<double>(settle_time()).count(); }
    // The lines of a member of TEAMLIB as the host holds it.
    static std::vector<std::string> host_member(const std::string& file, const std::string& member) {
        return member_lines(
            team_->host().control({{"memberRecords", {{"library", "TEAMLIB"}, {"file", file}, {"member", member}}}}));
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
};

// Each way round, files and folders changed through one drive: after the
// other's cache time its stat, read, listing and a write through it give
// what the host holds. Within that time it may still show what it last saw.
TEST_F(TwoDrives, FilesAndFoldersChangedOnOneDriveShowOnTheOtherAfterItsCacheTime) {
    // Both ways at once, each in a folder of its own: W is the writer's
    // view of it, R the reader's.
    const std::pair<const char*, const char*> ways[] = {{"A", "B"}, {"B", "A"}};
    const auto each_way = [&](const std::string& script, const std::function<void(const ShellRun&)>& check) {
        for (const auto& [writer, reader] : ways) {
            SCOPED_TRACE(std::string("changed on ") + writer);
            check(shell(std::string("W=\"$") + writer + "/team/" + writer + "\" R=\"$" + reader + "/team/" + writer +
                        "\"\n" + script));
        }
    };
    const auto succeeds = [](const ShellRun& run) { ASSERT_EQ(run.status, 0) << run.err; };
    each_way(R"sh(mkdir -p "$W/gone/deep" "$W/moved" "$W/kept" && cd "$W" &&
printf 'first\n' > written && printf 'short\n' > grown && printf 'a longer text\n' > shrunk &&
printf 'old\n' > replaced && printf 'r\n' > renamed && printf 'd\n' > deleted && printf 'x\n' > gone/deep/f &&
printf 'm\n' > moved/f && printf 'k\n' > kept/f)sh",
             succeeds);
    wait_cache_time();
    // The reader looks at everything first, so that its caches hold the old
    // state.
    each_way(R"sh(cd "$R" && cat written grown shrunk replaced renamed deleted && ls -R)sh", succeeds);
    each_way(R"sh(cd "$W" && printf 'second\n' > written &&
printf 'and more\n' >> grown && truncate -s 3 shrunk && printf 'new\n' > .replaced.tmp &&
mv .replaced.tmp replaced && mv renamed now-named && rm deleted && rm -r gone && mv moved moved-to &&
mkdir made && printf 'n\n' > made/f && rm -r kept)sh",
             succeeds);
    wait_cache_time();
    each_way(R"sh(cd "$R" && for f in written grown shrunk replaced now-named; do
printf '%s %s ' "$f" "$(stat -c %s "$f")"; cat "$f"; done; ls -R
for f in renamed deleted gone moved kept; do test -e "$f" && echo "$f still there"; done
printf 'appended on the reader\n' >> grown && cat grown)sh",
             [](const ShellRun& after) {
                 EXPECT_EQ(after.status, 0) << after.err;
                 EXPECT_EQ(after.out,
                           "written 7 second\ngrown 15 short\nand more\nshrunk 3 a lreplaced 4 new\nnow-named 2 r\n"
                           ".:\ngrown\nmade\nmoved-to\nnow-named\nreplaced\nshrunk\nwritten\n\n./made:\nf\n\n"
                           "./moved-to:\nf\nshort\nand more\nappended on the reader\n");
             });
    for (const auto& [writer, reader] : ways) {
        const fs::path host = team_->ifs_root() / "team" / writer;
        EXPECT_EQ(file_text(host / "grown"), "short\nand more\nappended on the reader\n") << writer;
        EXPECT_EQ(file_text(host / "replaced"), "new\n") << writer;
        EXPECT_FALSE(fs::exists(host / "gone")) << writer;
    }
    // And the writer sees the reader's write once its own cache time has
    // passed.
    wait_cache_time();
    each_way(R"sh(cat "$W/grown")sh", [](const ShellRun& back) {
        EXPECT_EQ(back.out, "short\nand more\nappended on the reader\n") << back.err;
    });
}

// A reader on one drive that holds a file open while the other drive
// changes it: a small file (kept whole) reads on in the version it opened,
// for the drives' cache time from its open; a deleted file reads its old
// text or fails; and once the cache time has passed, a read from the start
// through the same descriptor gives the new text whole, never the pages it
// read before mixed with the new ones. (A large file read on while it is
// replaced reads its new ranges: the drive reads by name, so that is left
// unchecked. A small file read on past the cache time reads what the kernel
// then fetches from the drive, the new text, after the old first block: a
// run so slow that an open, its change and the read on took longer is told,
// not failed.)
TEST_F(TwoDrives, AHeldReaderReadsOneVersionAndTheNewOneAfterTheCacheTime) {
    const auto checker = python_check("os", "held_reader_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    const auto run = shell("mkdir -p \"$A/team/held\" && " + *checker + " \"$A/team/held\" \"$B/team/held\" " +
                           std::to_string(settle_seconds()));
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    struct Seen {
        std::string on, later;
        double seconds = 0;
    };
    std::map<std::string, Seen> seen;
    for (std::string name, change, on, read, later, what, after; lines >> name >> change >> on >> read >> later >> what >> after;) {
        double seconds = 0;
        ASSERT_TRUE(lines >> seconds) << run.out;
        seen[name + " " + change.substr(0, change.size() - 1)] = {read, what, seconds};
    }
    const double cache_seconds = std::chrono::duration<double>(kCacheTime).count();
    const std::set<std::string> old_or_error{"old", "error"}, one_version{"old", "new"};
    for (const char* change : {"in-place", "grown", "shrunk", "replaced", "deleted"}) {
        SCOPED_TRACE(change);
        const bool deleted = std::string_view(change) == "deleted";
        const auto& small = seen["small " + std::string(change)];
        const auto& large = seen["large " + std::string(change)];
        if (small.seconds < cache_seconds) EXPECT_EQ(small.on, "old");
        else std::cout << "small " << change << ": read on after " << small.seconds << " s, past the cache time: "
                       << small.on << " not checked\n";
        EXPECT_TRUE((deleted ? old_or_error : one_version).contains(small.later)) << small.later;
        if (deleted) {
            EXPECT_TRUE(old_or_error.contains(large.on)) << large.on;
            EXPECT_TRUE(old_or_error.contains(large.later)) << large.later;
        } else {
            EXPECT_EQ(large.later, "new");
        }
    }
    EXPECT_EQ(seen.size(), 10u) << run.out;
}

// A file grown, shrunk or replaced through one drive reads whole on the
// other at its next open, also within the other's cache time: the open finds
// the file as the host has it, and the kernel is not left bounding its reads
// by the size it was given before (the new text cut at the old size). The
// reader looks at the file 0.4 s before each change, well within its cache
// time, so its kernel still holds the old size when it opens it again.
TEST_F(TwoDrives, AFileChangedOnOneDriveReadsWholeAtItsNextOpenOnTheOther) {
    ASSERT_EQ(shell(R"sh(mkdir -p "$A/team/reopened" && printf 'v0\n' > "$A/team/reopened/f")sh").status, 0);
    wait_cache_time();
    const auto run = shell(R"sh(W="$A/team/reopened" R="$B/team/reopened"
for i in 1 2 3 4 5 6 7 8 9; do
  cat "$R/f" > /dev/null
  sleep 0.4
  case $i in
    1|4|7) printf 'and a longer line %s\n' $i >> "$W/f" ;;
    2|5|8) printf 'replaced by a longer text %s\n' $i > "$W/.f.tmp" && mv "$W/.f.tmp" "$W/f" ;;
    *) printf 's%s\n' $i > "$W/f" ;;
  esac
  read_there=$(cat "$R/f"); read_here=$(cat "$W/f")
  if [ "$read_there" = "$read_here" ]; then echo "$i same"; else echo "$i [$read_there] for [$read_here]"; fi
done)sh");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "1 same\n2 same\n3 same\n4 same\n5 same\n6 same\n7 same\n8 same\n9 same\n");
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
    EXPECT_EQ(rewrite_and_close(writer, "**FREE\ndsply 'from b';\n"), EBUSY);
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

// Everyday tools on two workstations: `tail -f` on B of a log A appends
// to; a git repository in an IFS folder edited and pulled through A, its
// status and a pull through B, and B's pull seen through A; `rsync -a
// --delete` into a folder through A while B reads it; a folder removed
// through A while a shell on B is in it and holds one of its files (B then
// reads its file whole or not at all, and the folder is gone for it).
TEST_F(TwoDrives, EverydayToolsOnOneDriveSeeWhatTheOtherChanged) {
    for (const char* tool : {"git", "rsync", "tail"})
        if (shell(std::string("command -v ") + tool).status != 0) GTEST_SKIP() << tool << " is not installed";
    const std::string settle = std::to_string(settle_seconds()) + "\n";
    const std::string set = R"sh(set -e
export HOME="$LOCAL" GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_DATE=@1700000000 GIT_COMMITTER_DATE=@1700000000
TA="$A/team/tools" TB="$B/team/tools" O="$LOCAL/origin" S="$LOCAL/tree"
)sh";
    const auto made = shell(set + R"sh(mkdir -p "$TA/gone/in" "$S/sub" && printf 'held\n' > "$TA/gone/in/h"
printf 'line 1\n' > "$TA/log"
for i in 1 2 3 4 5; do printf 'file %s\n' $i > "$S/f$i"; done; printf 's\n' > "$S/sub/s"
rsync -a --delete "$S/" "$TA/rs/"
git init -q "$O" && cd "$O" && git config user.name T && git config user.email t@example.invalid
printf 'one\n' > a.txt && git add a.txt && git commit -qm one && git clone -q "$O" "$TA/repo"
cd "$TA/repo" && git config user.name T && git config user.email t@example.invalid)sh");
    ASSERT_EQ(made.status, 0) << made.err;
    wait_cache_time();
    const auto run = shell(set + "SETTLE=" + settle + R"sh(tail -f "$TB/log" > "$LOCAL/tail.out" 2>&1 & T=$!
# A shell on B in the folder A removes, holding one of its files.
(cd "$TB/gone/in" && exec 7<h && sleep "$SETTLE" && cat <&7 > "$LOCAL/held.out" 2>&1 || true
ls > "$LOCAL/ls.out" 2>&1 || echo "ls failed" >> "$LOCAL/ls.out") & H=$!
# B reads the folder while rsync changes it through A.
(for i in 1 2 3 4 5 6 7 8 9 10; do cat "$TB/rs/f3" "$TB/rs/f4" > /dev/null 2>&1 || true; done) & R=$!
printf 'line 2\n' >> "$TA/log"
rm "$S/f2" && rm -r "$S/sub" && printf 'changed 3\n' > "$S/f3" && printf 'new\n' > "$S/f9"
rsync -a --delete "$S/" "$TA/rs/"
rm -rf "$TA/gone"
cd "$TA/repo" && printf 'edited on a\n' > a.txt && printf 'n\n' > new.txt
wait $R; wait $H; sleep "$SETTLE"
cd "$TB/repo" && echo "status on b:" && git status --porcelain
cd "$TA/repo" && git checkout -q -- a.txt && rm new.txt
cd "$O" && printf 'two\n' > a.txt && git commit -qam two
cd "$TA/repo" && git pull -q
printf 'line 3\n' >> "$TA/log"
sleep "$SETTLE"
cd "$TB/repo" && echo "after a's pull:" && git status --porcelain && git log --format=%s && cat a.txt
cd "$O" && printf 'three\n' > a.txt && git commit -qam three
cd "$TB/repo" && git pull -q && git fsck --no-progress >/dev/null
sleep "$SETTLE"
cd "$TA/repo" && echo "after b's pull:" && git status --porcelain && git log --format=%s && cat a.txt
kill $T
echo "rs on b:" && diff -r "$S" "$TB/rs" && ls "$TB/rs" | tr '\n' ' ' && echo
! test -e "$TB/gone" && echo "gone on b")sh");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "status on b:\n M a.txt\n?? new.txt\nafter a's pull:\ntwo\none\ntwo\nafter b's pull:\nthree\ntwo\none\n"
              "three\nrs on b:\nf1 f3 f4 f5 f9 \ngone on b\n");
    EXPECT_EQ(file_text(team_->local() / "tail.out"), "line 1\nline 2\nline 3\n");
    const std::string held = file_text(team_->local() / "held.out");
    EXPECT_TRUE(held == "held\n" || held.find("No such file") != std::string::npos) << held;
    // Its listing: empty, or the folder is not there.
    const std::string listed = file_text(team_->local() / "ls.out");
    EXPECT_TRUE(listed.empty() || listed.find("No such file") != std::string::npos) << listed;
}

}  // namespace
}  // namespace two_drives_test
}  // namespace program_test
