// The mount program as its own process on a real FUSE mount against host-sim:
// ordinary shell tools on the drive, what reaches the host, and how each way
// of stopping ends the program. Skips where FUSE cannot mount.

#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "platform/src/fuse/mount.hpp"
#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace program_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMountedBanner = "Press Ctrl+C or send 'stop' on stdin to stop the mount.\n";
constexpr std::string_view kLostConnection =
    "Error: Connection to ZID i host '127.0.0.1' was lost. Check the VPN or network connection, then reconnect the "
    "mount.\n";
// Only guards against waiting for ever on something that never comes.
constexpr auto kPatience = std::chrono::seconds(20);

// Library DRVLIB with one source file per group of checks, each holding
// HELLO and ORDERS, so that the checks sharing a mount never see each
// other's changes.
const std::vector<std::string> kSourceFiles = {"QTOOLS", "QCOPY", "QSAVE", "QTREE", "QSTALE",
                                               "QWATCH", "QMOVE", "QMOVE2", "QTEXT", "QAGAIN"};
const std::string kHello = "**FREE\ndsply 'hello';\n";

boost::json::object drive_host_config() {
    boost::json::array files;
    for (const auto& name : kSourceFiles) {
        files.push_back(
            {{"name", name},
             {"recordLength", 92},
             {"ccsid", 37},
             {"text", "RPG"},
             {"members",
              {{{"name", "HELLO"}, {"type", "RPGLE"}, {"text", "Say hello"}, {"lines", {"**FREE", "dsply 'hello';"}}},
               {{"name", "ORDERS"}, {"type", "RPGLE"}, {"text", "Orders"}, {"lines", {"**FREE"}}}}}});
    }
    return {{"ifsRoot", "ifs"},
            {"libraries", {{{"name", "DRVLIB"}, {"text", "Drive"}, {"sourceFiles", std::move(files)}}}}};
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether `path` is a mount point of this machine now.
bool is_mounted(const fs::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == path.string()) return true;
    }
    return false;
}

struct ShellRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A host-sim of its own with the groups' source files and IFS folders, a
// fresh mount point and the mount program on it. Whatever is left running
// or mounted goes with the object.
class DriveSetting {
public:
    // Why FUSE cannot mount here; empty when it can.
    std::string fuse_missing;

    static std::unique_ptr<DriveSetting> make() {
        auto setting = std::unique_ptr<DriveSetting>(new DriveSetting());
        if (auto available = platform::fuse::check_driver(); !available) {
            setting->fuse_missing = available.error()->display();
            return setting;
        }
        char pattern[] = "/tmp/voduzo-drive-XXXXXX";
        if (!::mkdtemp(pattern)) return nullptr;
        setting->folder_ = pattern;
        fs::create_directory(setting->mount_point());
        fs::create_directory(setting->local());
        return setting;
    }
    ~DriveSetting() {
        if (mount_) {
            mount_->write_input("stop\n");
            mount_->wait_exit();
            mount_.reset();
        }
        // Never leave a mount behind, and never remove files through one.
        if (!folder_.empty() && is_mounted(mount_point())) {
            const std::string command = "fusermount3 -uz '" + mount_point().string() + "' 2>/dev/null";
            [[maybe_unused]] const int ignored = std::system(command.c_str());
        }
        sim_.reset();
        std::error_code error;
        if (!folder_.empty() && !is_mounted(mount_point())) fs::remove_all(folder_, error);
    }

    std::expected<void, std::string> start_host() {
        auto sim = hostsim::testing::HostSim::start(
            {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = drive_host_config()});
        if (!sim) return std::unexpected(sim.error());
        sim_ = std::move(*sim);
        for (const auto& folder : {"tools", "tree"}) {
            for (const auto& [name, text] :
                 {std::pair{"a.txt", "alpha\nneedle one\n"}, {"sub/b.txt", "needle two\n"}}) {
                auto put = put_ifs_file("/" + std::string(folder) + "/" + name, text);
                if (!put) return put;
            }
        }
        return {};
    }
    hostsim::testing::HostSim* host() { return sim_.get(); }
    void kill_host() {
        ::kill(sim_->pid(), SIGKILL);
        sim_.reset();
    }

