// The mount program as its own process on a real FUSE mount against host-sim:
// ordinary shell tools on the drive, what reaches the host, and how each way
// of stopping ends the program. Skips where FUSE cannot mount.

#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/drive_support.hpp"
#include "mount/tests/program/program_support.hpp"

#include "platform/src/fuse/mount.hpp"
#include "windows-shell-common/library_copy.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"
#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace program_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLostConnection =
    "Error: Connection to ZID i host '127.0.0.1' was lost. Check the VPN or network connection, then reconnect the "
    "mount.\n";
// Only guards against waiting for ever on something that never comes.
constexpr auto kPatience = std::chrono::seconds(20);

// Library DRVLIB with one source file per group of checks, each holding
// HELLO and ORDERS, so that the checks sharing a mount never see each
// other's changes.
const std::vector<std::string> kSourceFiles = {"QTOOLS", "QCOPY",  "QSAVE",  "QTREE",  "QSTALE", "QWATCH",  "QMOVE",
                                               "QMOVE2", "QTEXT",  "QAGAIN", "QTIMES", "QLEFT",  "QSIZE",   "QDEST",
                                               "QPACK",  "QBLOCK", "QLOOK",  "QCASE",  "QMAP",   "QREMADE", "QRACE"};
// The staging member of QLEFT's HELLO.
const std::string kLeftStaging = rudiv::source_write::staging_member_name("QLEFT", "HELLO");
const std::string kHello = "**FREE\ndsply 'hello';\n";

boost::json::object drive_host_config() { return source_library_config("DRVLIB", "Drive", kSourceFiles); }

// A host-sim of its own with the groups' source files and IFS folders, a
// fresh mount point and the mount program on it. Whatever is left running
// or mounted goes with the object.
class DriveSetting {
public:
    // Why FUSE cannot mount here; empty when it can.
    std::string fuse_missing;

    static std::unique_ptr<DriveSetting> make() {
        auto setting = std::unique_ptr<DriveSetting>(new DriveSetting());
        setting->folder_ = drive_folder("/tmp/voduzo-drive-XXXXXX", {"drive", "local"}, setting->fuse_missing);
        return setting->fuse_missing.empty() && setting->folder_.empty() ? nullptr : std::move(setting);
    }
    ~DriveSetting() {
        stop_mount_program(mount_);
        sim_.reset();
        if (!folder_.empty()) remove_drive_folder(folder_, mount_point());
    }

    // The host, then the mount program on it.
    std::expected<void, std::string> start() {
        if (auto started = start_host(); !started) return std::unexpected("host-sim did not start: " + started.error());
        return mount();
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

    // Another job's edit of a member of DRVLIB (its records dated `dates`
    // when given); its outcome.
    std::string edit_member(const std::string& file, const std::string& member, const std::vector<std::string>& lines,
                            const std::vector<std::int64_t>& dates = {}) {
        boost::json::object edit{{"library", "DRVLIB"},
                                 {"file", file},
                                 {"member", member},
                                 {"lines", boost::json::array(lines.begin(), lines.end())}};
        if (!dates.empty()) edit["dates"] = boost::json::array(dates.begin(), dates.end());
        auto answer = control({{"memberEdit", std::move(edit)}});
        if (!answer) return answer.error();
        const auto* outcome = answer->if_contains("outcome");
        return outcome && outcome->is_string() ? std::string(outcome->as_string()) : "no outcome";
    }
    // A member of DRVLIB as the host holds it: its records ("seq", "date",
    // "text"), source type and description ("text").
    std::expected<boost::json::object, std::string> member_records(const std::string& file, const std::string& member) {
        return control({{"memberRecords", {{"library", "DRVLIB"}, {"file", file}, {"member", member}}}});
    }
    // The lines of a member of DRVLIB as the host holds them, or one line
    // "missing" when there is no such member.
    std::vector<std::string> host_member(const std::string& file, const std::string& member) {
        return member_lines(member_records(file, member));
    }

    // Starts the mount program on the mount point and waits for its banner.
    // Fails with what the program said; `fuse_missing` is set when the
    // program could not mount for want of FUSE.
    std::expected<void, std::string> mount(const std::vector<std::string>& extra_options = {}) {
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), mount_point().string());
        options.insert(options.end(), extra_options.begin(), extra_options.end());
        auto started = start_mount_program(std::move(options), fuse_missing);
        if (!started) return std::unexpected(started.error());
        mount_ = std::move(*started);
        return {};
    }
    Child* program() { return mount_.get(); }
    void forget_program() { mount_.reset(); }
    // Stops the mount program (stop on its standard input) and waits for it.
    void unmount() { stop_mount_program(mount_); }

    // `script` run by /bin/sh with MNT (the mount point), LIB (library
    // DRVLIB on the drive) and LOCAL (a folder off the drive) set.
    ShellRun shell(const std::string& script) {
        return run_script(script, {{"MNT", mount_point().string()},
                                   {"LIB", (mount_point() / "QSYS/DRVLIB").string()},
                                   {"LOCAL", local().string()}});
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
class MountedDrive : public SharedSetting<DriveSetting> {
protected:
    static inline std::unique_ptr<DriveSetting>& drive_ = setting_;

    static ShellRun shell(const std::string& script) { return drive_->shell(script); }
    static std::string drive_text(const std::string& relative) { return file_text(drive_->on_drive(relative)); }
    static std::string host_text(const std::string& relative) { return file_text(drive_->ifs_root() / relative); }
    // Runs a check script of mount/tests/program/python in a local folder
    // (which proves the check itself) and in a drive folder, both named
    // `folder`, each COUNT given; the drive's run must say "ok".
    static void check_locally_and_on_drive(const std::string& module, const std::string& script,
                                           const std::string& folder, int local_count, int drive_count) {
        const auto checker = python_check(module, script);
        if (!checker) GTEST_SKIP() << "python3 is not installed";
        const auto local = shell("mkdir \"$LOCAL/" + folder + "\" && " + *checker + " \"$LOCAL/" + folder + "\" " +
                                 std::to_string(local_count));
        ASSERT_EQ(local.status, 0) << local.out << local.err;
        const auto run = shell("mkdir \"$MNT/" + folder + "\" && " + *checker + " \"$MNT/" + folder + "\" " +
                               std::to_string(drive_count));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out.substr(0, 3), "ok ") << run.out;
    }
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
        if (!c.exact.empty()) { EXPECT_EQ(run.out, c.exact); }
        for (const auto& piece : c.contains) EXPECT_NE(run.out.find(piece), std::string::npos) << piece << run.out;
    }
}