    // One control request of host-sim, answered with "ok".
    std::expected<boost::json::object, std::string> control(const boost::json::object& request) {
        return sim_->control(request);
    }
    std::expected<void, std::string> put_ifs_file(const std::string& path, const std::string& text) {
        auto answer = control({{"ifsFile", {{"path", path}, {"text", text}}}});
        if (!answer) return std::unexpected(answer.error());
        return {};
    }
    fs::path ifs_root() const { return sim_->dir() / "ifs"; }

    // Another job's edit of a member of DRVLIB; its outcome.
    std::string edit_member(const std::string& file, const std::string& member, const std::vector<std::string>& lines) {
        auto answer = control({{"memberEdit",
                                {{"library", "DRVLIB"},
                                 {"file", file},
                                 {"member", member},
                                 {"lines", boost::json::array(lines.begin(), lines.end())}}}});
        if (!answer) return answer.error();
        const auto* outcome = answer->if_contains("outcome");
        return outcome && outcome->is_string() ? std::string(outcome->as_string()) : "no outcome";
    }
    // The lines of a member of DRVLIB as the host holds them, or one line
    // "missing" when there is no such member.
    std::vector<std::string> host_member(const std::string& file, const std::string& member) {
        auto answer = control({{"memberRecords", {{"library", "DRVLIB"}, {"file", file}, {"member", member}}}});
        if (!answer) return {"missing"};
        std::vector<std::string> lines;
        for (const auto& record : answer->at("records").as_array())
            lines.emplace_back(record.as_object().at("text").as_string());
        return lines;
    }

    // Starts the mount program on the mount point and waits for its banner.
    // Fails with what the program said; `fuse_missing` is set when the
    // program could not mount for want of FUSE.
    std::expected<void, std::string> mount() {
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), mount_point().string());
        mount_ = Child::start(VODUZO_MOUNT_BINARY, std::move(options), {{"ZEZUZ_PASSWORD", "Secret1"}});
        if (!mount_) return std::unexpected("the mount program did not start");
        if (mount_->wait_for_error_text(kMountedBanner)) return {};
        const std::string said = mount_->err();
        if (mount_->wait_exit() == 1 && said.find("FUSE") != std::string::npos) fuse_missing = said;
        mount_.reset();
        return std::unexpected("the drive was not mounted: " + said);
    }
    Child* program() { return mount_.get(); }
    void forget_program() { mount_.reset(); }

    // `script` run by /bin/sh with MNT (the mount point), LIB (library
    // DRVLIB on the drive) and LOCAL (a folder off the drive) set.
    ShellRun shell(const std::string& script) {
        auto child = Child::start("/bin/sh", {"-c", script},
                                  {{"MNT", mount_point().string()},
                                   {"LIB", (mount_point() / "QSYS/DRVLIB").string()},
                                   {"LOCAL", local().string()},
                                   {"LC_ALL", "C"}});
        if (!child) return {};
        const int status = child->wait_exit();
        return {status, child->out(), child->err()};
    }

    fs::path mount_point() const { return folder_ / "drive"; }
    fs::path local() const { return folder_ / "local"; }
    fs::path on_drive(const std::string& relative) const { return mount_point() / relative; }

private:
    DriveSetting() = default;
    std::unique_ptr<hostsim::testing::HostSim> sim_;
    std::unique_ptr<Child> mount_;
    fs::path folder_;
};

// One host and one mount for the whole group; each check works in its own
// source file and IFS folder.
class MountedDrive : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        drive_ = DriveSetting::make();
        if (!drive_ || !drive_->fuse_missing.empty()) return;
        if (auto started = drive_->start_host(); !started) {
            failure_ = "host-sim did not start: " + started.error();
            return;
        }
        if (auto mounted = drive_->mount(); !mounted) failure_ = mounted.error();
    }
    static void TearDownTestSuite() {
        drive_.reset();
        failure_.clear();
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(drive_) << "no temporary folder";
        if (!drive_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << drive_->fuse_missing;
        ASSERT_EQ(failure_, "");
    }

    static ShellRun shell(const std::string& script) { return drive_->shell(script); }
    static std::string drive_text(const std::string& relative) { return file_text(drive_->on_drive(relative)); }
    static std::string host_text(const std::string& relative) { return file_text(drive_->ifs_root() / relative); }

    static inline std::unique_ptr<DriveSetting> drive_;
    static inline std::string failure_;
};