TEST_F(MountedDrive, FilesCopiedInAndOutStayByteForByteTheSame) {
    // Bytes of every value, over many of the kernel's requests.
    const std::string blob = random_bytes(1024 * 1024 + 17, 12);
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

// A tree copied into the drive and out again by rsync -a, cp -a and tar:
// the same names, bytes and file times (to the second: tar keeps no more)
// on the drive, on the host and in the copy back. A second rsync finds
// nothing to send (only modes to set again: group and other bits are not
// kept).
TEST_F(MountedDrive, TreesCopiedInAndOutByRsyncCpAndTarComeBackTheSame) {
    const auto tree = drive_->local() / "tree";
    fs::create_directories(tree / "a/b");
    fs::create_directories(tree / "empty");
    fs::create_directories(tree / "with space");
    std::mt19937 random(41);
    for (const auto& [name, size] : {std::pair<std::string, std::size_t>{"a/big.bin", (1u << 20) + 3},
                                     {"a/b/mid.bin", 65537}, {"zero", 0}, {"with space/x.txt", 3}}) {
        std::string bytes(size, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(tree / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(shell("touch -d '2011-02-03 04:05:06.123456789' \"$LOCAL/tree/zero\" && "
                    "touch -d '2012-01-01 00:00:01' \"$LOCAL/tree/a/b/mid.bin\"")
                  .status,
              0);
    const struct {
        const char* name;
        const char* program;
        std::string in;   // $LOCAL/tree to $MNT/round/<name>
        std::string out;  // and back to $LOCAL/back-<name>
    } copies[] = {
        {"rsync", "rsync", "rsync -a \"$LOCAL/tree/\" \"$MNT/round/rsync/\"",
         "rsync -a \"$MNT/round/rsync/\" \"$LOCAL/back-rsync/\""},
        {"cp", "cp", "cp -a \"$LOCAL/tree\" \"$MNT/round/cp\"", "cp -a \"$MNT/round/cp\" \"$LOCAL/back-cp\""},
        {"tar", "tar", "mkdir \"$MNT/round/tar\" && tar cf - -C \"$LOCAL/tree\" . | tar xf - -C \"$MNT/round/tar\"",
         "mkdir \"$LOCAL/back-tar\" && tar cf - -C \"$MNT/round/tar\" . | tar xf - -C \"$LOCAL/back-tar\""},
    };
    ASSERT_EQ(shell("mkdir \"$MNT/round\"").status, 0);
    // Each file's path, size and modification time (seconds), sorted.
    const auto files_of = [](const std::string& folder) {
        return shell("cd '" + folder + "' && find . -type f -printf '%P %s %Ts\\n' | sort");
    };
    const auto expected = files_of(tree.string());
    ASSERT_EQ(expected.status, 0);
    std::string missing;
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.name);
        if (shell(std::string("command -v ") + copy.program).status != 0) {
            missing += std::string(" ") + copy.program;
            continue;
        }
        const std::string on_drive = drive_->on_drive(std::string("round/") + copy.name).string();
        const std::string on_host = (drive_->ifs_root() / "round" / copy.name).string();
        const std::string back = (drive_->local() / (std::string("back-") + copy.name)).string();
        const auto in = shell(copy.in);
        ASSERT_EQ(in.status, 0) << in.err;
        const auto out = shell(copy.out);
        ASSERT_EQ(out.status, 0) << out.err;
        for (const auto& folder : {on_drive, on_host, back}) {
            SCOPED_TRACE(folder);
            const auto compared = shell("diff -r \"$LOCAL/tree\" '" + folder + "'");
            EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
            EXPECT_EQ(files_of(folder).out, expected.out);
        }
        if (std::string_view(copy.name) == "rsync") {
            const auto again = shell("rsync -a --itemize-changes \"$LOCAL/tree/\" \"$MNT/round/rsync/\"");
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.out.find(">f"), std::string::npos) << again.out;
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

TEST_F(MountedDrive, EditorSavesOfAMemberReachTheHost) {
    const struct {
        const char* name;
        std::string script;
        std::string line;
        const char* program = nullptr;  // the save needs it installed
    } saves[] = {
        {"truncate and write", "printf '**FREE\\ndsply %s;\\n' \"'in place'\" > \"$LIB/QSAVE/HELLO.rpgle\"",
         "dsply 'in place';"},
        {"truncated through its handle, then written (vim's save where it keeps no backup beside the file)",
         base::testing::python3() +
             " -c 'import os,sys; fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT); os.ftruncate(fd, 0); "
             "os.write(fd, b\"**FREE\\ndsply 1;\\n\"); os.fsync(fd); os.close(fd)' \"$LIB/QSAVE/HELLO.rpgle\"",
         "dsply 1;"},
        {"vim", "HOME=\"$LOCAL\" vim -u NONE -i NONE -N -n -es -c '2s/.*/dsply 2;/' -c wq \"$LIB/QSAVE/HELLO.rpgle\"",
         "dsply 2;", "vim"},
        {"the old member renamed away, a new one written, the old one removed (a backup by rename)",
         "cd \"$LIB/QSAVE\" && mv HELLO.rpgle HELLOBAK.rpgle && printf '**FREE\\ndsply 3;\\n' > HELLO.rpgle && "
         "rm HELLOBAK.rpgle",
         "dsply 3;"},
        {"temporary member renamed over it",
         "cd \"$LIB/QSAVE\" && printf '**FREE\\ndsply %s;\\n' \"'renamed'\" > HELLOTMP.rpgle && "
         "mv HELLOTMP.rpgle HELLO.rpgle",
         "dsply 'renamed';"},
    };
    const std::string member = "QSYS/DRVLIB/QSAVE/HELLO.rpgle";
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        if (save.program && shell(std::string("command -v ") + save.program).status != 0) {
            std::cout << save.name << ": skipped, " << save.program << " is not installed\n";
            continue;
        }
        const auto run = shell(save.script);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(drive_text(member), "**FREE\n" + save.line + "\n");
        EXPECT_EQ(drive_->host_member("QSAVE", "HELLO"), (std::vector<std::string>{"**FREE", save.line}));
        EXPECT_EQ(shell("ls \"$LIB/QSAVE\"").out, "HELLO.rpgle\nORDERS.rpgle\n");
    }
    EXPECT_EQ(drive_->host_member("QSAVE", "HELLOTMP"), std::vector<std::string>{"missing"});

    // sed -i writes its temporary file without a source type: refused as a
    // name no member can have, and the member stays as it was.
    const auto sed = shell("sed -i 's/renamed/edited/' \"$LIB/QSAVE/HELLO.rpgle\"");
    EXPECT_NE(sed.status, 0);
    EXPECT_NE(sed.err.find("Invalid argument"), std::string::npos) << sed.err;
    EXPECT_EQ(drive_text(member), "**FREE\ndsply 'renamed';\n");
    EXPECT_EQ(drive_->host_member("QSAVE", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'renamed';"}));
    EXPECT_EQ(shell("ls \"$LIB/QSAVE\"").out, "HELLO.rpgle\nORDERS.rpgle\n");
}

// A member saved as editors save it: emptied by its open (O_TRUNC) and its
// new text written in blocks of a few KiB (python in 4 KiB blocks; vim, which
// writes its buffer in blocks of 8 KiB). The host holds the new text byte for
// byte after one save (one unit of work), the member keeps its description,
// and the lines the save left as they were keep their dates. Each save has a
// member of its own, given its old text before the drive first looks at it
// (vim refuses to write a file whose size changed since it read it).
TEST_F(MountedDrive, AMemberSavedInSmallBlocksIsSavedOnceByteForByte) {
    constexpr std::int64_t kOldDate = 200101;  // YYMMDD
    const auto old_line = [](std::size_t i) { return fmt::format("dsply 'line {:04} of the old text';", i); };
    std::vector<std::string> old_lines;
    for (std::size_t i = 0; i < 1200; ++i) old_lines.push_back(old_line(i));
    const struct {
        const char* name;
        const char* member;
        const char* description;
        std::string script;
        std::function<std::string(std::size_t)> line;  // the new text's line i
        std::size_t lines;
        const char* program = nullptr;  // the save needs it installed
    } saves[] = {
        {"python, 4 KiB a write", "HELLO", "Say hello",
         base::testing::python3() + " -c 'import os,sys; text = open(sys.argv[2], \"rb\").read(); "
                                    "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)\n"
                                    "for at in range(0, len(text), 4096):\n"
                                    "    block = memoryview(text)[at:at + 4096]\n"
                                    "    while block: block = block[os.write(fd, block):]\n"
                                    "os.close(fd)' \"$LIB/QBLOCK/HELLO.rpgle\" \"$LOCAL/block-save.rpgle\"",
         [&](std::size_t i) {
             if (i >= 1200) return fmt::format("dsply 'line {:04} added';", i);
             return i % 10 == 3 ? fmt::format("dsply 'line {:04} of the new text';", i) : old_line(i);
         },
         1250},
        {"vim", "ORDERS", "Orders",
         "HOME=\"$LOCAL\" vim -u NONE -i NONE -N -n -es -c 'g/5 of the/s/old/vim/' -c wq "
         "\"$LIB/QBLOCK/ORDERS.rpgle\" </dev/null",
         [&](std::size_t i) {
             return i % 10 == 5 ? fmt::format("dsply 'line {:04} of the vim text';", i) : old_line(i);
         },
         1200, "vim"},
    };
    for (const auto& save : saves)
        ASSERT_EQ(drive_->edit_member("QBLOCK", save.member, old_lines,
                                      std::vector<std::int64_t>(old_lines.size(), kOldDate)),
                  "applied");
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        if (save.program && shell(std::string("command -v ") + save.program).status != 0) {
            std::cout << save.name << ": skipped, " << save.program << " is not installed\n";
            continue;
        }
        std::vector<std::string> new_lines;
        std::string text;
        for (std::size_t i = 0; i < save.lines; ++i) {
            new_lines.push_back(save.line(i));
            text += new_lines.back() + "\n";
        }
        std::ofstream(drive_->local() / "block-save.rpgle", std::ios::binary) << text;
        const auto saves_before = rudiv::testing::request_counts(*drive_->host()).command("COMMIT");
        const auto run = shell(save.script);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(rudiv::testing::request_counts(*drive_->host()).command("COMMIT"), saves_before + 1);
        EXPECT_TRUE(drive_text(std::string("QSYS/DRVLIB/QBLOCK/") + save.member + ".rpgle") == text)
            << "the drive's text differs from the saved one";
        auto records = drive_->member_records("QBLOCK", save.member);
        ASSERT_TRUE(records) << records.error();
        EXPECT_EQ(records->at("text").as_string(), save.description);
        std::string held;
        std::size_t kept_dates = 0;
        std::vector<std::size_t> moved_dates;
        const auto& held_records = records->at("records").as_array();
        for (std::size_t i = 0; i < held_records.size(); ++i) {
            const auto& record = held_records[i].as_object();
            held += std::string(record.at("text").as_string()) + "\n";
            const bool untouched = i < old_lines.size() && i < new_lines.size() && new_lines[i] == old_lines[i];
            const bool dated_before = record.at("date").to_number<std::int64_t>() == kOldDate;
            if (untouched && dated_before) ++kept_dates;
            if (untouched != dated_before) moved_dates.push_back(i);
        }
        EXPECT_TRUE(held == text) << "the host's text differs from the saved one";
        EXPECT_EQ(held_records.size(), new_lines.size());
        EXPECT_EQ(moved_dates, std::vector<std::size_t>{}) << "lines whose date does not say whether they changed";
        EXPECT_EQ(kept_dates, 1080u);
    }
}

// While a member's new text collects on its writer (python, 4 KiB blocks;
// mount/tests/program/python/member_save_check.py), another descriptor reads
// the old text, and stat(2) and fstat(2) show the size the writer's text has
// (as for a file being written); fsync(2) saves the new text, once, and the
// close after saves nothing more.
TEST_F(MountedDrive, AMembersOldTextShowsUntilItsNewTextIsSaved) {
    const auto checker = python_check("os", "member_save_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    // A text longer than the member's, then one shorter than that: the size
    // shown is the writer's either way, not the larger of the two.
    for (const std::size_t lines : {400u, 200u}) {
        SCOPED_TRACE(lines);
        std::string text;
        for (std::size_t i = 0; i < lines; ++i)
            text += fmt::format("dsply 'line {:04} of a text saved by fsync';\n", i);
        std::ofstream(drive_->local() / "look-save.rpgle", std::ios::binary) << text;
        const auto saves_before = rudiv::testing::request_counts(*drive_->host()).command("COMMIT");
        const auto run = shell(*checker + " \"$LIB/QLOOK/HELLO.rpgle\" \"$LOCAL/look-save.rpgle\"");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "ok\n");
        EXPECT_EQ(rudiv::testing::request_counts(*drive_->host()).command("COMMIT"), saves_before + 1);
        EXPECT_EQ(drive_->host_member("QLOOK", "HELLO").size(), lines);
        EXPECT_TRUE(drive_text("QSYS/DRVLIB/QLOOK/HELLO.rpgle") == text);
    }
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

// The host finds a library, file or member whatever the case of its name:
// a member made as new.rpgle is listed as NEW.rpgle and stays new.rpgle to
// every later call, its folder listed or not. A name the host cannot give a
// member is refused as invalid (EINVAL), not as an I/O error, and nothing
// is made.
TEST_F(MountedDrive, AMembersNameIsFoundInAnyCaseAndANameNoMemberCanHaveIsInvalid) {
    const fs::path folder = drive_->on_drive("QSYS/DRVLIB/QCASE");
    const int fd = ::open((folder / "new.rpgle").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string text = "**FREE\ndsply 'new';\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder)) listed.insert(entry.path().filename().string());
    EXPECT_EQ(listed, (std::set<std::string>{"HELLO.rpgle", "NEW.rpgle", "ORDERS.rpgle"}));
    for (const char* name : {"new.rpgle", "NEW.rpgle", "New.Rpgle", "hello.rpgle", "HELLO.RPGLE"}) {
        struct stat st {};
        EXPECT_EQ(::stat((folder / name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
    }
    EXPECT_EQ(file_text(folder / "new.rpgle"), text);
    EXPECT_EQ(drive_->host_member("QCASE", "NEW"), (std::vector<std::string>{"**FREE", "dsply 'new';"}));

    for (const char* name : {"TOOLONGNAME1.rpgle", "BAD NAME.rpgle", "NOEXT", "9BAD.rpgle"}) {
        errno = 0;
        const int made = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_EQ(made, -1) << name;
        EXPECT_EQ(errno, EINVAL) << name << ": " << std::strerror(errno);
        if (made >= 0) ::close(made);
    }
    errno = 0;
    EXPECT_EQ(::rename((folder / "HELLO.rpgle").c_str(), (folder / "TOOLONGNAME1.rpgle").c_str()), -1);
    EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    listed.clear();
    for (const auto& entry : fs::directory_iterator(folder)) listed.insert(entry.path().filename().string());
    EXPECT_EQ(listed, (std::set<std::string>{"HELLO.rpgle", "NEW.rpgle", "ORDERS.rpgle"}));

    // The library in lower case: its source files are folders there too.
    const auto lower = shell("cd \"$MNT/QSYS\" && ls drvlib > \"$LOCAL/lower\" && ls DRVLIB | cmp - \"$LOCAL/lower\" && "
                             "cat drvlib/qcase/new.rpgle");
    EXPECT_EQ(lower.status, 0) << lower.out << lower.err;
    EXPECT_EQ(lower.out, text);
}

// A name no entry of the drive can have (a character the host's names do
// not allow, a trailing full stop or blank, a control character, a
// backslash, bytes that are not UTF-8) names nothing: a look finds nothing
// (ENOENT, as for a QSYS name no member can have), and only making it is
// refused as invalid (EINVAL). A checkout of a repository holding such a
// name (git looks before it makes) writes the other files and names the one
// it could not make, instead of failing at its first look ("cannot stat").
TEST_F(MountedDrive, ANameNoEntryCanHaveIsNotFoundAndMakingItIsInvalid) {
    const fs::path folder = drive_->on_drive("oddnames");
    ASSERT_TRUE(fs::create_directory(folder));
    std::ofstream(folder / "kept.txt") << "kept\n";
    for (const std::string name :
         {"a:b", "a*", "what?", "a\"b", "a<b>", "a|b", "trail.", "trail ", "tab\tx", "back\\slash", "bad\xff"}) {
        SCOPED_TRACE(name);
        const fs::path path = folder / name;
        struct stat st {};
        errno = 0;
        EXPECT_EQ(::lstat(path.c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(::unlink(path.c_str()), -1);
        EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
        errno = 0;
        const int made = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_EQ(made, -1);
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
        if (made >= 0) ::close(made);
        errno = 0;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), -1);
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(::rename((folder / "kept.txt").c_str(), path.c_str()), -1);
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    }
    EXPECT_EQ(file_text(folder / "kept.txt"), "kept\n");
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder)) listed.insert(entry.path().filename().string());
    EXPECT_EQ(listed, std::set<std::string>{"kept.txt"});

    if (shell("command -v git").status != 0) GTEST_SKIP() << "git is not installed";
    const auto cloned = shell(
        "export GIT_CONFIG_NOSYSTEM=1 HOME=\"$LOCAL\" && git init -q \"$LOCAL/oddrepo\" && cd \"$LOCAL/oddrepo\" && "
        "printf 'one\\n' > 'a:b' && printf 'two\\n' > two.txt && git add . && "
        "git -c user.name=u -c user.email=u@example.com commit -qm files && "
        "git clone -q \"$LOCAL/oddrepo\" \"$MNT/oddnames/clone\" 2>&1 | grep -e '^error' ; cat "
        "\"$MNT/oddnames/clone/two.txt\"");
    EXPECT_EQ(cloned.out, "error: unable to create file a:b: Invalid argument\ntwo\n") << cloned.err;
}

// Libraries, source files and other objects are not made, renamed or
// removed through the drive: each is refused as not supported (EOPNOTSUPP,
// not an I/O error), and the host keeps them.
TEST_F(MountedDrive, WhatTheDriveDoesNotDoInQsysIsRefusedAsNotSupported) {
    const fs::path qsys = drive_->on_drive("QSYS");
    const fs::path library = qsys / "DRVLIB";
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"mkdir of a library", [&] { return ::mkdir((qsys / "NEWLIB").c_str(), 0700); }},
        {"mkdir of a source file", [&] { return ::mkdir((library / "QNEWSRC").c_str(), 0700); }},
        {"mkdir in a source file", [&] { return ::mkdir((library / "QCASE" / "SUB").c_str(), 0700); }},
        {"rename of a library", [&] { return ::rename(library.c_str(), (qsys / "DRVLIB2").c_str()); }},
        {"rename of a source file",
         [&] { return ::rename((library / "QCASE").c_str(), (library / "QCASE2").c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
    }
    EXPECT_TRUE(fs::is_directory(library / "QCASE"));
    EXPECT_FALSE(fs::exists(qsys / "NEWLIB"));
    EXPECT_FALSE(fs::exists(library / "QNEWSRC"));
    EXPECT_FALSE(fs::exists(library / "QCASE2"));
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
    EXPECT_EQ(rewrite_and_close(fd, "**FREE\ndsply 'mine';\n"), EBUSY);
    EXPECT_EQ(drive_->host_member("QSTALE", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'other job';"}));
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QSTALE/HELLO.rpgle"), "**FREE\ndsply 'other job';\n");
    // The same when the change the process makes after its read is a size
    // change or a write in place: refused at once, before the member's text
    // is touched. An editor's save that opens the member anew with O_TRUNC
    // is refused at that open.
    const struct {
        const char* member;
        std::function<int(int fd, const std::string& path)> change;
    } after_read[] = {
        {"EMPTIED", [](int fd, const std::string&) { return ::ftruncate(fd, 0); }},
        {"GROWN", [](int fd, const std::string&) { return ::ftruncate(fd, 100); }},
        {"PATCHED", [](int fd, const std::string&) { return ::pwrite(fd, "X", 1, 3) == 1 ? 0 : -1; }},
        {"SAVED",
         [](int, const std::string& path) {
             const int again = ::open(path.c_str(), O_WRONLY | O_TRUNC);
             if (again < 0) return -1;
             const int error = rewrite_and_close(again, "**FREE\ndsply 'mine';\n");
             errno = error;
             return error == 0 ? 0 : -1;
         }},
    };
    for (const auto& c : after_read) {
        SCOPED_TRACE(c.member);
        const auto member = drive_->on_drive(std::string("QSYS/DRVLIB/QSTALE/") + c.member + ".rpgle").string();
        std::ofstream(member) << kHello;
        ASSERT_EQ(drive_->host_member("QSTALE", c.member), (std::vector<std::string>{"**FREE", "dsply 'hello';"}));
        const int held = ::open(member.c_str(), O_RDWR);
        ASSERT_GE(held, 0) << std::strerror(errno);
        EXPECT_EQ(::read(held, buffer, sizeof buffer), static_cast<ssize_t>(kHello.size()));
        EXPECT_EQ(drive_->edit_member("QSTALE", c.member, {"**FREE", "dsply 'other job';"}), "applied");
        errno = 0;
        const int changed = c.change(held, member);
        const int error = errno;
        EXPECT_EQ(::close(held), 0) << std::strerror(errno);
        EXPECT_EQ(changed, -1);
        EXPECT_EQ(error, EBUSY) << std::strerror(error);
        EXPECT_EQ(drive_->host_member("QSTALE", c.member),
                  (std::vector<std::string>{"**FREE", "dsply 'other job';"}));
    }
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
        {"bytes that are not UTF-8", "**FREE\nprice \xE4 5\n", EILSEQ,
         "/QSYS/DRVLIB/QTEXT/HELLO.rpgle was not saved: its text is not UTF-8 (invalid utf-8 sequence of 1 bytes "
         "from index 13); nothing was written. The member keeps its old text."},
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
    // The same through a shell's ">", which closes a first descriptor of the
    // file before the command writes: nothing reaches the host at that close.
    // The text is refused at the last close, which a shell does not check
    // (its status says nothing): the drive's standard error tells it.
    const auto redirected = shell(
        "printf '**FREE\\n\\nprice \xE2\x82\xAC"
        "5\\n' > \"$LIB/QTEXT/HELLO.rpgle\"");
    EXPECT_TRUE(
        drive_->program()->wait_for_error_text("line 3: character '\xE2\x82\xAC' (U+20AC) is not representable"))
        << redirected.status << drive_->program()->err();
    EXPECT_EQ(drive_->host_member("QTEXT", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'hello';"}));
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QTEXT/HELLO.rpgle"), kHello);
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
    // Each refusal was told once, though the close, the cleanup and the
    // last close of its descriptor each tried the text again.
    const std::string told = drive_->program()->err();
    const auto times = [&](const std::string& says) {
        std::size_t n = 0;
        for (auto at = told.find(says); at != std::string::npos; at = told.find(says, at + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) EXPECT_EQ(times(c.says), 1u) << c.name << "\n" << told;
    EXPECT_EQ(times("line 3: character '\xE2\x82\xAC' (U+20AC) is not representable"), 1u) << told;
}

// A process that removes a member it wrote and makes it again (a script's
// "rm" and ">" in one shell, a program that replaces its output) saves the
// new member's text: what it knew of the removed member is no other job's
// change of the new one.
TEST_F(MountedDrive, AMemberRemovedAndMadeAgainByOneProcessTakesItsNewText) {
    const auto run = shell(
        // The shell's own printf and read: the same process throughout.
        "M=\"$LIB/QREMADE/NEW.rpgle\"; printf '**FREE\\n// one\\n' > \"$M\" && "
        "rm \"$M\" && printf '**FREE\\n// two\\n' > \"$M\" && "
        "H=\"$LIB/QREMADE/HELLO.rpgle\"; read line < \"$H\" && rm \"$H\" && printf '**FREE\\n// again\\n' > \"$H\"");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(drive_->host_member("QREMADE", "NEW"), (std::vector<std::string>{"**FREE", "// two"}));
    EXPECT_EQ(drive_->host_member("QREMADE", "HELLO"), (std::vector<std::string>{"**FREE", "// again"}));
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QREMADE/NEW.rpgle"), "**FREE\n// two\n");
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

// A file another job made just after the drive found its name missing: an
// open(2) that may create the file (a shell's ">" and ">>") opens the one
// that is there now, as on a local disk, instead of failing with ENOENT;
// with O_EXCL it fails with EEXIST.
TEST_F(MountedDrive, AnOpenThatMayCreateAFileAnotherJobJustMadeOpensThatFile) {
    ASSERT_EQ(::mkdir(drive_->on_drive("made").c_str(), 0755), 0);
    const std::string theirs = "their text\n";
    const struct {
        const char* name;
        int flags;
        std::string after;  // the host's text after "mine\n" was written; empty: refused (EEXIST)
    } cases[] = {
        {"truncated", O_WRONLY | O_CREAT | O_TRUNC, "mine\n"},
        {"appended", O_WRONLY | O_CREAT | O_APPEND, theirs + "mine\n"},
        {"overwritten", O_RDWR | O_CREAT, "mine\n" + theirs.substr(5)},
        {"exclusive", O_WRONLY | O_CREAT | O_EXCL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string relative = std::string("made/") + c.name;
        const auto path = drive_->on_drive(relative);
        struct stat seen {};
        ASSERT_NE(::stat(path.c_str(), &seen), 0);
        ASSERT_TRUE(drive_->put_ifs_file("/" + relative, theirs));
        errno = 0;
        const int fd = ::open(path.c_str(), c.flags, 0644);
        if (c.after.empty()) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(host_text(relative), theirs);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "mine\n", 5), 5) << std::strerror(errno);
        EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_EQ(host_text(relative), c.after);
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

// The value the drive announced on its standard error after `label` (the
// rest of that line), empty when it announced none.
std::string announced_value(const std::string& err, std::string_view label) {
    const auto at = err.find(label);
    if (at == std::string::npos) return std::string();
    const auto from = at + label.size();
    return err.substr(from, err.find('\n', from) - from);
}

// What a program copying into the drive from elsewhere asks of the mount's
// command socket: the selection of some members (by paths, then by its
// ticket) and, after its copy changed a folder behind the mount, the refresh
// of that folder, after which the drive lists what the host now holds.
TEST_F(MountedDrive, CopySelectionsAndTheDestinationRefreshOnTheCommandSocket) {
    // The pipe services are announced after the banner; the SQL lines last.
    ASSERT_TRUE(drive_->program()->wait_for_error_line("SQL instance ID: ")) << drive_->program()->err();
    const std::string err = drive_->program()->err();
    const auto printed = [&err](std::string_view label) { return announced_value(err, label); };
    const std::string socket = printed("Command socket: ");
    const std::string mount_id = printed("Mount ID: ");
    ASSERT_FALSE(socket.empty() || mount_id.empty()) << err;
    // The drive publishes its mount id in the kernel's mount table, where the
    // programs that look for running drives find it.
    const auto table = windows_shell_common::library_copy::read_mount_table();
    ASSERT_TRUE(table) << table.error();
    const auto drives = windows_shell_common::library_copy::drive_mounts(*table, ::geteuid());
    ASSERT_TRUE(drives) << drives.error();
    const auto published = std::ranges::find(*drives, drive_->mount_point().string(),
                                             &windows_shell_common::library_copy::DriveMount::mount_point);
    ASSERT_NE(published, drives->end()) << *table;
    EXPECT_EQ(fmt::format("{:08X}", published->mount_id), mount_id);
    EXPECT_FALSE(published->label.empty());
    const auto below = windows_shell_common::library_copy::mount_for_path(
        (drive_->mount_point() / "QSYS" / "DRVLIB").string(), true);
    ASSERT_TRUE(below) << below.error();
    EXPECT_EQ(*below, (windows_shell_common::library_copy::MountedPath{published->mount_id, "QSYS/DRVLIB"}));
    const auto ask = [&](const std::string& members) {
        const std::string line =
            metadata_pipe_test::exchange(socket, R"({"version":1,"zizirUr":")" + mount_id + R"(","id":"d",)" +
                                                     members + "}\n")
                .value_or("no answer");
        boost::system::error_code ec;
        auto parsed = boost::json::parse(line, ec);
        EXPECT_FALSE(ec) << line;
        return ec || !parsed.is_object() ? boost::json::object() : parsed.as_object();
    };
    auto copy = ask(
        R"("type":"getCopyContext","paths":["QSYS/DRVLIB/QDEST/HELLO.rpgle","QSYS/DRVLIB/QDEST/ORDERS.rpgle"])");
    ASSERT_EQ(copy["ok"], true) << boost::json::serialize(copy);
    auto selection = copy["selection"].as_object();
    EXPECT_EQ(selection["kind"], "members");
    EXPECT_EQ(selection["library"], "DRVLIB");
    EXPECT_EQ(selection["sourceFile"], "QDEST");
    EXPECT_EQ(boost::json::serialize(selection["paths"]),
              R"(["/QSYS.LIB/DRVLIB.LIB/QDEST.FILE/HELLO.MBR","/QSYS.LIB/DRVLIB.LIB/QDEST.FILE/ORDERS.MBR"])");
    const std::string ticket(selection["ticket"].as_string());
    auto again = ask(R"("type":"getCopyContext","ticket":")" + ticket + "\"");
    EXPECT_EQ(again["selection"], copy["selection"]) << boost::json::serialize(again);

    ASSERT_EQ(shell("ls \"$LIB/QDEST\"").out, "HELLO.rpgle\nORDERS.rpgle\n");
    ASSERT_TRUE(drive_->control({{"memberDelete", {{"library", "DRVLIB"}, {"file", "QDEST"}, {"member", "ORDERS"}}}}));
    auto refreshed = ask(R"("type":"refreshCopyTarget","path":"/QSYS/DRVLIB/QDEST")");
    EXPECT_EQ(refreshed["refreshed"], true) << boost::json::serialize(refreshed);
    EXPECT_EQ(shell("ls \"$LIB/QDEST\"").out, "HELLO.rpgle\n");
    // A selection whose first item the host no longer has.
    ASSERT_TRUE(drive_->control({{"memberDelete", {{"library", "DRVLIB"}, {"file", "QDEST"}, {"member", "HELLO"}}}}));
    EXPECT_EQ(ask(R"("type":"getCopyContext","ticket":")" + ticket + "\"")["error"], "The selected item is unavailable");
}

// The tool modes that work on what this mount selected: an export of a
// ticket the mount issued, and a library copy whose source path lies on the
// drive, each asking the running mount over its command pipe.
TEST_F(MountedDrive, AnExportAndALibraryCopyTakeTheirSelectionFromTheRunningMount) {
    ASSERT_TRUE(drive_->program()->wait_for_error_line("SQL instance ID: ")) << drive_->program()->err();
    const std::string err = drive_->program()->err();
    const auto printed = [&err](std::string_view label) { return announced_value(err, label); };
    const std::string socket = printed("Command socket: ");
    const std::string mount_id = printed("Mount ID: ");
    const std::string runtime = drive_->program()->runtime_path();
    ASSERT_FALSE(socket.empty() || mount_id.empty() || runtime.empty()) << err;
    const auto ports = rudiv::testing::ports_of(*drive_->host());
    std::vector<std::string> options = host_sim_options(ports, "");
    options.resize(options.size() - 2);  // no mount point

    // The export: a ticket for two members of QPACK.
    const std::string line =
        metadata_pipe_test::exchange(socket, R"({"version":1,"zizirUr":")" + mount_id +
                                                 R"(","id":"p","type":"getCopyContext","paths":)"
                                                 R"(["QSYS/DRVLIB/QPACK/HELLO.rpgle","QSYS/DRVLIB/QPACK/ORDERS.rpgle"]})" "\n")
            .value_or("no answer");
    auto copy = boost::json::parse(line).as_object();
    ASSERT_EQ(copy["ok"], true) << line;
    const std::string ticket(copy["selection"].as_object()["ticket"].as_string());
    const fs::path package = drive_->local() / "qpack.savfx";
    {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.begin(), "--archive-export");
        auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), arguments,
                                  {{"XDG_RUNTIME_DIR", runtime},
                                   {"ZEZUZ_PASSWORD", "Secret1"},
                                   {"VODUZO_COPY_SOURCE_MOUNT_ID", mount_id},
                                   {"VODUZO_COPY_SELECTION_TICKET", ticket}});
        ASSERT_TRUE(child);
        child->write_input(R"({"type":"export","outputPath":")" + package.string() +
                           R"(","maximumArchiveBytes":16777216,"targetRelease":"*CURRENT"})" "\n");
        // The end of input would cancel the export: it comes after the result.
        EXPECT_TRUE(child->wait_for_output_text(R"("type":"archiveExportResult")")) << child->out();
        child->close_input();
        EXPECT_EQ(child->wait_exit(), 0) << child->out() << child->err();
        const std::string out = child->out();
        const auto last = out.rfind('\n', out.size() - 2);
        const std::string result = out.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_NE(result.find(R"("ok":true)"), std::string::npos) << out;
        EXPECT_NE(result.find(R"("type":"archiveExportResult")"), std::string::npos) << out;
        ASSERT_TRUE(fs::exists(package));
        if (shell("command -v unzip").status == 0) {
            const auto tested = shell("unzip -t '" + package.string() + "'");
            EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
            EXPECT_NE(tested.out.find("objects.savf"), std::string::npos) << tested.out;
        }
    }

    // The library copy: DRVLIB into a new library of a second host that
    // serves the same ports on 127.0.0.2.
    boost::json::object extra{{"serialNumber", "SIMDST02"},
                              {"listenAddress", "127.0.0.2"},
                              {"ports", boost::json::object{{"signon", ports.signon_port},
                                                            {"command", ports.command_port},
                                                            {"file", ports.file_port}}}};
    auto destination =
        hostsim::testing::HostSim::start({.tls = hostsim::testing::TlsIdentity::None, .extra = std::move(extra)});
    if (!destination) GTEST_SKIP() << "a second host-sim on 127.0.0.2 did not start: " << destination.error();
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.begin(), "--library-copy");
    auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), arguments,
                              {{"XDG_RUNTIME_DIR", runtime},
                               {"ZEZUZ_PASSWORD", "Secret1"},
                               {"VODUZO_COPY_SOURCE_MOUNT_ID", mount_id},
                               // The library's path on the drive, as the mount names its items.
                               {"VODUZO_COPY_SOURCE_PATH", "QSYS/DRVLIB"},
                               {"VODUZO_COPY_DESTINATION_PASSWORD", "Secret1"},
                               {"VODUZO_COPY_DESTINATION_HOST", "127.0.0.2"},
                               {"VODUZO_COPY_DESTINATION_USER", "testuser"}});
    ASSERT_TRUE(child);
    child->write_input(R"({"type":"preview","sourceLibrary":"DRVLIB","destinationLibrary":"COPYLIB",)"
                       R"("maximumArchiveBytes":67108864,"targetRelease":"*CURRENT"})" "\n");
    std::size_t at = 0;
    ASSERT_TRUE(child->wait_for_output_line(at)) << child->err();
    const std::string preview = child->out().substr(0, child->out().find('\n'));
    at = preview.size() + 1;
    auto previewed = boost::json::parse(preview).as_object();
    ASSERT_EQ(previewed["type"], "libraryCopyPreview") << preview;
    ASSERT_EQ(previewed["canExecute"], true) << preview;
    const std::string id(previewed["operationId"].as_string());
    child->write_input(R"({"type":"execute","operationId":")" + id + "\"}\n");
    std::string result;
    while (result.empty() && child->wait_for_output_line(at)) {
        const auto end = child->out().find('\n', at);
        const std::string next = child->out().substr(at, end - at);
        at = end + 1;
        if (next.find(R"("type":"libraryCopyResult")") != std::string::npos) result = next;
    }
    child->close_input();
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    ASSERT_FALSE(result.empty()) << child->out() << child->err();
    EXPECT_NE(result.find(R"("ok":true)"), std::string::npos) << result;
    auto copied = (*destination)->control(
        {{"memberRecords", {{"library", "COPYLIB"}, {"file", "QPACK"}, {"member", "HELLO"}}}});
    auto original = drive_->control({{"memberRecords", {{"library", "DRVLIB"}, {"file", "QPACK"}, {"member", "HELLO"}}}});
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_TRUE(original) << original.error();
    EXPECT_EQ(boost::json::serialize(copied->at("records")), boost::json::serialize(original->at("records")));
    EXPECT_EQ(copied->at("type"), original->at("type"));
    EXPECT_EQ(copied->at("text"), original->at("text"));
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

// A repository's life on the drive as a developer meets it: a clone of many
// small files and a pack, branches, merges, a rename, then gc and repack
// (packs written, renamed read-only and old ones removed while git may still
// have them open), fsck. The same work in a local folder gives the same
// history (fixed dates: the same commit ids) and the same index; the host's
// folder is a whole repository by itself.
TEST_F(MountedDrive, GitHistoryWithBranchesMergesAndRepacksIsALocalClonesHistory) {
    if (shell("command -v git").status != 0) GTEST_SKIP() << "git is not installed";
    const std::string script = R"script(set -e
export HOME="$LOCAL" GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_DATE=2026-01-02T03:04:05Z GIT_COMMITTER_DATE=2026-01-02T03:04:05Z
git config --global user.name Tester
git config --global user.email tester@example.invalid
git config --global init.defaultBranch main
git config --global gc.auto 0
mkdir "$LOCAL/origin" && cd "$LOCAL/origin" && git init -q
for i in $(seq 1 120); do mkdir -p "d$((i % 9))"; printf 'line %s\n' $i $((i * 7)) > "d$((i % 9))/f$i.txt"; done
git add . && git commit -qm one
git checkout -qb feature && printf 'feature\n' >> d1/f1.txt && git commit -qam two
git checkout -q main && printf 'main\n' > top.txt && git add top.txt && git commit -qm three
work() {
  git clone -q --no-hardlinks "$LOCAL/origin" "$1" && cd "$1"
  git checkout -q feature && printf 'more\n' >> d2/f2.txt && git commit -qam four
  git checkout -q main && git merge -q --no-edit feature
  git checkout -qb topic && git mv d3/f3.txt d3/moved.txt && git rm -q d4/f4.txt && git commit -qm five
  git checkout -q main && git merge -q --no-ff --no-edit topic && git branch -q -d topic
  git gc -q && printf 'after gc\n' >> top.txt && git commit -qam six && git repack -adq && git prune
  git fsck --full --strict --no-dangling
  test -z "$(git status --porcelain)"
  git count-objects -v | grep -E '^(count|packs):'
  git log --all --format='%H %P %s' --topo-order
  git ls-files -s | git hash-object --stdin
}
(work "$LOCAL/git-local") > "$LOCAL/git-local.out"
(work "$MNT/git-work") > "$LOCAL/git-drive.out"
cmp "$LOCAL/git-local.out" "$LOCAL/git-drive.out"
cat "$LOCAL/git-drive.out"
echo '--- the host'
cd "$HOST_REPOSITORY" && git fsck --full --strict --no-dangling && test -z "$(git status --porcelain)"
git log --all --format='%H %P %s' --topo-order
)script";
    const auto run = shell("HOST_REPOSITORY='" + (drive_->ifs_root() / "git-work").string() + "' && " + script);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto split = run.out.find("--- the host\n");
    ASSERT_NE(split, std::string::npos) << run.out;
    const std::string on_drive = run.out.substr(0, split);
    const std::string host_log = run.out.substr(split + 13);
    // One pack, nothing loose, eight commits; the host's log is the drive's.
    EXPECT_TRUE(on_drive.starts_with("count: 0\npacks: 1\n")) << on_drive;
    EXPECT_EQ(std::count(host_log.begin(), host_log.end(), '\n'), 8) << host_log;
    EXPECT_NE(on_drive.find(host_log), std::string::npos) << "the host's log differs:\n" << run.out;
}

// SQLite on the drive (mount/tests/program/python/sqlite_check.py, python3's
// own sqlite3 module): a few thousand rows in transactions in each journal
// mode (rollback journals and WAL, whose index SQLite maps into memory), a
// rollback, a reader in a second process, integrity_check, and the rows of a
// local folder's database, on the drive and in the host's copy.
TEST_F(MountedDrive, SqliteDatabasesInEveryJournalModeHoldWhatALocalFolderHolds) {
    const auto checker = python_check("sqlite3", "sqlite_check.py");
    if (!checker) GTEST_SKIP() << "python3 with its sqlite3 module is not installed";
    const auto run = shell("mkdir \"$MNT/sqlite\" \"$LOCAL/sqlite\" && " + *checker +
                           " --drive \"$MNT/sqlite\" --reference \"$LOCAL/sqlite\" --host '" +
                           (drive_->ifs_root() / "sqlite").string() + "'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Each mode ran on the drive; WAL included (the drive maps files shared).
    for (const char* mode : {"delete", "truncate", "persist", "wal"})
        EXPECT_NE(run.out.find(std::string(mode) + ": 2572 rows, the same on the drive and the host"),
                  std::string::npos)
            << run.out;
}

// stress-ng's file stressors, each a short bounded run in a folder of its
// own, with verification where the stressor has it (hdd reads back what it
// wrote): none may fail, and the mount must still answer after each. hdd,
// seek and readahead work on a file they unlink while it is open.
TEST_F(MountedDrive, StressNgFileStressorsPassAndTheMountLives) {
    if (shell("command -v stress-ng").status != 0) GTEST_SKIP() << "stress-ng is not installed (Debian's stress-ng)";
    const struct {
        const char* name;
        const char* options;
    } stressors[] = {
        {"hdd", "--hdd-opts wr-seq,rd-seq,fsync --hdd-bytes 2m --hdd-write-size 64k"},
        {"hdd", "--hdd-opts wr-rnd,rd-rnd,utimes --hdd-bytes 1m"},
        {"rename", "--rename-ops 500"},
        {"dentry", "--dentries 64 --dentry-ops 8"},
        {"seek", "--seek-size 1m --seek-punch --seek-ops 2000"},
        {"readahead", "--readahead-bytes 1m --readahead-ops 200"},
        {"dir", "--dir-dirs 64 --dir-ops 8"},
        {"fallocate", "--fallocate-bytes 1m --fallocate-ops 200"},
    };
    int number = 0;
    for (const auto& stressor : stressors) {
        const std::string folder = "\"$MNT/stress/" + std::to_string(++number) + "\"";
        SCOPED_TRACE(std::string(stressor.name) + " " + stressor.options);
        const auto run = shell("mkdir -p " + folder + " && stress-ng --" + stressor.name + " 1 " + stressor.options +
                               " --verify --timeout 1s --temp-path " + folder + " 2>&1");
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("fail:"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("successful run completed"), std::string::npos) << run.out;
        // Alive, and nothing left behind: what it unlinked while open goes
        // with its last handle (the kernel's release comes after the
        // stressor's close(2) returned).
        const auto until = std::chrono::steady_clock::now() + kPatience;
        ShellRun after;
        do {
            after = shell("ls -A " + folder);
            ASSERT_EQ(after.status, 0) << after.err;
        } while (!after.out.empty() && std::chrono::steady_clock::now() < until &&
                 (std::this_thread::sleep_for(std::chrono::milliseconds(5)), true));
        EXPECT_EQ(after.out, "") << "left in the stressor's folder";
    }
    // The drive has no preallocation: fallocate(2) is refused, and the
    // stressor above ran against the refusal.
    const int fd = ::open(drive_->on_drive("stress/preallocated").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_NE(::fallocate(fd, 0, 0, 4096), 0);
    EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
}

// make with a small C project on the drive: it builds what a local folder's
// build makes (the same objects and program), finds nothing to do after, and
// after one source is touched rebuilds that source's object and the link
// only: the times the drive keeps order the files as make needs.
TEST_F(MountedDrive, MakeRebuildsOnlyWhatATouchedSourceNeeds) {
    if (shell("command -v make && command -v cc").status != 0) GTEST_SKIP() << "make or cc is not installed";
    const std::string project = R"script(set -e
for dir in "$LOCAL/make" "$MNT/make"; do
  mkdir "$dir" && cd "$dir"
  printf '#include "util.h"\n#include <stdio.h>\nint main(void) { printf("%%d\\n", twice(21)); return 0; }\n' > main.c
  printf 'int twice(int);\n' > util.h
  printf '#include "util.h"\nint twice(int x) { return 2 * x; }\n' > util.c
  printf 'prog: main.o util.o\n\t$(CC) -o $@ main.o util.o\n%%.o: %%.c util.h\n\t$(CC) -c -o $@ $<\n' > Makefile
  touch -d '2026-01-01 00:00:00' main.c util.h util.c Makefile
done
)script";
    ASSERT_EQ(shell(project).status, 0);
    const struct {
        const char* name;
        std::string script;
        std::string output;
    } steps[] = {
        {"the first build", "make -s --no-print-directory -C \"$MNT/make\" CC=cc && make -s --no-print-directory -C \"$LOCAL/make\" CC=cc && "
                            "cd \"$MNT/make\" && cmp main.o \"$LOCAL/make/main.o\" && cmp util.o \"$LOCAL/make/util.o\" && "
                            "cmp prog \"$LOCAL/make/prog\" && cp prog \"$LOCAL/built\" && chmod u+x \"$LOCAL/built\" && "
                            "\"$LOCAL/built\"",
         "42\n"},
        {"nothing to do", "make -C \"$MNT/make\" --no-print-directory CC=cc", "make: 'prog' is up to date.\n"},
        {"one source touched", "touch \"$MNT/make/util.c\" && make -C \"$MNT/make\" --no-print-directory CC=cc",
         "cc -c -o util.o util.c\ncc -o prog main.o util.o\n"},
        {"nothing to do again", "make -C \"$MNT/make\" --no-print-directory CC=cc", "make: 'prog' is up to date.\n"},
        {"the header touched", "touch \"$MNT/make/util.h\" && make -C \"$MNT/make\" --no-print-directory CC=cc",
         "cc -c -o main.o main.c\ncc -c -o util.o util.c\ncc -o prog main.o util.o\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto run = shell(step.script);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, step.output);
    }
}

// Independent file-system load suites, each a bounded run of a few seconds
// that checks its own results: dbench runs the start of its client load (a
// status other than the one the load expects is printed as "[client] ...
// failed" or ends the run), bonnie++ its file-creation tests (made, stated
// and deleted in order and at random; a missing file or a wrong count ends
// it), postmark a few hundred small files through transactions of creates,
// reads, appends and deletes, whose totals (a fixed seed) must be those of
// the same run in a local folder. The drive's folder is then what the host
// holds.
TEST_F(MountedDrive, FileSystemLoadSuitesPassTheirOwnChecks) {
    const std::string postmark_config =
        "set number 200\\nset transactions 600\\nset size 500 16000\\nset subdirectories 4\\nset read 4096\\n"
        "set write 4096\\nset seed 42\\n";
    const struct {
        const char* name;
        const char* program;
        const char* needs;  // a file the run needs, when given
        std::string script;
        std::string output;  // the run in a local folder's when empty
    } suites[] = {
        {"dbench", "dbench", "/usr/share/dbench/client.txt",
         "dbench -t 2 -D \"$DIR\" -c /usr/share/dbench/client.txt 2 >\"$DIR.log\" 2>&1; echo \"status $?\"; "
         "grep -E '^\\[[0-9]+\\]|ERROR|^Child failed' \"$DIR.log\" || true",
         "status 0\n"},
        {"bonnie++", "bonnie++", nullptr,
         "bonnie++ -d \"$DIR\" -u \"$(id -u):$(id -g)\" -s 0 -n 1 -q >\"$DIR.log\" 2>&1; echo \"status $?\"; "
         "ls -A \"$DIR\"",
         "status 0\n"},
        {"postmark", "postmark", nullptr,
         "printf 'set location %s\\n" + postmark_config + "run\\nquit\\n' \"$DIR\" >\"$DIR.config\" && "
         "postmark \"$DIR.config\" >\"$DIR.log\" 2>&1; echo \"status $?\"; grep -i error \"$DIR.log\"; "
         "sed -n '/^Files:/,$p' \"$DIR.log\" | sed 's/ *(.*//'; ls -A \"$DIR\"",
         ""},
    };
    ASSERT_EQ(shell("mkdir \"$MNT/suites\" \"$LOCAL/suites\"").status, 0);
    std::string missing;
    for (const auto& suite : suites) {
        SCOPED_TRACE(suite.name);
        if (shell(std::string("command -v ") + suite.program).status != 0 ||
            (suite.needs && !fs::exists(suite.needs))) {
            missing += std::string(" ") + suite.program;
            continue;
        }
        const auto run_in = [&](const std::string& base) {
            return shell("DIR=\"" + base + "/suites/" + suite.name + "\" && mkdir \"$DIR\" && " + suite.script);
        };
        const auto drive = run_in("$MNT");
        EXPECT_EQ(drive.status, 0) << drive.err;
        const std::string log = shell(std::string("cat \"$MNT/suites/") + suite.name + ".log\"").out;
        if (suite.output.empty()) {
            const auto local = run_in("$LOCAL");
            EXPECT_TRUE(local.out.starts_with("status 0\nFiles:\n")) << local.out;
            EXPECT_EQ(drive.out, local.out) << log;
        } else {
            EXPECT_EQ(drive.out, suite.output) << log;
        }
        // A file a client unlinked while open keeps its hidden name until the
        // kernel's release of its last handle, which comes after the client's
        // close(2) returned: on a busy machine the diff may still find it.
        const auto host = shell("diff -r -x '.voduzo-removed-*' \"$MNT/suites\" '" +
                                (drive_->ifs_root() / "suites").string() + "'");
        EXPECT_EQ(host.status, 0) << host.out << host.err;
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing << " (Debian's dbench, bonnie++, postmark)";
}

// Ordinary tools that change files in place or in ways the copies above do
// not: each script runs in a new folder DIR of a local folder and then of
// the drive, with SRC the same inputs; its output and the folder it leaves
// must be the local run's, and the drive's folder what the host holds.
TEST_F(MountedDrive, ToolsThatEditFilesInPlaceLeaveWhatTheyLeaveInALocalFolder) {
    // The inputs: a tree of a few files (times fixed, so that archives and
    // rsync's checks do not depend on when the test ran), a diff between two
    // versions of a text, and three versions of two files for rsync.
    const std::string inputs = R"script(set -e
SRC="$LOCAL/inputs"; mkdir -p "$SRC/tree/a/b" "$SRC/tree/empty" "$SRC/old" "$SRC/new" "$SRC/r1" "$SRC/r2" "$SRC/r3"
blob() { head -c "$2" /dev/zero | tr '\0' "$3" > "$1"; printf '%s %s\n' "$1" "$2" | od -An -tx1 >> "$1"; }
blob "$SRC/tree/a/one.bin" 70000 a; blob "$SRC/tree/a/b/two.bin" 300000 b; printf 'text\n' > "$SRC/tree/t.txt"
seq 1 3000 > "$SRC/old/a.txt"; seq 1 400 > "$SRC/old/b.txt"; cp "$SRC/old/a.txt" "$SRC/old/b.txt" "$SRC/new/"
sed -i 's/^1500$/fifteen hundred/; 7d; 2999a\
added' "$SRC/new/a.txt"; printf 'more\n' >> "$SRC/new/b.txt"; printf 'new file\n' > "$SRC/new/c.txt"
(cd "$SRC" && diff -ruN old new > change.diff) || test $? = 1
seq 1 200000 > "$SRC/r1/big"; seq 1 5000 > "$SRC/r1/small"
cp "$SRC/r1/big" "$SRC/r1/small" "$SRC/r2/" && sed -i 's/^100000$/changed in the middle/' "$SRC/r2/big"
truncate -s 20000 "$SRC/r2/small"
cp "$SRC/r2/big" "$SRC/r2/small" "$SRC/r3/" && seq 1 300 >> "$SRC/r3/big" && seq 1 100 >> "$SRC/r3/small"
sed -i '1s/^1$/one/' "$SRC/r3/small"
find "$SRC/tree" "$SRC/r1" "$SRC/r2" "$SRC/r3" -exec touch -d '2019-05-06 07:08:09' {} +
touch -d '2020-01-01 00:00:00' "$SRC/r1/big" "$SRC/r1/small"
touch -d '2021-01-01 00:00:00' "$SRC/r2/big" "$SRC/r2/small"
touch -d '2022-01-01 00:00:00' "$SRC/r3/big" "$SRC/r3/small"
)script";
    ASSERT_EQ(shell(inputs).status, 0);
    const struct {
        const char* name;
        const char* program;
        std::string script;
    } cases[] = {
        {"zip of a tree on the drive, unzip into it, and both ways across", "zip",
         "cp -a \"$SRC/tree\" tree && zip -qrX t.zip tree && unzip -tq t.zip && unzip -Z1 t.zip | sort && "
         "mkdir back && (cd back && unzip -q ../t.zip) && diff -r tree back/tree && "
         "(cd \"$SRC\" && zip -qrX \"$DIR/in.zip\" tree) && unzip -q in.zip -d in && diff -r \"$SRC/tree\" in/tree && "
         "rm -f \"$LOCAL/edits/out.zip\" && zip -qrX \"$LOCAL/edits/out.zip\" tree && "
         "unzip -tq \"$LOCAL/edits/out.zip\" >/dev/null && "
         "rm -f t.zip in.zip"},
        {"patch applied, reversed with backups, and a dry run", "patch",
         "cp \"$SRC\"/old/* . && patch -p1 < \"$SRC/change.diff\" && diff -r . \"$SRC/new\" && "
         "patch -p1 -R --dry-run < \"$SRC/change.diff\" && patch -p1 -R -b < \"$SRC/change.diff\" && ls && "
         "cmp a.txt \"$SRC/old/a.txt\" && cmp a.txt.orig \"$SRC/new/a.txt\""},
        // --append-verify finds the changed start of the small file, says so
        // and sends it whole; its warning and its list of changes come from
        // two processes, in either order. rsync seeds its block checksums
        // with the clock unless given a seed: with about one seed in a
        // hundred a block of the big file matches falsely, the whole-file
        // check fails and rsync sends the file again, saying so, in one of
        // the two runs and not the other. Given a seed, both runs do the same.
        {"rsync --inplace over older files, then --append-verify", "rsync",
         "rsync -rt \"$SRC/r1/\" r/ && "
         "rsync -rt --checksum-seed=1 --inplace --no-whole-file --itemize-changes \"$SRC/r2/\" r/ && "
         "cmp r/big \"$SRC/r2/big\" && cmp r/small \"$SRC/r2/small\" && "
         "{ rsync -rt --append-verify --itemize-changes \"$SRC/r3/\" r/ 2>&1; echo \"status $?\"; } | sort && "
         "cmp r/big \"$SRC/r3/big\" && cmp r/small \"$SRC/r3/small\""},
        // With this seed a block of the big file matches falsely (rsync
        // 3.5): the first pass leaves wrong bytes in place, the whole-file
        // check finds them, and the second pass reads that file back as its
        // basis and mends it in place.
        {"rsync --inplace sending a file again after its whole-file check failed", "rsync",
         "rsync -rt \"$SRC/r1/\" r/ && "
         "{ rsync -rt --checksum-seed=92 --inplace --no-whole-file --itemize-changes \"$SRC/r2/\" r/ 2>&1; "
         "echo \"status $?\"; } | sort && cmp r/big \"$SRC/r2/big\" && cmp r/small \"$SRC/r2/small\""},
        {"dd conv=notrunc into the middle and past the end", "dd",
         "cp \"$SRC/r1/big\" f && printf 'PATCHED' | dd of=f bs=1 seek=500000 conv=notrunc status=none && "
         "head -c 9000 /dev/zero | dd of=f bs=4096 seek=100 conv=notrunc status=none && "
         "printf 'tail' | dd of=f bs=1 seek=2000000 conv=notrunc status=none && wc -c < f && md5sum < f"},
        {"sort -o onto its own input", "sort",
         "seq 1 30000 | sort -R --random-source=\"$SRC/r1/big\" > s && sort -n -o s s && seq 1 30000 | cmp - s && "
         "sort -r -o s s && head -n 2 s"},
        {"truncate -s grows and shrinks", "truncate",
         "cp \"$SRC/r1/small\" f && truncate -s 100000 f && wc -c < f && truncate -s -60000 f && "
         "truncate -s +5 f && truncate -s 10 f && od -c f && truncate -s 0 f && wc -c < f && "
         "truncate -s 3000000 g && tail -c 1 g | od -An -tx1"},
    };
    ASSERT_EQ(shell("mkdir \"$MNT/edits\" \"$LOCAL/edits\"").status, 0);
    std::string missing;
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        if (shell(std::string("command -v ") + c.program).status != 0) {
            missing += std::string(" ") + c.program;
            continue;
        }
        const auto run_in = [&](const std::string& base) {
            return shell("SRC=\"$LOCAL/inputs\" DIR=\"" + base + "/edits/" + std::to_string(number) +
                         "\" && mkdir \"$DIR\" && cd \"$DIR\" && " + c.script);
        };
        const auto local = run_in("$LOCAL");
        ASSERT_EQ(local.status, 0) << local.out << local.err;
        const auto drive = run_in("$MNT");
        EXPECT_EQ(drive.status, 0) << drive.out << drive.err;
        EXPECT_EQ(drive.out, local.out);
        EXPECT_EQ(drive.err, local.err);
        const std::string folder = "/edits/" + std::to_string(number);
        const std::string host = "'" + drive_->ifs_root().string() + folder + "'";
        for (const auto& other : {"\"$LOCAL" + folder + "\"", host}) {
            const auto compared = shell("diff -r \"$MNT" + folder + "\" " + other);
            EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

// tar extracts a tree with hard links and symbolic links: the drive keeps
// neither, and says so for each link (EPERM, as a file system without links
// does); every other file and folder arrives whole.
TEST_F(MountedDrive, ATreeWithLinksExtractsAllButItsLinksAndNamesEach) {
    if (shell("command -v tar").status != 0) GTEST_SKIP() << "tar is not installed";
    // The archive, and the tree as it is without its links.
    const std::string archive = R"script(set -e
mkdir -p "$LOCAL/linked/tree/d" "$LOCAL/linked/plain/tree/d" "$MNT/linked" && cd "$LOCAL/linked"
seq 1 20000 > tree/one && printf 'two\n' > tree/d/two && cp tree/one plain/tree/ && cp tree/d/two plain/tree/d/
ln tree/one tree/d/hard && ln -s one tree/soft && ln -s nowhere tree/dangling && tar cf links.tar tree
)script";
    ASSERT_EQ(shell(archive).status, 0);
    const auto extracted = shell("tar xf \"$LOCAL/linked/links.tar\" -C \"$MNT/linked\"");
    EXPECT_EQ(extracted.status, 2);
    std::istringstream lines(extracted.err);
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) said.push_back(line);
    std::sort(said.begin(), said.end());
    const std::vector<std::string> refused = {
        "tar: Exiting with failure status due to previous errors",
        "tar: tree/d/hard: Cannot hard link to 'tree/one': Operation not permitted",
        "tar: tree/dangling: Cannot create symlink to 'nowhere': Operation not permitted",
        "tar: tree/soft: Cannot create symlink to 'one': Operation not permitted"};
    EXPECT_EQ(said, refused) << extracted.err;
    const std::string host = "'" + (drive_->ifs_root() / "linked/tree").string() + "'";
    for (const auto& folder : {std::string("\"$MNT/linked/tree\""), host}) {
        const auto compared = shell("diff -r \"$LOCAL/linked/plain/tree\" " + folder);
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    }
}

// Files shared between processes (mount/tests/program/python/sharing_check.py):
// the atomic save idiom (a temporary file in the same folder and os.replace
// over a file another process holds open and reads after the saves), and
// flock(2) and fcntl(2) record locks between two processes, their F_GETLK
// answer and a waiter woken when the holder lets go. The drive answers as a
// local folder does: the locks are the kernel's, between the processes of
// this machine (the host's other jobs do not see them).
TEST_F(MountedDrive, AtomicSavesAndLocksBetweenProcessesAnswerAsInALocalFolder) {
    const auto checker = python_check("fcntl", "sharing_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    const auto local = shell("mkdir \"$LOCAL/sharing\" && " + *checker + " \"$LOCAL/sharing\"");
    ASSERT_EQ(local.status, 0) << local.out << local.err;
    const auto drive = shell("mkdir \"$MNT/sharing\" && " + *checker + " \"$MNT/sharing\"");
    EXPECT_EQ(drive.status, 0) << drive.err;
    EXPECT_EQ(drive.out, local.out);
    EXPECT_NE(local.out.find("the old text: True"), std::string::npos) << local.out;
    // The old file's hidden name goes with the reader's handle.
    const auto host = drive_->ifs_root() / "sharing";
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(host)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (listed().size() > 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(listed(), (std::vector<std::string>{"locked", "settings.json"}));
}

// Processes that append to one log file at once, each opening it for every
// line as a shell's >> does: every line arrives, as in a local folder. An
// opening that asked the host for the size while the entry before it was
// still sending its line, and registered once that entry had gone, used to
// write its line over it.
TEST_F(MountedDrive, ProcessesAppendingToOneFileLoseNoLine) {
    const auto run = shell(
        "mkdir \"$MNT/appends\" && cd \"$MNT/appends\" && "
        "for w in a b c d; do (for i in $(seq 500); do echo \"$w$i\" >> log.txt; done) & done; "
        "wait; sort log.txt | uniq | wc -l; wc -l < log.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2000\n2000\n");
    const auto held = host_text("appends/log.txt");
    EXPECT_EQ(std::count(held.begin(), held.end(), '\n'), 2000);
}

// A file saved again and again by renaming a new version over it while
// another process opens and reads it (mount/tests/program/python/
// replace_check.py): each read is one whole version, and nothing fails
// through a descriptor the reader holds. Found failing: a read that named
// the file while it was being put aside under its hidden name, an open
// handed out while the rename looked for open handles (its reads then gave
// ENOENT, or the new version cut to the old one's size), a look-up between
// the two renames, an open of a file already put aside, and, on a busy
// machine, the attributes and the open of a file the kernel had found by
// its name just before a rename over it (ENOENT, ESTALE).
TEST_F(MountedDrive, AFileReplacedWhileAnotherProcessReadsItReadsWholeVersions) {
    const auto checker = python_check("multiprocessing", "replace_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    const auto run = shell("mkdir \"$MNT/replaced\" && " + *checker + " \"$MNT/replaced\" 150");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, 3), "ok ") << run.out;
}

// Files written and read back at once by four threads while two others
// only list their folder (mount/tests/program/python/
// listed_writes_check.py): each shows the size and bytes just written, as in
// a local folder. Found failing: a listing taken while a write was under way
// made a file just written look empty or short for up to a second.
TEST_F(MountedDrive, FilesJustWrittenShowWhatWasWrittenWhileTheirFolderIsListed) {
    check_locally_and_on_drive("threading", "listed_writes_check.py", "listed", 40, 300);
}

// A file an editor saves again and again (a temporary written, synced and
// renamed over it) while another process stats it, lists its folder with
// the attributes (`ls -l`) and reads it (mount/tests/program/python/
// save_freshness_check.py): each look shows the version saved before it
// began or a later one, as in a local folder; never an older size, another
// kind, or the file missing.
TEST_F(MountedDrive, LooksAtAFileBeingSavedShowNoVersionOlderThanTheLastSave) {
    check_locally_and_on_drive("multiprocessing", "save_freshness_check.py", "saving", 150, 150);
}

// statfs and du: the drive's size and free space are the host's (host-sim
// reports the figures of the file system that holds its IFS, to the
// megabyte and the millionth), and du counts a file's size, as the drive
// shows it.
TEST_F(MountedDrive, FreeSpaceAndUsageFiguresAreTheHostsAndTheFilesSizes) {
    struct statvfs drive {}, host {};
    ASSERT_EQ(::statvfs(drive_->mount_point().c_str(), &drive), 0) << std::strerror(errno);
    ASSERT_EQ(::statvfs(drive_->ifs_root().c_str(), &host), 0) << std::strerror(errno);
    const double drive_total = static_cast<double>(drive.f_blocks) * static_cast<double>(drive.f_frsize);
    const double host_total = static_cast<double>(host.f_blocks) * static_cast<double>(host.f_frsize);
    const double drive_free = static_cast<double>(drive.f_bfree) * static_cast<double>(drive.f_frsize);
    const double host_free = static_cast<double>(host.f_bfree) * static_cast<double>(host.f_frsize);
    EXPECT_GT(drive.f_frsize, 0u);
    EXPECT_NEAR(drive_total, host_total, 2e6);
    // The host's usage comes in millionths of its size, and the drive keeps
    // the figures for its cache time while other processes write to that
    // file system.
    EXPECT_NEAR(drive_free, host_free, host_total / 100);
    EXPECT_LE(drive.f_bavail, drive.f_blocks);
    EXPECT_LE(drive.f_bfree, drive.f_blocks);
    const auto df = shell("df -P \"$MNT\" | tail -n 1");
    EXPECT_EQ(df.status, 0) << df.err;
    EXPECT_TRUE(df.out.ends_with(" " + drive_->mount_point().string() + "\n")) << df.out;

    const auto du = shell(
        "mkdir \"$MNT/usage\" && head -c 1048576 /dev/zero > \"$MNT/usage/a\" && printf 'x' > \"$MNT/usage/b\" && "
        "mkdir \"$MNT/usage/c\" && head -c 5000 /dev/zero > \"$MNT/usage/c/d\" && du -sb \"$MNT/usage\" && "
        "du -k \"$MNT/usage/a\" \"$MNT/usage/b\" && du -sk \"$MNT/usage\"");
    EXPECT_EQ(du.status, 0) << du.err;
    const std::string folder = drive_->on_drive("usage").string();
    EXPECT_EQ(du.out, fmt::format("1053577\t{0}\n1024\t{0}/a\n1\t{0}/b\n1030\t{0}\n", folder));
}

// A folder removed while a process holds files in it open, one read and one
// appended to: by rm -rf, and by git clean -fdx (twice, the second time
// over the names the first one left); and one a shell is in. The holder keeps its bytes (read on,
// written on, and read whole through a fresh open of its handle), the
// folder goes at once, a listing meanwhile shows each held file under the
// drive's hidden name in the folder above (README), and once the holder
// closes no such name is left on the host.
TEST_F(MountedDrive, AFolderRemovedWhileItsFilesAreHeldGoesAndTheHolderKeepsItsBytes) {
    const struct {
        const char* name;
        const char* program;
        std::string script;
        std::string output;
    } cases[] = {
        {"rm -rf", "rm",
         R"script(F="$MNT/held/rm" && mkdir -p "$F/a/b"
printf 'read me\n' > "$F/a/b/r.txt" && printf 'kept\n' > "$F/a/w.txt"
exec 7<"$F/a/b/r.txt" 8>>"$F/a/w.txt"
rm -rf "$F/a" && echo removed && test ! -e "$F/a" && ls -A "$F" | sed 's/[0-9a-f]\{16\}$/N/'
printf 'written after\n' >&8 && cat <&7 && cat /dev/fd/8
rm -rf "$F" && echo removed again && test ! -e "$F" && ls -A "$MNT/held" | sed 's/[0-9a-f]\{16\}$/N/'
printf 'and after that\n' >&8 && cat /dev/fd/7 /dev/fd/8
)script",
         "removed\n.voduzo-removed-N\n.voduzo-removed-N\nread me\nkept\nwritten after\nremoved again\n"
         ".voduzo-removed-N\n.voduzo-removed-N\nread me\nkept\nwritten after\nand after that\n"},
        // A shell whose working folder is removed: empty for it, nothing
        // can be made in it, and ".." still leads up.
        {"the working folder removed", "rm",
         R"script(F="$MNT/held/cwd" && mkdir -p "$F/in" && printf 'x\n' > "$F/in/f" && printf 'up\n' > "$F/up.txt"
cd "$F/in" && rm -rf "$F/in" && echo removed && ls -A . && cat ../up.txt
! touch new 2>/dev/null && echo nothing made && cd .. && rm -rf "$F"
)script",
         "removed\nup\nnothing made\n"},
        {"git clean -fdx", "git",
         R"script(export HOME="$LOCAL" GIT_CONFIG_NOSYSTEM=1
F="$MNT/held/git" && mkdir -p "$F" && cd "$F" && git init -q && git config user.name Tester &&
git config user.email tester@example.invalid && printf 'k\n' > kept.txt && printf '*.tmp\n' > .gitignore &&
git add . && git commit -qm one && mkdir -p build/obj && printf 'object\n' > build/obj/a.o &&
printf 'log\n' > build/run.log && printf 'x\n' > ignored.tmp || exit 1
exec 7<build/obj/a.o 8>>build/run.log
git clean -fdx && git status --porcelain | sed 's/[0-9a-f]\{16\}$/N/'
printf 'logged after\n' >&8 && cat <&7 && cat /dev/fd/8
git clean -fdx | sed 's/[0-9a-f]\{16\}$/N/' && ls -A | sed 's/[0-9a-f]\{16\}$/N/' && cat /dev/fd/7 /dev/fd/8
)script",
         "Removing build/\nRemoving ignored.tmp\n?? .voduzo-removed-N\n?? .voduzo-removed-N\nobject\nlog\n"
         "logged after\nRemoving .voduzo-removed-N\nRemoving .voduzo-removed-N\n.git\n.gitignore\n"
         ".voduzo-removed-N\n.voduzo-removed-N\nkept.txt\nobject\nlog\nlogged after\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (shell(std::string("command -v ") + c.program).status != 0) {
            std::cout << c.name << ": skipped, " << c.program << " is not installed\n";
            continue;
        }
        // The holder's handles close as the script ends.
        const auto run = shell("set -e\n" + c.script);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.output);
        const auto hidden_on_host = [&] {
            const auto found = shell("find '" + (drive_->ifs_root() / "held").string() + "' -name '.voduzo-removed-*'");
            return found.out;
        };
        // The kernel's release of the closed handles comes after the script.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (!hidden_on_host().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hidden_on_host(), "") << "left on the host";
    }
    const auto after = shell("ls -A \"$MNT/held\" && cd \"$MNT/held/git\" && ls -A && git status --porcelain");
    EXPECT_EQ(after.out, "git\n.git\n.gitignore\nkept.txt\n") << after.err;
}

// Writes through the drive are gathered and sent in batches: what reaches the
// host is the writer's bytes, every batch in order, and a batch the host
// refuses reaches the writer at fsync or close(2), never lost.
TEST_F(MountedDrive, GatheredWritesArriveWholeAndTheirFailuresReachTheWriter) {
    ASSERT_EQ(::mkdir(drive_->on_drive("gather").c_str(), 0755), 0);
    // Over three 4 MiB batches, in the odd pieces a program might write.
    const std::string blob = random_bytes(13 * 1024 * 1024 + 5, 29);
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
        std::size_t bytes;                // written before the check
        bool fsync;                       // the failure reaches fsync (else close)
        std::optional<std::int64_t> code;  // the host's return code (its default when empty)
        int error;                        // the errno the writer sees (any when 0)
        bool once = false;                // only the first block is refused
    } cases[] = {
        {"one batch, fsync", 100000, true, std::nullopt, 0},
        {"one batch, close", 100000, false, std::nullopt, 0},
        {"a batch sent in the background, close", 5 * 1024 * 1024, false, std::nullopt, 0},
        {"a batch sent early while the next gathers, close", 2 * 1024 * 1024 + 3, false, std::nullopt, 0},
        {"batches after a refused one, fsync", 13 * 1024 * 1024, true, std::nullopt, 0},
        {"a full disk, one batch, fsync", 100000, true, 28, ENOSPC},
        {"a full disk, a batch sent in the background, close", 5 * 1024 * 1024, false, 28, ENOSPC},
        {"a full disk, batches after a refused one, close", 13 * 1024 * 1024, false, 28, ENOSPC},
        {"only the first block refused, nothing sent after it, close", 13 * 1024 * 1024, false, std::nullopt, 0,
         true},
        {"only the first block refused, nothing sent after it, fsync", 2 * 1024 * 1024 + 3, true, 28, ENOSPC, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_->host()->set_fault(
            {.name = "return-code", .server = "file", .request = "write-file", .once = c.once, .value = c.code}));
        const auto path = drive_->on_drive(std::string("gather/refused-") + std::to_string(c.bytes) +
                                           (c.fsync ? "-fsync" : "-close") + (c.code ? "-full" : "") +
                                           (c.once ? "-once" : ""));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Each write(2) may be answered before the host sees it; the refusal
        // comes at the latest with fsync or close(2), and only once.
        errno = 0;
        const bool written = write_all(fd, std::string_view(blob).substr(0, c.bytes), 65536);
        int error = written ? 0 : errno;
        if (c.fsync) {
            if (written && ::fsync(fd) != 0) error = errno;
            EXPECT_EQ(::close(fd), 0);
        } else if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        EXPECT_NE(error, 0) << "the refusal reached no call";
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
        ASSERT_TRUE(drive_->host()->clear_faults());
        // The first block was refused; nothing after it reached the host.
        EXPECT_EQ(host_text(path.lexically_relative(drive_->mount_point()).string()), "");
    }
}