TEST_F(MountedDrive, ShellToolsListReadAndSearchFoldersLibrariesAndSourceFiles) {
    const struct {
        const char* name;
        std::string script;
        std::string exact;                  // the whole output, when given
        std::vector<std::string> contains;  // else pieces of it
    } cases[] = {
        {"ls -la of an IFS folder", "ls -la \"$MNT/tools\"", "", {"-rw------- ", " a.txt\n", "drwx------ ", " sub\n"}},
        {"ls -la of a library", "ls -la \"$LIB\"", "", {"drwx------ ", " QTOOLS\n", " QSAVE\n"}},
        {"ls -la of a source file", "ls -la \"$LIB/QTOOLS\"", "", {"-rw------- ", " HELLO.rpgle\n", " ORDERS.rpgle\n"}},
        {"cat of an IFS file", "cat \"$MNT/tools/a.txt\"", "alpha\nneedle one\n", {}},
        {"cat of a member", "cat \"$LIB/QTOOLS/HELLO.rpgle\"", kHello, {}},
        {"grep -r in an IFS folder",
         "cd \"$MNT\" && grep -r needle tools | sort",
         "tools/a.txt:needle one\ntools/sub/b.txt:needle two\n",
         {}},
        {"grep -r in a source file", "cd \"$LIB\" && grep -r hello QTOOLS", "QTOOLS/HELLO.rpgle:dsply 'hello';\n", {}},
        {"find",
         "cd \"$MNT\" && find tools QSYS/DRVLIB/QTOOLS | sort",
         "QSYS/DRVLIB/QTOOLS\nQSYS/DRVLIB/QTOOLS/HELLO.rpgle\nQSYS/DRVLIB/QTOOLS/ORDERS.rpgle\n"
         "tools\ntools/a.txt\ntools/sub\ntools/sub/b.txt\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = shell(c.script);
        EXPECT_EQ(run.status, 0) << run.err;
        if (!c.exact.empty()) EXPECT_EQ(run.out, c.exact);
        for (const auto& piece : c.contains) EXPECT_NE(run.out.find(piece), std::string::npos) << piece << run.out;
    }
}

TEST_F(MountedDrive, FilesCopiedInAndOutStayByteForByteTheSame) {
    // Bytes of every value, over many of the kernel's requests.
    std::string blob(1024 * 1024 + 17, '\0');
    std::mt19937 random(12);
    for (auto& byte : blob) byte = static_cast<char>(random());
    const auto local = drive_->local();
    std::ofstream(local / "blob", std::ios::binary).write(blob.data(), static_cast<std::streamsize>(blob.size()));
    std::ofstream(local / "NEWMBR.rpgle") << "**FREE\ndsply 'copied';\n";

    const auto run = shell(
        "mkdir \"$MNT/copy\" && cp \"$LOCAL/blob\" \"$MNT/copy/blob.bin\" && cp \"$MNT/copy/blob.bin\" \"$LOCAL/back\" "
        "&& cp \"$LOCAL/NEWMBR.rpgle\" \"$LIB/QCOPY/NEWMBR.rpgle\" && cp \"$LIB/QCOPY/HELLO.rpgle\" \"$LOCAL/\"");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(file_text(local / "back") == blob);
    EXPECT_TRUE(host_text("copy/blob.bin") == blob);
    EXPECT_EQ(file_text(local / "HELLO.rpgle"), kHello);
    EXPECT_EQ(drive_->host_member("QCOPY", "NEWMBR"), (std::vector<std::string>{"**FREE", "dsply 'copied';"}));
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QCOPY/NEWMBR.rpgle"), "**FREE\ndsply 'copied';\n");
}

TEST_F(MountedDrive, EditorSavesOfAMemberReachTheHost) {
    const struct {
        const char* name;
        std::string script;
        std::string line;
    } saves[] = {
        {"truncate and write", "printf '**FREE\\ndsply %s;\\n' \"'in place'\" > \"$LIB/QSAVE/HELLO.rpgle\"",
         "dsply 'in place';"},
        {"temporary member renamed over it",
         "cd \"$LIB/QSAVE\" && printf '**FREE\\ndsply %s;\\n' \"'renamed'\" > HELLOTMP.rpgle && "
         "mv HELLOTMP.rpgle HELLO.rpgle",
         "dsply 'renamed';"},
    };
    const std::string member = "QSYS/DRVLIB/QSAVE/HELLO.rpgle";
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        const auto run = shell(save.script);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(drive_text(member), "**FREE\n" + save.line + "\n");
        EXPECT_EQ(drive_->host_member("QSAVE", "HELLO"), (std::vector<std::string>{"**FREE", save.line}));
        EXPECT_EQ(shell("ls \"$LIB/QSAVE\"").out, "HELLO.rpgle\nORDERS.rpgle\n");
    }
    EXPECT_EQ(drive_->host_member("QSAVE", "HELLOTMP"), std::vector<std::string>{"missing"});

    // sed -i writes its temporary file without a source type: refused, and
    // the member stays as it was.
    const auto sed = shell("sed -i 's/renamed/edited/' \"$LIB/QSAVE/HELLO.rpgle\"");
    EXPECT_NE(sed.status, 0);
    EXPECT_NE(sed.err.find("Input/output error"), std::string::npos) << sed.err;
    EXPECT_EQ(drive_text(member), "**FREE\ndsply 'renamed';\n");
    EXPECT_EQ(drive_->host_member("QSAVE", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'renamed';"}));
    EXPECT_EQ(shell("ls \"$LIB/QSAVE\"").out, "HELLO.rpgle\nORDERS.rpgle\n");
}

TEST_F(MountedDrive, FoldersFilesAndMembersAreMadeMovedAndRemoved) {
    const auto ifs = shell(
        "cd \"$MNT/tree\" && sed -i 's/alpha/omega/' a.txt && mkdir new && mv a.txt new/moved.txt && "
        "mkdir gone && rmdir gone && ! rmdir new 2>/dev/null && rm sub/b.txt && rmdir sub && ls -R .");
    EXPECT_EQ(ifs.status, 0) << ifs.err;
    EXPECT_EQ(ifs.out, ".:\nnew\n\n./new:\nmoved.txt\n");
    EXPECT_EQ(host_text("tree/new/moved.txt"), "omega\nneedle one\n");
    EXPECT_FALSE(fs::exists(drive_->ifs_root() / "tree/a.txt"));
    EXPECT_FALSE(fs::exists(drive_->ifs_root() / "tree/sub"));

    const auto members = shell("cd \"$LIB/QTREE\" && mv ORDERS.rpgle ORDERS2.rpgle && rm HELLO.rpgle && ls");
    EXPECT_EQ(members.status, 0) << members.err;
    EXPECT_EQ(members.out, "ORDERS2.rpgle\n");
    EXPECT_EQ(drive_->host_member("QTREE", "ORDERS2"), std::vector<std::string>{"**FREE"});
    EXPECT_EQ(drive_->host_member("QTREE", "ORDERS"), std::vector<std::string>{"missing"});
    EXPECT_EQ(drive_->host_member("QTREE", "HELLO"), std::vector<std::string>{"missing"});
}

TEST_F(MountedDrive, MovesTheHostCannotRenameAreCopiedAndDeleted) {
    // Between the IFS and a source file, and from one source file into
    // another, the host has no rename: mv is told so (EXDEV) and copies.
    const auto run = shell(
        "mkdir \"$MNT/move\" && printf '**FREE\\ndsply 1;\\n' > \"$MNT/move/NOTE.rpgle\" && "
        "mv \"$MNT/move/NOTE.rpgle\" \"$LIB/QMOVE/\" && mv \"$LIB/QMOVE/HELLO.rpgle\" \"$MNT/move/\" && "
        "mv \"$LIB/QMOVE/ORDERS.rpgle\" \"$LIB/QMOVE2/ORDERS2.rpgle\" && ls \"$MNT/move\" \"$LIB/QMOVE\"");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("NOTE.rpgle"), std::string::npos) << run.out;
    EXPECT_EQ(drive_->host_member("QMOVE", "NOTE"), (std::vector<std::string>{"**FREE", "dsply 1;"}));
    EXPECT_EQ(host_text("move/HELLO.rpgle"), kHello);
    EXPECT_EQ(drive_->host_member("QMOVE", "HELLO"), std::vector<std::string>{"missing"});
    EXPECT_EQ(drive_->host_member("QMOVE2", "ORDERS2"), std::vector<std::string>{"**FREE"});
    EXPECT_EQ(drive_->host_member("QMOVE", "ORDERS"), std::vector<std::string>{"missing"});
    EXPECT_FALSE(fs::exists(drive_->ifs_root() / "move/NOTE.rpgle"));
}

TEST_F(MountedDrive, AWriteOverAnotherJobsChangeIsRefusedAndTheirTextKept) {
    const auto path = drive_->on_drive("QSYS/DRVLIB/QSTALE/HELLO.rpgle");
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buffer[256];
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), static_cast<ssize_t>(kHello.size()));
    EXPECT_EQ(drive_->edit_member("QSTALE", "HELLO", {"**FREE", "dsply 'other job';"}), "applied");
    const std::string mine = "**FREE\ndsply 'mine';\n";
    errno = 0;
    const bool written = ::pwrite(fd, mine.data(), mine.size(), 0) == static_cast<ssize_t>(mine.size());
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    EXPECT_FALSE(written && closed);
    EXPECT_EQ(write_error, EBUSY);
    EXPECT_EQ(drive_->host_member("QSTALE", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'other job';"}));
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QSTALE/HELLO.rpgle"), "**FREE\ndsply 'other job';\n");
}

// A rewrite (O_TRUNC) with text the member cannot hold fails with an errno
// that says why, before anything reaches the host: the member keeps its old
// text, and the drive's standard error names the member, the line and the
// reason. An empty rewrite still empties the member.
TEST_F(MountedDrive, ARewriteTheMemberCannotHoldIsRefusedAndTheOldTextKept) {
    const auto path = drive_->on_drive("QSYS/DRVLIB/QTEXT/HELLO.rpgle");
    const struct {
        const char* name;
        std::string text;
        int error;
        const char* says;  // on the drive's standard error
    } cases[] = {
        {"a character outside CCSID 37", "**FREE\nprice \xE2\x82\xAC" "5\n", EILSEQ,
         "line 2: character '\xE2\x82\xAC' (U+20AC) is not representable in CCSID 37"},
        {"a tab", "**FREE\n\tdsply 'tab';\n", EILSEQ, "line 2: a tab at column 1 cannot be stored"},
        {"a control character", "**FREE\ndsply \x07;\n", EILSEQ, "line 2: control character U+0007 at column 7"},
        {"a line longer than the record", "**FREE\n" + std::string(81, 'x') + "\n", EFBIG,
         "line 2 is too long: it encodes to 81 bytes but the source file allows 80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        errno = 0;
        const bool written = ::write(fd, c.text.data(), c.text.size()) == static_cast<ssize_t>(c.text.size());
        const int write_error = errno;
        errno = 0;
        const bool closed = ::close(fd) == 0;
        const int close_error = errno;
        EXPECT_FALSE(written && closed);
        EXPECT_EQ(written ? close_error : write_error, c.error) << std::strerror(written ? close_error : write_error);
        EXPECT_EQ(drive_->host_member("QTEXT", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'hello';"}));
        EXPECT_EQ(drive_text("QSYS/DRVLIB/QTEXT/HELLO.rpgle"), kHello);
        EXPECT_TRUE(drive_->program()->wait_for_error_text(c.says)) << drive_->program()->err();
        EXPECT_NE(drive_->program()->err().find("DRVLIB/QTEXT(HELLO)"), std::string::npos);
    }
    // ": > M" empties it.
    const auto emptied = shell(": > \"$LIB/QTEXT/ORDERS.rpgle\"");
    EXPECT_EQ(emptied.status, 0) << emptied.err;
    EXPECT_EQ(drive_->host_member("QTEXT", "ORDERS"), std::vector<std::string>{});
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QTEXT/ORDERS.rpgle"), "");
    // A tab the host holds reads as a tab.
    EXPECT_EQ(drive_->edit_member("QTEXT", "ORDERS", {"**FREE", "\tdsply 'tab';"}), "applied");
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while ((seen = drive_text("QSYS/DRVLIB/QTEXT/ORDERS.rpgle")) != "**FREE\n\tdsply 'tab';\n" &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, "**FREE\n\tdsply 'tab';\n");
}

// A member rewritten with ">" right after the drive's own write and a read:
// the drive's own earlier write-backs are no other job's change, so no
// rewrite is refused (EBUSY).
TEST_F(MountedDrive, RewritesRightAfterTheDrivesOwnWriteAreNeverRefused) {
    std::ofstream(drive_->local() / "orig.rpgle") << "a\n";
    // 200 rounds, in shells of 50 (each shell's run is bounded).
    for (int shell_run = 0; shell_run < 4; ++shell_run) {
        SCOPED_TRACE(shell_run);
        const auto loop = shell(
            "i=0; while [ $i -lt 50 ]; do i=$((i+1)); "
            "cp \"$LOCAL/orig.rpgle\" \"$LIB/QAGAIN/HELLO.rpgle\" || { echo \"cp 1, round $i\"; exit 1; }; "
            "cat \"$LIB/QAGAIN/HELLO.rpgle\" >/dev/null || { echo \"cat, round $i\"; exit 1; }; "
            "cp \"$LOCAL/orig.rpgle\" \"$LIB/QAGAIN/HELLO.rpgle\" || { echo \"cp 2, round $i\"; exit 1; }; "
            "printf 'b\\n' > \"$LIB/QAGAIN/HELLO.rpgle\" || { echo \"printf, round $i\"; exit 1; }; done");
        ASSERT_EQ(loop.status, 0) << loop.out << loop.err;
        EXPECT_EQ(drive_->host_member("QAGAIN", "HELLO"), std::vector<std::string>{"b"});
    }
}

TEST_F(MountedDrive, AMemberChangedBehindTheMountShowsThroughIt) {
    const std::string member = "QSYS/DRVLIB/QWATCH/ORDERS.rpgle";
    ASSERT_EQ(drive_text(member), "**FREE\n");
    EXPECT_EQ(drive_->edit_member("QWATCH", "ORDERS", {"**FREE", "dcl-s count int(10);"}), "applied");
    // Within the monitor's second; the bound only stops a test that would
    // otherwise wait for ever.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    std::string seen;
    while ((seen = drive_text(member)) != "**FREE\ndcl-s count int(10);\n" &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, "**FREE\ndcl-s count int(10);\n");
}

TEST_F(MountedDrive, GitCommitsInAnIfsFolder) {
    if (shell("command -v git").status != 0) GTEST_SKIP() << "git is not installed";
    const auto run = shell(
        "export HOME=\"$LOCAL\" GIT_CONFIG_NOSYSTEM=1 && git config --global user.name Tester && "
        "git config --global user.email tester@example.invalid && mkdir \"$MNT/git\" && cd \"$MNT/git\" && "
        "git init -q && printf 'int x;\\n' > x.c && git add x.c && git commit -qm first && "
        "git log --format=%s && git status --porcelain");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "first\n");
    EXPECT_EQ(host_text("git/x.c"), "int x;\n");
}

// Writes through the drive are gathered and sent in batches: what reaches the
// host is the writer's bytes, every batch in order, and a batch the host
// refuses reaches the writer at fsync or close(2), never lost.
TEST_F(MountedDrive, GatheredWritesArriveWholeAndTheirFailuresReachTheWriter) {
    ASSERT_EQ(::mkdir(drive_->on_drive("gather").c_str(), 0755), 0);
    // Over two 4 MiB batches, in the odd pieces a program might write.
    std::string blob(9 * 1024 * 1024 + 5, '\0');
    std::mt19937 random(29);
    for (auto& byte : blob) byte = static_cast<char>(random());
    const auto write_all = [](int fd, std::string_view bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const auto part = bytes.substr(at, piece);
            if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) return false;
        }
        return true;
    };
    {
        const int fd = ::open(drive_->on_drive("gather/whole.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(write_all(fd, blob, 65536 + 3));
        EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_TRUE(host_text("gather/whole.bin") == blob);
    }
    const struct {
        const char* name;
        std::size_t bytes;  // written before the check
        bool fsync;         // the failure reaches fsync (else close)
    } cases[] = {
        {"one batch, fsync", 100000, true},
        {"one batch, close", 100000, false},
        {"a batch sent in the background, close", 5 * 1024 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_->host()->set_fault({.name = "return-code", .server = "file", .request = "write-file"}));
        const auto path = drive_->on_drive(std::string("gather/refused-") + std::to_string(c.bytes) +
                                           (c.fsync ? "-fsync" : "-close"));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Each write(2) may be answered before the host sees it; the refusal
        // comes at the latest with fsync or close(2), and only once.
        const bool written = write_all(fd, std::string_view(blob).substr(0, c.bytes), 65536);
        if (c.fsync) {
            EXPECT_FALSE(written && ::fsync(fd) == 0);
            EXPECT_EQ(::close(fd), 0);
        } else {
            EXPECT_FALSE(written && ::close(fd) == 0);
            if (!written) ::close(fd);
        }
        ASSERT_TRUE(drive_->host()->clear_faults());
        EXPECT_NE(host_text(path.lexically_relative(drive_->mount_point()).string()).size(), c.bytes);
    }
}

// A host and a mount point for each test: the checks that end the program
// or never mount.
class DriveOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        drive_ = DriveSetting::make();
        ASSERT_TRUE(drive_) << "no temporary folder";
        if (!drive_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << drive_->fuse_missing;
        auto started = drive_->start_host();
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override { drive_.reset(); }

    std::unique_ptr<DriveSetting> drive_;
};

TEST_F(DriveOnHost, EachWayOfStoppingEndsTheProgramWithItsStatus) {
    enum class Way { Stop, Interrupt, ExternalUnmount, ConnectionsKilled, HostKilled };
    const struct {
        const char* name;
        Way way;
        int status;
        std::string_view error;  // what standard error ends with
    } cases[] = {
        {"stop on standard input", Way::Stop, 0, "Stopping mount...\n"},
        {"SIGINT", Way::Interrupt, 0, "Stopping mount...\n"},
        {"fusermount3 -u", Way::ExternalUnmount, 0, "Stopping mount...\n"},
        {"every host connection killed", Way::ConnectionsKilled, 1, kLostConnection},
        // Last: the host does not come back.
        {"host killed", Way::HostKilled, 1, kLostConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mounted = drive_->mount();
        if (!drive_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << drive_->fuse_missing;
        ASSERT_TRUE(mounted) << mounted.error();
        ASSERT_TRUE(is_mounted(drive_->mount_point()));
        auto& program = *drive_->program();
        switch (c.way) {
            case Way::Stop:
                program.write_input("stop\n");
                break;
            case Way::Interrupt:
                program.signal(SIGINT);
                break;
            case Way::ExternalUnmount:
                EXPECT_EQ(drive_->shell("fusermount3 -u \"$MNT\"").status, 0);
                break;
            case Way::ConnectionsKilled:
                EXPECT_TRUE(drive_->control({{"killConnections", true}}));
                break;
            case Way::HostKilled:
                drive_->kill_host();
                break;
        }
        // Someone working on the drive meets the loss at once (the health
        // checks would find it within their interval too).
        if (c.status == 1) (void)drive_->shell("ls \"$MNT/tools/absent\"");
        EXPECT_EQ(program.wait_exit(), c.status) << program.err();
        EXPECT_TRUE(program.err().ends_with(c.error)) << program.err();
        EXPECT_EQ(program.out(), "");
        EXPECT_FALSE(is_mounted(drive_->mount_point()));
        drive_->forget_program();
    }
}

TEST_F(DriveOnHost, TheCapabilityReportIsPrintedAndNothingIsMounted) {
    auto options = host_sim_options(rudiv::testing::ports_of(*drive_->host()), drive_->mount_point().string());
    options.push_back("--capabilities");
    auto child = Child::start(VODUZO_MOUNT_BINARY, options, {{"ZEZUZ_PASSWORD", "Secret1"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    EXPECT_TRUE(child->out().starts_with("{\"mcpCommandPolicyVersion\":1,")) << child->out();
    EXPECT_EQ(std::count(child->out().begin(), child->out().end(), '\n'), 1) << child->out();
    EXPECT_EQ(child->err(), "");
    EXPECT_FALSE(is_mounted(drive_->mount_point()));
    const auto counts = rudiv::testing::request_counts(*drive_->host());
    for (const char* server : {"signon", "command", "file"}) EXPECT_EQ(counts.server_total(server), 0) << server;
}

}  // namespace
}  // namespace program_test