TEST_F(MountedDrive, ARefusalOfGatheredWritesReachesTheirWriterThoughAnotherCallerMetItFirst) {
    // Another caller works on the file while the writer's bytes are still
    // gathered: they go to the host first, and when the host refuses them,
    // the writer hears it at its close, as it would without the other
    // caller, who is not told (the refusal is not theirs). The kernel sends
    // a time or mode set through the writer's own descriptor (cp -p, before
    // its close) by name too.
    ASSERT_EQ(::mkdir(drive_->on_drive("others").c_str(), 0755), 0);
    const auto close_second = [](const std::string& path, int flags) {
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0) return -1;
        char byte = 0;
        const bool read = (flags & O_ACCMODE) == O_WRONLY || ::read(fd, &byte, 1) >= 0;
        return ::close(fd) == 0 && read ? 0 : -1;
    };
    const struct {
        const char* name;
        std::function<int(int fd, const std::string&)> change;
    } cases[] = {
        {"touch", [](int, const std::string& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }},
        {"chmod", [](int, const std::string& path) { return ::chmod(path.c_str(), 0644); }},
        {"truncate", [](int, const std::string& path) { return ::truncate(path.c_str(), 10); }},
        {"own-futimens", [](int fd, const std::string&) { return ::futimens(fd, nullptr); }},
        {"own-fchmod", [](int fd, const std::string&) { return ::fchmod(fd, 0644); }},
        {"read", [&](int, const std::string& path) { return close_second(path, O_RDONLY); }},
        {"second-writer", [&](int, const std::string& path) { return close_second(path, O_WRONLY); }},
        {"rename", [](int, const std::string& path) { return ::rename(path.c_str(), (path + ".moved").c_str()); }},
        {"unlink", [](int, const std::string& path) { return ::unlink(path.c_str()); }},
    };
    const std::string bytes(100000, 'w');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = drive_->on_drive(std::string("others/") + c.name).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_TRUE(drive_->host()->set_fault(
            {.name = "return-code", .server = "file", .request = "write-file", .value = 28}));
        errno = 0;
        int error = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
        EXPECT_EQ(c.change(fd, path), 0) << std::strerror(errno);
        if (::close(fd) != 0 && error == 0) error = errno;
        ASSERT_TRUE(drive_->host()->clear_faults());
        EXPECT_EQ(error, ENOSPC) << std::strerror(error);
    }
    for (const auto& entry : fs::directory_iterator(drive_->ifs_root() / "others"))
        EXPECT_EQ(file_text(entry.path()).find('w'), std::string::npos) << entry.path() << " holds refused bytes";
}

// A member's new text its writer has not finished (a part written past
// its start) when another caller sets the member's time by name: the text
// cannot be saved yet, which is no failure of the writer's, whose close
// saves the finished text.
TEST_F(MountedDrive, AMembersUnfinishedTextTouchedByNameIsSavedAtItsWritersClose) {
    const auto path = drive_->on_drive("QSYS/DRVLIB/QREMADE/ORDERS.rpgle");
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "// b\n", 5, 7), 5) << std::strerror(errno);
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "**FREE\n", 7, 0), 7) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(drive_->host_member("QREMADE", "ORDERS"), (std::vector<std::string>{"**FREE", "// b"}));
}

TEST_F(MountedDrive, TheSizeShownWhileWritesAreGatheredIsTheSizeWritten) {
    // The host gets the writes in batches, later; stat and fstat show the
    // size the writer made at once, from the writer's handle and by name.
    ASSERT_EQ(::mkdir(drive_->on_drive("sized").c_str(), 0755), 0);
    const auto path = drive_->on_drive("sized/growing.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string piece(100000, 'g');
    std::uint64_t written = 0;
    // Past one batch (4 MiB): one on its way while the next gathers.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        written += piece.size();
        if (i % 7 != 0) continue;
        SCOPED_TRACE("after " + std::to_string(written) + " bytes");
        struct stat by_handle {}, by_name {};
        ASSERT_EQ(::fstat(fd, &by_handle), 0);
        ASSERT_EQ(::stat(path.c_str(), &by_name), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(by_handle.st_size), written);
        EXPECT_EQ(static_cast<std::uint64_t>(by_name.st_size), written);
    }
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(host_text("sized/growing.bin").size(), written);
}

TEST_F(MountedDrive, RandomWritesReadsAndSizeChangesOnTwoHandlesMatchAPlainFile) {
    // As a file-system exerciser does: each step on one of two handles of
    // one file, checked against the same steps on a plain byte string. Runs
    // of writes in sequence are gathered into batches (up to 4 MiB), so the
    // file grows past a batch; writes elsewhere, reads, fsync, size changes
    // and reopens land in the middle of them.
    ASSERT_EQ(::mkdir(drive_->on_drive("mixed").c_str(), 0755), 0);
    const auto path = drive_->on_drive("mixed/exercised.bin");
    constexpr std::size_t kLargest = 6u << 20;
    std::string model;
    int fds[2] = {::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), -1};
    ASSERT_GE(fds[0], 0) << std::strerror(errno);
    fds[1] = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fds[1], 0) << std::strerror(errno);
    std::uint64_t next[2] = {0, 0};  // where each handle's run of writes goes on
    std::mt19937 random(2027);
    const auto pick = [&](std::uint64_t below) { return below == 0 ? 0 : random() % below; };
    std::string bytes;
    for (int step = 0; step < 1000; ++step) {
        const int on = static_cast<int>(random() % 2);
        const int fd = fds[on];
        const unsigned kind = random() % 100;
        SCOPED_TRACE("step " + std::to_string(step) + " on handle " + std::to_string(on));
        if (kind < 45) {
            const std::size_t length = random() % 8 == 0 ? (1u << 20) + pick(4096) : 1 + pick(256u << 10);
            std::uint64_t at = random() % 3 != 0 ? next[on] : pick(model.size() + (64u << 10));
            if (at + length > kLargest) at = pick(kLargest - length);
            bytes.resize(length);
            // Through the pointer: the string's iterators are calls of their
            // own in this -O0 build, for each of some 200 MB of bytes.
            char* const out = bytes.data();
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(random());
            ASSERT_EQ(::pwrite(fd, bytes.data(), length, static_cast<off_t>(at)), static_cast<ssize_t>(length))
                << std::strerror(errno);
            if (model.size() < at + length) model.resize(at + length, '\0');
            model.replace(at, length, bytes);
            next[on] = at + length;
        } else if (kind < 80) {
            const std::uint64_t at = pick(model.size() + 1);
            const std::size_t length = 1 + pick(512u << 10);
            bytes.assign(length, '\0');
            const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(at));
            ASSERT_GE(got, 0) << std::strerror(errno);
            const std::string expected = at < model.size() ? model.substr(at, length) : std::string();
            ASSERT_EQ(static_cast<std::size_t>(got), expected.size()) << "read at " << at;
            ASSERT_TRUE(std::string_view(bytes.data(), expected.size()) == expected) << "read at " << at;
        } else if (kind < 87) {
            const std::uint64_t size = pick(std::min<std::uint64_t>(kLargest, model.size() + (1u << 20)));
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
            model.resize(size, '\0');
        } else if (kind < 92) {
            ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
        } else if (kind < 97) {
            ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
            fds[on] = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(fds[on], 0) << std::strerror(errno);
            next[on] = 0;
        } else {
            struct stat figures {};
            ASSERT_EQ(::fstat(fd, &figures), 0) << std::strerror(errno);
            ASSERT_EQ(static_cast<std::uint64_t>(figures.st_size), model.size());
        }
    }
    EXPECT_EQ(::close(fds[0]), 0);
    EXPECT_EQ(::close(fds[1]), 0);
    EXPECT_TRUE(host_text("mixed/exercised.bin") == model) << "the host holds other bytes";
    EXPECT_TRUE(drive_text("mixed/exercised.bin") == model) << "the drive shows other bytes";
}

// The same random file operations in a folder on the drive and in a local
// folder, every outcome compared (mount/tests/program/python/fs_model_check.py,
// whose header lists what the drive does differently by design). One fixed
// seed: hypothesis starts with a dozen very short examples, then runs of the
// full 30 steps; more by hand with its --seeds, --examples and --steps.
TEST_F(MountedDrive, RandomFileOperationsGiveWhatALocalFolderGives) {
    const auto checker = python_check("hypothesis", "fs_model_check.py");
    if (!checker) GTEST_SKIP() << "python3 with hypothesis is not installed (Debian's python3-hypothesis)";
    const auto run = shell("mkdir \"$MNT/model\" \"$LOCAL/model\" && " + *checker +
                           " --drive \"$MNT/model\" --reference \"$LOCAL/model\" --seeds 1 --steps 30 "
                           "--examples 24");
    EXPECT_EQ(run.status, 0) << run.err;
}

// fio's verified writes: every block written carries its checksum, read back
// and checked through the drive by fio, then once more by fresh opens where
// the job can be replayed; the host holds the same bytes.
TEST_F(MountedDrive, FioVerifiesEveryBlockWrittenThroughTheDrive) {
    if (shell("command -v fio").status != 0) GTEST_SKIP() << "fio is not installed";
    const struct {
        const char* name;
        std::string job;
        bool replayed;  // verified again by a run of its own (--verify_only)
    } cases[] = {
        {"sequential, three jobs", "--rw=write --bs=64k --size=1m --numjobs=3", true},
        {"sequential, odd block sizes", "--rw=write --bsrange=1k-200k --bs_unaligned --size=2m", false},
        {"random 4 KiB blocks, checked while written", "--rw=randwrite --bs=4k --size=1m --verify_backlog=32 --numjobs=2",
         true},
        {"two processes writing one file, each its own mebibyte",
         "--rw=write --bs=64k --filename=shared.bin --numjobs=2 --offset_increment=1m --size=1m", true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "fio/" + std::to_string(++number);
        ASSERT_EQ(shell("mkdir -p \"$MNT/" + folder + "\"").status, 0);
        const std::string fio = "fio --name=job --directory=\"$MNT/" + folder + "\" " + c.job +
                                " --verify=crc32c --verify_fatal=1 --ioengine=psync --fallocate=none --end_fsync=1 "
                                "--group_reporting --minimal";
        const auto written = shell(fio);
        EXPECT_EQ(written.status, 0) << written.out << written.err;
        if (c.replayed) {
            const auto again = shell(fio + " --verify_only");
            EXPECT_EQ(again.status, 0) << again.out << again.err;
        }
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(drive_->ifs_root() / folder)) {
            SCOPED_TRACE(entry.path().filename().string());
            ++files;
            const auto relative = folder + "/" + entry.path().filename().string();
            const std::string host = host_text(relative);
            EXPECT_GT(host.size(), 0u);
            EXPECT_TRUE(drive_text(relative) == host) << "the drive shows other bytes than the host holds";
        }
        EXPECT_GT(files, 0u);
    }
}

// The modification (or access) time of a path as seconds and nanoseconds
// ("s.n"), to the microsecond the host keeps.
std::string time_of(const fs::path& path, bool accessed) {
    struct stat figures {};
    if (::stat(path.c_str(), &figures) != 0) return std::string("missing: ") + std::strerror(errno);
    const timespec& time = accessed ? figures.st_atim : figures.st_mtim;
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec / 1000 * 1000);
}
std::string modified_of(const fs::path& path) { return time_of(path, false); }
std::string accessed_of(const fs::path& path) { return time_of(path, true); }

TEST_F(MountedDrive, TimesSetOnTheDriveAreTheHostsTimes) {
    ASSERT_EQ(shell("mkdir \"$MNT/times\" \"$MNT/times/dir\" && printf 'one\\n' > \"$MNT/times/f.txt\"").status, 0);
    const struct {
        const char* name;
        std::string script;
        std::string host_path;  // under the IFS root
        std::string modified;   // as the host keeps it: to the microsecond
    } cases[] = {
        {"touch -d of a file", "touch -d '2001-02-03 04:05:06.789123456' \"$MNT/times/f.txt\"", "times/f.txt",
         "981173106.789123000"},
        {"touch -d of a folder", "touch -d '1999-12-31 23:59:59' \"$MNT/times/dir\"", "times/dir", "946684799.0"},
        {"cp -p", "printf 'two\\n' > \"$LOCAL/p.txt\" && touch -d '2010-01-01 00:00:01' \"$LOCAL/p.txt\" && "
                  "cp -p \"$LOCAL/p.txt\" \"$MNT/times/p.txt\"",
         "times/p.txt", "1262304001.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = shell(c.script);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(modified_of(drive_->ifs_root() / c.host_path), c.modified);
        EXPECT_EQ(modified_of(drive_->on_drive(c.host_path)), c.modified);
    }
    // A time the request cannot carry.
    const auto early = shell("touch -d '1960-01-01' \"$MNT/times/f.txt\"");
    EXPECT_NE(early.status, 0);
    EXPECT_NE(early.err.find("Invalid argument"), std::string::npos) << early.err;
    EXPECT_EQ(modified_of(drive_->ifs_root() / "times/f.txt"), "981173106.789123000");

    // Written through one handle, timed by name before that handle closes:
    // the close does not move the time again.
    const auto path = drive_->on_drive("times/late.txt");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string text(300000, 'x');
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(modified_of(drive_->ifs_root() / "times/late.txt"), "1000000000.0");
    EXPECT_EQ(fs::file_size(drive_->ifs_root() / "times/late.txt"), text.size());
}

// The access time is the host's own, apart from the modification time: set
// alone (touch -a), beside another modification time, or left as it is when
// only the modification time is set.
TEST_F(MountedDrive, AccessTimesAreTheHostsApartFromTheModificationTime) {
    ASSERT_EQ(shell("mkdir \"$MNT/atimes\" \"$MNT/atimes/dir\" && printf 'one\\n' > \"$MNT/atimes/f.txt\" && "
                    "touch -d '2000-01-01 00:00:00' \"$MNT/atimes/f.txt\" \"$MNT/atimes/dir\"")
                  .status,
              0);
    const struct {
        const char* name;
        std::string script;
        std::string host_path;
        std::string accessed;
        std::string modified;
    } cases[] = {
        {"touch -a of a file", "touch -a -d '2002-03-04 05:06:07.250000' \"$MNT/atimes/f.txt\"", "atimes/f.txt",
         "1015218367.250000000", "946684800.0"},
        {"touch -m leaves the access time", "touch -m -d '2003-01-01 00:00:00' \"$MNT/atimes/f.txt\"",
         "atimes/f.txt", "1015218367.250000000", "1041379200.0"},
        {"touch -a of a folder", "touch -a -d '2004-05-06 07:08:09' \"$MNT/atimes/dir\"", "atimes/dir",
         "1083827289.0", "946684800.0"},
        {"both at once, apart", "python3 -c 'import os,sys; os.utime(sys.argv[1], ns=(1100000000123456000, "
                                "1200000000654321000))' \"$MNT/atimes/f.txt\"",
         "atimes/f.txt", "1100000000.123456000", "1200000000.654321000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = shell(c.script);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(accessed_of(drive_->ifs_root() / c.host_path), c.accessed);
        EXPECT_EQ(modified_of(drive_->ifs_root() / c.host_path), c.modified);
        EXPECT_EQ(accessed_of(drive_->on_drive(c.host_path)), c.accessed);
        EXPECT_EQ(modified_of(drive_->on_drive(c.host_path)), c.modified);
    }
}

TEST_F(MountedDrive, AMembersTimeIsTheHostsAndOnlyNowIsTaken) {
    const std::string member = "QSYS/DRVLIB/QTIMES/HELLO.rpgle";
    const std::string before = modified_of(drive_->on_drive(member));
    const auto older = shell("touch -d '2001-01-01' \"$LIB/QTIMES/HELLO.rpgle\"");
    EXPECT_NE(older.status, 0);
    EXPECT_NE(older.err.find("Operation not permitted"), std::string::npos) << older.err;
    EXPECT_EQ(modified_of(drive_->on_drive(member)), before);
    // "Now" is taken: touch still makes a new member and touches an old one.
    const auto now = shell("touch \"$LIB/QTIMES/HELLO.rpgle\" \"$LIB/QTIMES/NEWONE.rpgle\"");
    EXPECT_EQ(now.status, 0) << now.err;
    EXPECT_EQ(drive_->host_member("QTIMES", "NEWONE"), std::vector<std::string>{});
    // cp -p into a member keeps the text and says it could not keep the time.
    const auto copied = shell("printf 'x\\n' > \"$LOCAL/M.rpgle\" && touch -d '2001-01-01' \"$LOCAL/M.rpgle\" && "
                              "cp -p \"$LOCAL/M.rpgle\" \"$LIB/QTIMES/ORDERS.rpgle\"");
    EXPECT_NE(copied.status, 0);
    EXPECT_NE(copied.err.find("Operation not permitted"), std::string::npos) << copied.err;
    EXPECT_EQ(drive_text("QSYS/DRVLIB/QTIMES/ORDERS.rpgle"), "x\n");
}

TEST_F(MountedDrive, ChmodKeepsTheReadOnlyAttributeAndRefusesWhatTheHostCannotKeep) {
    ASSERT_EQ(shell("mkdir \"$MNT/modes\" && printf 'keep\\n' > \"$MNT/modes/f.txt\"").status, 0);
    const auto host_file = drive_->ifs_root() / "modes/f.txt";
    auto host_writable = [&] {
        struct stat figures {};
        return ::stat(host_file.c_str(), &figures) == 0 && (figures.st_mode & S_IWUSR) != 0;
    };
    auto run = shell("chmod a-w \"$MNT/modes/f.txt\" && ls -l \"$MNT/modes/f.txt\"");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("-r-------- ")) << run.out;
    EXPECT_FALSE(host_writable());
    // As the host sees it: nobody writes a read-only file, root included;
    // the writer is refused at its open, so that a shell's ">>", which does
    // not check its close, says so too.
    for (const char* redirect : {">", ">>"}) {
        SCOPED_TRACE(redirect);
        const auto refused = shell(std::string("printf 'lost\\n' ") + redirect + " \"$MNT/modes/f.txt\"");
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
        EXPECT_EQ(host_text("modes/f.txt"), "keep\n");
    }
    for (const int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
        SCOPED_TRACE(flags);
        const int fd = ::open(drive_->on_drive("modes/f.txt").c_str(), flags);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EACCES) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
    const struct {
        const char* mode;
        int status;
    } changes[] = {{"u+w", 0}, {"644", 0}, {"+x", 1}, {"u-r", 1}, {"u+s", 1}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.mode);
        const auto changed = shell(std::string("chmod ") + c.mode + " \"$MNT/modes/f.txt\"");
        EXPECT_EQ(changed.status, c.status) << changed.err;
        if (c.status != 0) {
            EXPECT_NE(changed.err.find("Operation not permitted"), std::string::npos) << changed.err;
        }
        EXPECT_TRUE(host_writable());
    }
    EXPECT_TRUE(shell("ls -l \"$MNT/modes/f.txt\"").out.starts_with("-rw------- "));
}

// A file made read-only while a descriptor may write it keeps that
// descriptor's writes, as a local file keeps the access its descriptors were
// opened with; the host is given the attribute once the last such descriptor
// is released, and the drive shows it, and refuses new writers, meanwhile.
// The editors that save through a new file give it the old one's mode before
// they write it: sed -i and perl -pi of a read-only file failed at the close
// with EACCES, and Python's fileinput, which then removes its backup, left
// the file empty.
TEST_F(MountedDrive, AFileMadeReadOnlyWhileOpenForWritingKeepsItsWritersWrites) {
    ASSERT_EQ(shell("mkdir \"$MNT/frozen\" \"$LOCAL/frozen\"").status, 0);
    const auto host_writable = [](const fs::path& path) {
        struct stat figures {};
        return ::stat(path.c_str(), &figures) == 0 && (figures.st_mode & S_IWUSR) != 0;
    };
    const struct {
        const char* program;
        const char* edit;
    } editors[] = {
        {"sed", "sed -i 's/one/ONE/' {0}"},
        {"perl", "perl -pi -e 's/one/ONE/' {0}"},
        {"python3",
         "python3 -c \"import fileinput\nfor line in fileinput.input('{0}', inplace=True): "
         "print(line.replace('one', 'ONE'), end='')\""},
    };
    std::string missing;
    for (const auto& e : editors) {
        SCOPED_TRACE(e.program);
        if (shell(std::string("command -v ") + e.program).status != 0) {
            missing += std::string(" ") + e.program;
            continue;
        }
        const std::string name = std::string(e.program) + ".txt";
        for (const std::string folder : {"$LOCAL/frozen/", "$MNT/frozen/"}) {
            SCOPED_TRACE(folder);
            const auto edited = shell("mkdir \"" + folder + e.program + "\" && cd \"" + folder + e.program +
                                      "\" && printf 'one\\ntwo\\n' > " + name + " && chmod a-w " + name + " && " +
                                      fmt::format(fmt::runtime(e.edit), name) + " && cat " + name + " && ls -l " +
                                      name + " | cut -c1-4 && ls");
            EXPECT_EQ(edited.status, 0) << edited.err;
            EXPECT_EQ(edited.out, "ONE\ntwo\n-r--\n" + name + "\n") << edited.err;
        }
        EXPECT_EQ(host_text("frozen/" + std::string(e.program) + "/" + name), "ONE\ntwo\n");
        EXPECT_FALSE(host_writable(drive_->ifs_root() / "frozen" / e.program / name));
    }

    // By name while the writer holds the file, and through the writer.
    const auto path = drive_->on_drive("frozen/held.txt");
    const auto host_file = drive_->ifs_root() / "frozen/held.txt";
    for (const bool through_writer : {false, true}) {
        SCOPED_TRACE(through_writer ? "fchmod" : "chmod");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "before ", 7), 7);
        EXPECT_EQ(through_writer ? ::fchmod(fd, 0400) : ::chmod(path.c_str(), 0400), 0) << std::strerror(errno);
        struct stat figures {};
        EXPECT_EQ(::stat(path.c_str(), &figures), 0);
        EXPECT_EQ(figures.st_mode & S_IWUSR, 0u) << "shown read-only at once";
        const int other = ::open(path.c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(other, -1) << "a new writer is refused";
        EXPECT_EQ(errno, EACCES) << std::strerror(errno);
        if (other >= 0) ::close(other);
        EXPECT_EQ(::write(fd, "after\n", 6), 6) << std::strerror(errno);
        EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        EXPECT_EQ(file_text(path), "before after\n");
        EXPECT_EQ(host_text("frozen/held.txt"), "before after\n");
        EXPECT_FALSE(host_writable(host_file));
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    // Made writable again before the writer is released: the host keeps it
    // writable.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::chmod(path.c_str(), 0400), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(::write(fd, "again\n", 6), 6);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(host_text("frozen/held.txt"), "again\n");
    EXPECT_TRUE(host_writable(host_file));
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

TEST_F(MountedDrive, FolderTimesMoveWithTheEntriesAddedAndRemoved) {
    ASSERT_EQ(shell("mkdir -p \"$MNT/folders/inner\" && touch -d '2001-01-01' \"$MNT/folders/inner\"").status, 0);
    const auto folder = drive_->on_drive("folders/inner");
    for (const char* change : {"touch \"$MNT/folders/inner/new\"", "rm \"$MNT/folders/inner/new\"",
                               "mkdir \"$MNT/folders/inner/sub\"", "mv \"$MNT/folders/inner/sub\" \"$MNT/folders/sub\""}) {
        SCOPED_TRACE(change);
        const std::string before = modified_of(folder);
        ASSERT_EQ(shell(change).status, 0);
        EXPECT_NE(modified_of(folder), before);
        EXPECT_EQ(modified_of(folder), modified_of(drive_->ifs_root() / "folders/inner"));
    }
    // A tree extracted and archived again at once.
    const auto tar = shell(
        "mkdir -p \"$LOCAL/tree/a/b\" && for i in 1 2 3 4 5; do echo $i > \"$LOCAL/tree/a/f$i\"; "
        "echo $i > \"$LOCAL/tree/a/b/g$i\"; done && mkdir \"$MNT/folders/x\" && "
        "tar cf - -C \"$LOCAL\" tree | tar xf - -C \"$MNT/folders/x\" && "
        "tar cf \"$LOCAL/again.tar\" -C \"$MNT/folders/x\" tree");
    EXPECT_EQ(tar.status, 0) << tar.err;
    EXPECT_EQ(tar.err, "");
}

TEST_F(MountedDrive, HostLinksShowWhatTheyLeadTo) {
    const auto folder = drive_->ifs_root() / "links";
    fs::create_directories(folder / "sub");
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(folder / "big.txt", std::ios::binary) << big;
    std::ofstream(folder / "sub/inner.txt") << "inside\n";
    fs::create_symlink("big.txt", folder / "to-big");
    fs::create_symlink("sub", folder / "to-sub");
    fs::create_symlink("nowhere", folder / "dangling");
    // A listing (ls -l), then single lookups of names not seen before.
    for (const char* route : {"ls -l \"$MNT/links\" >/dev/null && ", ""}) {
        SCOPED_TRACE(*route ? "after a listing" : "looked up alone");
        const std::string at = *route ? "links" : "links2";
        if (!*route) {
            ASSERT_EQ(shell("mkdir \"$MNT/links2\"").status, 0);
            fs::create_symlink("../links/big.txt", drive_->ifs_root() / at / "to-big");
            fs::create_symlink("../links/sub", drive_->ifs_root() / at / "to-sub");
            fs::create_symlink("nowhere", drive_->ifs_root() / at / "dangling");
        }
        const auto run = shell(std::string(route) + "cd \"$MNT/" + at + "\" && stat -c '%n %F %s' to-big to-sub dangling");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "to-big regular file 100000\nto-sub directory 0\ndangling regular empty file 0\n");
        EXPECT_TRUE(drive_text(at + "/to-big") == big);
        EXPECT_EQ(drive_text(at + "/to-sub/inner.txt"), "inside\n");
        EXPECT_EQ(drive_text(at + "/dangling"), "");
    }
}

TEST_F(MountedDrive, ASmallReadDoesNotWaitBehindASlowLargeOne) {
    fs::create_directories(drive_->ifs_root() / "slow");
    std::ofstream(drive_->ifs_root() / "slow/big.bin", std::ios::binary) << std::string(3u << 20, 'b');
    std::ofstream(drive_->ifs_root() / "slow/small.txt") << "small\n";
    // Names and sizes are known before the line slows down.
    ASSERT_EQ(shell("ls -l \"$MNT/slow\" >/dev/null").status, 0);
    const auto reads_before = rudiv::testing::request_counts(*drive_->host()).request("file", "read-file");
    // A line so slow that the large read cannot end while this test runs.
    ASSERT_TRUE(drive_->control({{"throttle", {{"server", "file"}, {"bytesPerSecond", 2000}}}}));
    struct Unthrottle {
        DriveSetting& drive;
        ~Unthrottle() { (void)drive.control({{"throttle", {{"server", "file"}, {"bytesPerSecond", 0}}}}); }
    } unthrottle{*drive_};
    auto large = Child::start("/bin/sh", {"-c", "cat \"$0\" | wc -c", drive_->on_drive("slow/big.bin").string()}, {});
    ASSERT_TRUE(large);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (rudiv::testing::request_counts(*drive_->host()).request("file", "read-file") == reads_before &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The small file is read while the large transfer is still under way.
    auto small = Child::start("/bin/cat", {drive_->on_drive("slow/small.txt").string()}, {});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->wait_exit(), 0);
    EXPECT_EQ(small->out(), "small\n");
    ASSERT_TRUE(drive_->control({{"throttle", {{"server", "file"}, {"bytesPerSecond", 0}}}}));
    EXPECT_EQ(large->wait_exit(), 0);
    EXPECT_EQ(large->out(), std::to_string(3u << 20) + "\n");
}

TEST_F(MountedDrive, AFullHostDiskReachesTheWriterAsNoSpace) {
    ASSERT_EQ(shell("mkdir \"$MNT/full\"").status, 0);
    // The host's answer to a write when its disk is full.
    ASSERT_TRUE(drive_->control(
        {{"fault", "return-code"}, {"server", "file"}, {"request", "write-file"}, {"once", true}, {"value", 28}}));
    const auto path = drive_->on_drive("full/f.txt");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    errno = 0;
    const bool written = ::write(fd, "data\n", 5) == 5;
    int error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    (void)drive_->control({{"clearFaults", true}});
    EXPECT_FALSE(written && error == 0);
    EXPECT_EQ(error, ENOSPC) << std::strerror(error);
}

// A member's size is the size of its text from the first listing on: the
// host lists records (2 × 80 bytes for HELLO), a read returns 22 bytes.
TEST_F(MountedDrive, AMembersSizeFromAFreshListingIsTheSizeOfItsText) {
    const auto folder = drive_->on_drive("QSYS/DRVLIB/QSIZE");
    std::vector<std::pair<std::string, std::uintmax_t>> listed;
    for (const auto& entry : fs::directory_iterator(folder))
        listed.emplace_back(entry.path().filename().string(), fs::file_size(entry.path()));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uintmax_t>>{{"HELLO.rpgle", kHello.size()},
                                                                          {"ORDERS.rpgle", 7}}));
    const auto run = shell("cd \"$LIB/QSIZE\" && wc -c HELLO.rpgle ORDERS.rpgle && cat HELLO.rpgle ORDERS.rpgle");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "22 HELLO.rpgle\n 7 ORDERS.rpgle\n29 total\n" + kHello + "**FREE\n");
}

// A staging member left by a save that was cut off (here in another job)
// goes when the drive lists its source file, unless its member is held (a
// save of it may be running): then it stays until a listing finds the member
// free.
TEST_F(MountedDrive, AStagingMemberLeftByACutOffSaveGoesWhenItsFileIsListed) {
    auto other = rudiv::testing::open_pair(*drive_->host());
    ASSERT_TRUE(other) << other.error();
    auto cl = [&](const std::string& command) {
        auto reply = rudiv::testing::run(rudiv::qsys::session::run_cl_command((*other)->command, command));
        return reply && rudiv::qsys::check_command_return_code(command, *reply).has_value();
    };
    ASSERT_TRUE(cl("QSYS/ADDPFM FILE(DRVLIB/QLEFT) MBR(" + kLeftStaging + ")"));
    ASSERT_TRUE(cl("QSYS/ALCOBJ OBJ((DRVLIB/QLEFT *FILE *EXCLRD HELLO)) WAIT(0)"));
    // A member made through the drive drops the folder's listing, so the
    // next one is read from the host.
    auto listed = shell("printf '**FREE\\n' > \"$LIB/QLEFT/NEW1.rpgle\" && ls \"$LIB/QLEFT\"");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "HELLO.rpgle\nNEW1.rpgle\nORDERS.rpgle\n" + kLeftStaging + "\n")
        << "a held member keeps its staging member";
    EXPECT_EQ(drive_->host_member("QLEFT", kLeftStaging), std::vector<std::string>{});

    ASSERT_TRUE(cl("QSYS/DLCOBJ OBJ((DRVLIB/QLEFT *FILE *EXCLRD HELLO))"));
    listed = shell("printf '**FREE\\n' > \"$LIB/QLEFT/NEW2.rpgle\" && ls \"$LIB/QLEFT\"");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "HELLO.rpgle\nNEW1.rpgle\nNEW2.rpgle\nORDERS.rpgle\n");
    EXPECT_EQ(drive_->host_member("QLEFT", kLeftStaging), std::vector<std::string>{"missing"});
    EXPECT_EQ(drive_->host_member("QLEFT", "HELLO"), (std::vector<std::string>{"**FREE", "dsply 'hello';"}));
}

// A stream file cannot grow past the host's largest (1 TiB), by a size
// change or by a write: a write that crosses it writes up to it (the kernel
// sends the bytes of the last page apart and reports what was taken), one
// past it is refused; a file of exactly that size can be made.
TEST_F(MountedDrive, SizesPastTheLargestStreamFileAreRefusedAsTooLarge) {
    constexpr off_t kLargest = off_t{1} << 40;
    ASSERT_EQ(shell("mkdir \"$MNT/limits\"").status, 0);
    const auto path = drive_->on_drive("limits/big");
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const struct {
        const char* name;
        std::function<int()> change;  // its result; errno tells why it failed
        int taken;                    // bytes a write may take up to the largest size
    } refused[] = {
        {"ftruncate past it", [&] { return ::ftruncate(fd, kLargest + 1); }, 0},
        {"a write that crosses it", [&] { return static_cast<int>(::pwrite(fd, "xy", 2, kLargest - 1)); }, 1},
        {"a write that starts at it", [&] { return static_cast<int>(::pwrite(fd, "x", 1, kLargest)); }, 0},
        {"a write that starts past it", [&] { return static_cast<int>(::pwrite(fd, "x", 1, 2 * kLargest)); }, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int result = c.change();
        if (result == -1) EXPECT_EQ(errno, EFBIG) << std::strerror(errno);
        else EXPECT_TRUE(c.taken != 0 && result == c.taken) << result;
        struct stat figures {};
        ASSERT_EQ(::fstat(fd, &figures), 0);
        EXPECT_LE(figures.st_size, kLargest);
    }
    EXPECT_EQ(::pwrite(fd, "x", 1, kLargest - 1), 1) << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(fs::file_size(drive_->ifs_root() / "limits/big"), static_cast<std::uintmax_t>(kLargest));
    fs::remove(path);
}

// A source member's text is converted from records on every read: it cannot
// be mapped shared (no page of it is the host's), and a private map reads
// the text. An IFS file maps both ways.
TEST_F(MountedDrive, AMemberIsMappedOnlyPrivatelyAndAFileBothWays) {
    ASSERT_EQ(shell("mkdir \"$MNT/maps\" && printf 'mapped\\n' > \"$MNT/maps/f.txt\"").status, 0);
    const struct {
        const char* name;
        std::string relative;
        int sharing;
        int error;  // 0: mapped, and the map reads the file's text
        std::string text;
    } cases[] = {
        {"a member, shared", "QSYS/DRVLIB/QMAP/HELLO.rpgle", MAP_SHARED, ENODEV, kHello},
        {"a member, private", "QSYS/DRVLIB/QMAP/HELLO.rpgle", MAP_PRIVATE, 0, kHello},
        {"an IFS file, shared", "maps/f.txt", MAP_SHARED, 0, "mapped\n"},
        {"an IFS file, private", "maps/f.txt", MAP_PRIVATE, 0, "mapped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(drive_->on_drive(c.relative).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        errno = 0;
        void* mapped = ::mmap(nullptr, c.text.size(), PROT_READ, c.sharing, fd, 0);
        const int error = mapped == MAP_FAILED ? errno : 0;
        EXPECT_EQ(error, c.error) << std::strerror(error);
        if (mapped != MAP_FAILED) {
            EXPECT_EQ(std::string(static_cast<const char*>(mapped), c.text.size()), c.text);
            ::munmap(mapped, c.text.size());
        }
        ::close(fd);
    }
}

TEST_F(MountedDrive, AMountPointInUseIsRefused) {
    auto options = host_sim_options(rudiv::testing::ports_of(*drive_->host()), drive_->mount_point().string());
    auto second = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                               {{"ZEZUZ_PASSWORD", "Secret1"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(), 1);
    EXPECT_NE(second->err().find(" is already a mount point"), std::string::npos) << second->err();
    EXPECT_EQ(drive_text("tools/a.txt"), "alpha\nneedle one\n");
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

// Two processes that save one member at once, each from the text it read
// (open, read, wait for the other, empty, write, close together:
// mount/tests/program/python/save_race_check.py): one save is taken and the
// other refused as a write over a change made since its read (EBUSY), never
// both taken with one's text lost. On a mount with its content sessions (the
// default: the consistency gate orders all write-backs) and on one without
// any, where only the main pair's hold orders them. Found failing there:
// both saves taken in one round of a few dozen, each write-back having
// checked the version before either wrote.
TEST_F(DriveOnHost, OfTwoSavesOfOneMemberAtOnceOneIsTakenAndTheOtherRefused) {
    const auto checker = python_check("multiprocessing", "save_race_check.py");
    if (!checker) GTEST_SKIP() << "python3 is not installed";
    const std::vector<std::string> without_sessions = {
        "--dedicated-content-session",   "false", "--dedicated-source-session", "false",
        "--dedicated-directory-session", "false", "--qsys-directory-workers",   "1"};
    const struct {
        const char* name;
        std::vector<std::string> options;
        int attributes_delay_ms;  // the host's answers to attribute requests held back
    } mounts[] = {
        {"with content sessions", {}, 0},
        {"without content sessions", without_sessions, 0},
        {"without content sessions, the host slow to answer", without_sessions, 20},
    };
    for (const auto& m : mounts) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(drive_->control({{"clearFaults", true}}));
        if (m.attributes_delay_ms) {
            ASSERT_TRUE(drive_->control({{"fault", "delay"},
                                         {"server", "file"},
                                         {"request", "list-attributes"},
                                         {"value", m.attributes_delay_ms}}));
        }
        auto mounted = drive_->mount(m.options);
        ASSERT_TRUE(mounted) << mounted.error();
        const auto run = drive_->shell(*checker + " \"$LIB/QRACE/HELLO.rpgle\" 20");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "ok 20\n");
        drive_->unmount();
    }
}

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

// Every host connection ends while a long write's batches are on their way
// (a batch sent early or full in the background, the next gathering): the
// writer may be told at any of its calls, but a write reported done is one
// the host holds.
TEST_F(DriveOnHost, AWriteCutByALostConnectionIsNeverReportedDone) {
    const std::string blob = random_bytes(10 * 1024 * 1024 + 7, 41);
    const struct {
        const char* name;
        std::size_t cut_at;
    } cases[] = {
        {"an early batch on its way", 1024 * 1024 + 128 * 1024},
        {"a full batch on its way, the next gathering", 4 * 1024 * 1024 + 512 * 1024},
        {"after several batches", 9 * 1024 * 1024},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mounted = drive_->mount();
        if (!drive_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << drive_->fuse_missing;
        ASSERT_TRUE(mounted) << mounted.error();
        const std::string folder = "lost-" + std::to_string(round++);
        ASSERT_EQ(::mkdir(drive_->on_drive(folder).c_str(), 0755), 0);
        const int fd = ::open(drive_->on_drive(folder + "/cut.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        bool reported_done = true;
        for (std::size_t at = 0; at < blob.size() && reported_done; at += 65536) {
            if (at == c.cut_at) {
                EXPECT_TRUE(drive_->control({{"killConnections", true}}));
            }
            const auto part = std::string_view(blob).substr(at, 65536);
            reported_done = ::write(fd, part.data(), part.size()) == static_cast<ssize_t>(part.size());
        }
        if (::close(fd) != 0) reported_done = false;
        EXPECT_EQ(drive_->program()->wait_exit(), 1) << drive_->program()->err();
        drive_->forget_program();
        if (reported_done) {
            EXPECT_TRUE(file_text(drive_->ifs_root() / folder / "cut.bin") == blob) << "reported written, not held";
        }
    }
}

// SIGKILL leaves the program no time of its own: its watcher unmounts the
// drive and removes the sockets of its pipes (metadata, command, debug,
// debug status, SQL, SQL-MCP), which would otherwise stay in the runtime
// folder until a later mount of the same id replaced them. The folder is
// looked at while it is still there (it goes with the program's handle).
TEST_F(DriveOnHost, AKilledProgramLeavesNoMountBehind) {
    auto mounted = drive_->mount();
    if (!drive_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << drive_->fuse_missing;
    ASSERT_TRUE(mounted) << mounted.error();
    const fs::path pipes = fs::path(drive_->program()->runtime_path()) / "voduzo";
    const auto sockets = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(pipes, error)) names.push_back(entry.path().filename());
        std::ranges::sort(names);
        return names;
    };
    // Every socket the banner names is there while the program runs (the
    // last of its lines comes once every pipe is served).
    ASSERT_TRUE(drive_->program()->wait_for_error_line("SQL instance ID: ")) << drive_->program()->err();
    const std::string& banner = drive_->program()->err();
    std::size_t named = 0;
    for (std::size_t at = banner.find(" socket: "); at != std::string::npos; at = banner.find(" socket: ", at + 1)) {
        const std::size_t start = at + 9;
        EXPECT_EQ(fs::path(banner.substr(start, banner.find('\n', start) - start)).parent_path(), pipes);
        ++named;
    }
    EXPECT_EQ(sockets().size(), named) << banner;
    EXPECT_GE(named, 5u) << banner;
    drive_->program()->signal(SIGKILL);
    EXPECT_EQ(drive_->program()->wait_exit(), -1);
    // The program's watcher unmounts once the killed program has gone, then
    // removes its sockets.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while ((is_mounted(drive_->mount_point()) || !sockets().empty()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(is_mounted(drive_->mount_point()));
    EXPECT_EQ(sockets(), std::vector<std::string>{});
    drive_->forget_program();
    EXPECT_EQ(drive_->shell("ls -A \"$MNT\"").status, 0);
}

// However the program ends, and whether a start-up refusal comes before the
// mount or after it, it leaves the mount point free: no mount there (a dead
// one would answer "Transport endpoint is not connected") and the next mount
// there succeeds. This runs as root and, in the run as an ordinary user, as
// the user who mounted, whose mount only the program itself, its watcher or
// fusermount3 can take down.
TEST_F(DriveOnHost, EveryEndOfTheProgramLeavesTheMountPointFreeForTheNextMount) {
    enum class End { Stop, Terminate, Kill, PipeAlreadyServed, RuntimeFolderOpen };
    const struct {
        const char* name;
        End end;
        int status;              // -1: ended by a signal
        std::string_view error;  // what standard error holds
    } cases[] = {
        {"stop on standard input", End::Stop, 0, "Stopping mount...\n"},
        {"SIGTERM", End::Terminate, 0, "Stopping mount...\n"},
        {"SIGKILL", End::Kill, -1, ""},
        {"its metadata pipe served by another mount (refused once mounted)", End::PipeAlreadyServed, 1,
         " is already served"},
        {"its runtime folder open to others (refused before mounting)", End::RuntimeFolderOpen, 1,
         " is open to other users"},
    };
    const fs::path runtime = drive_->local() / "run";
    const fs::path holder_point = drive_->local() / "holder";
    ASSERT_TRUE(fs::create_directory(runtime));
    ASSERT_TRUE(fs::create_directory(runtime / "open"));
    ASSERT_TRUE(fs::create_directory(runtime / "open" / "voduzo"));
    ASSERT_TRUE(fs::create_directory(holder_point));
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((runtime / "open" / "voduzo").c_str(), 0755), 0);
    // A mount left behind by a failure goes before the folder does.
    struct Unmounted {
        fs::path point;
        ~Unmounted() { remove_drive_folder({}, point); }
    } holder_cleanup{holder_point};
    const auto start = [&](const fs::path& point, const std::string& runtime_folder) {
        auto options = host_sim_options(rudiv::testing::ports_of(*drive_->host()), point.string());
        options.insert(options.end(), {"--mount-id", "0xF4EE"});
        return Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                            {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_folder}});
    };
    const auto gone_in_time = [](const fs::path& point) {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (is_mounted(point) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !is_mounted(point);
    };
    constexpr std::string_view kBanner = "Press Ctrl+C or send 'stop' on stdin to stop the mount.\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Child> holder;
        if (c.end == End::PipeAlreadyServed) {
            holder = start(holder_point, runtime.string());
            ASSERT_TRUE(holder && holder->wait_for_error_text(kBanner)) << (holder ? holder->err() : "");
            if (!is_mounted(holder_point)) GTEST_SKIP() << "FUSE cannot mount here: " << holder->err();
        }
        auto program = start(drive_->mount_point(),
                             c.end == End::RuntimeFolderOpen ? (runtime / "open").string() : runtime.string());
        ASSERT_TRUE(program);
        if (c.status != 1) {
            ASSERT_TRUE(program->wait_for_error_text(kBanner)) << program->err();
            if (!is_mounted(drive_->mount_point())) GTEST_SKIP() << "FUSE cannot mount here: " << program->err();
        }
        switch (c.end) {
            case End::Stop:
                program->write_input("stop\n");
                break;
            case End::Terminate:
                program->signal(SIGTERM);
                break;
            case End::Kill:
                program->signal(SIGKILL);
                break;
            case End::PipeAlreadyServed:
            case End::RuntimeFolderOpen:
                break;
        }
        EXPECT_EQ(program->wait_exit(), c.status) << program->err();
        EXPECT_NE(program->err().find(c.error), std::string::npos) << program->err();
        // A killed program's watcher unmounts once it sees the program gone;
        // every other end unmounts before the program exits.
        if (c.end == End::Kill) {
            EXPECT_TRUE(gone_in_time(drive_->mount_point()));
        }
        EXPECT_FALSE(is_mounted(drive_->mount_point()));
        if (holder) {
            holder->write_input("stop\n");
            EXPECT_EQ(holder->wait_exit(), 0) << holder->err();
            EXPECT_FALSE(is_mounted(holder_point));
        }
        auto again = drive_->mount();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(file_text(drive_->on_drive("tools/a.txt")), "alpha\nneedle one\n");
        drive_->unmount();
        EXPECT_FALSE(is_mounted(drive_->mount_point()));
    }
}

TEST_F(DriveOnHost, AMountPointHoldingFilesIsRefused) {
    std::ofstream(drive_->mount_point() / "kept.txt") << "mine";
    auto options = host_sim_options(rudiv::testing::ports_of(*drive_->host()), drive_->mount_point().string());
    auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(), 1);
    EXPECT_NE(child->err().find(" is not empty"), std::string::npos) << child->err();
    EXPECT_FALSE(is_mounted(drive_->mount_point()));
    EXPECT_EQ(file_text(drive_->mount_point() / "kept.txt"), "mine");
}

// A drive of mount folders: each folder of the drive root shows its host
// folder's time, in a long listing of the root as in its own stat.
TEST_F(DriveOnHost, MountFoldersShowTheTimesOfTheirHostFolders) {
    auto mounted = drive_->mount({"--paths", R"([{"path":"/tools","mountAt":"/t"},)"
                                             R"({"path":"/QSYS/DRVLIB/QTOOLS","mountAt":"/src"}])"});
    if (!drive_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << drive_->fuse_missing;
    ASSERT_TRUE(mounted) << mounted.error();
    const auto run = drive_->shell(R"sh(cd "$MNT" && ls -l --time-style=+%Y . | awk 'NR > 1 {print $7, $6}' &&
stat -c '%n %Y' t src)sh");
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat host_folder {};
    ASSERT_EQ(::stat((drive_->ifs_root() / "tools").c_str(), &host_folder), 0);
    const auto tools_time = std::to_string(host_folder.st_mtim.tv_sec);
    std::istringstream lines(run.out);
    std::map<std::string, std::string> seen;
    for (std::string name, value; lines >> name >> value;) seen[seen.contains(name) ? name + " stat" : name] = value;
    EXPECT_EQ(seen["t stat"], tools_time) << run.out;
    EXPECT_NE(seen["src stat"], "0") << run.out;
    // The listing's years are the stat's.
    const auto year_of = [](const std::string& seconds) {
        const std::time_t t = std::stoll(seconds);
        std::tm parts{};
        ::localtime_r(&t, &parts);
        return std::to_string(parts.tm_year + 1900);
    };
    ASSERT_EQ(seen.size(), 4u) << run.out;
    EXPECT_EQ(seen["t"], year_of(seen["t stat"])) << run.out;
    EXPECT_EQ(seen["src"], year_of(seen["src stat"])) << run.out;
}

TEST_F(DriveOnHost, TheCapabilityReportIsPrintedAndNothingIsMounted) {
    auto options = host_sim_options(rudiv::testing::ports_of(*drive_->host()), drive_->mount_point().string());
    options.push_back("--capabilities");
    auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), options, {{"ZEZUZ_PASSWORD", "Secret1"}});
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
