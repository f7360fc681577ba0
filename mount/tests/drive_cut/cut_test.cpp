// The drive on a real FUSE mount, its host connection cut at many points of
// multi-block work: writes of IFS files (new, over a longer and a shorter
// file, appended), member saves (a rewrite, and a temporary member renamed
// over the member), long reads, renames and deletes of files, a folder's
// removal, a member's rename and removal, and truncations. Each round mounts
// afresh, cuts one request (before the host serves it, or by losing its
// reply) and compares what the operation reported with what host-sim holds,
// read from host-sim itself. A write reported done is one the host holds
// whole; a member holds its old text or the new one, never a mix; a read
// gives the file's bytes or an error. Skips where FUSE cannot mount.
//
// The cut points come from a round without a cut, which counts the requests
// each operation makes at every reply point, and a seeded choice among them
// (QV_DRIVE_CUT_SEED another seed, QV_DRIVE_CUT_ROUNDS more rounds per
// operation).

#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "platform/src/fuse/mount.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/array.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace drive_cut_test {
namespace {

namespace fs = std::filesystem;
using program_test::Child;
using program_test::random_bytes;

constexpr std::string_view kMountedBanner = "Press Ctrl+C or send 'stop' on stdin to stop the mount.\n";
constexpr std::size_t kChunk = 64 * 1024;

std::optional<std::string> disk_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return base::testing::read_rest(in);
}

void put_disk(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lines of member text, each different, that fill a record most of its width.
std::vector<std::string> member_lines(const std::string& word, std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(fmt::format("dsply '{} text, line {:05}, of a member saved in many blocks';", word, i));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Writes `bytes` in chunks of `chunk`; false at the first call that does not
// report them all written.
bool write_all(int fd, std::string_view bytes, std::size_t chunk = kChunk) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto part = bytes.substr(at, chunk);
        if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) return false;
    }
    return true;
}

// Writes `bytes` in one call, as an editor writes its buffer.
bool write_whole(int fd, std::string_view bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// One request to cut: the n-th (from 0) of a server's reply point, cut on
// its way ("cut-request") or its reply lost after the host served it
// ("close"); or host-sim's other faults with `index` as their value (the
// bytes of "cut-bytes" and "truncate").
struct Cut {
    std::string server;
    std::string point;
    std::string fault;
    std::int64_t index = 0;
    friend bool operator<(const Cut& a, const Cut& b) {
        return std::tie(a.server, a.point, a.fault, a.index) < std::tie(b.server, b.point, b.fault, b.index);
    }
};

std::string describe(const Cut& cut) {
    return cut.fault + " at " + cut.server + " " + cut.point + " #" + std::to_string(cut.index);
}

// Reply points that are part of every connection's start, not of an operation.
bool is_start_point(std::string_view point) {
    return point == "exchange-seeds" || point == "start-server" || point == "exchange-attributes";
}

unsigned seed_of_run() {
    const char* text = std::getenv("QV_DRIVE_CUT_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20261221u;
}

std::size_t rounds_per_operation() {
    const char* text = std::getenv("QV_DRIVE_CUT_ROUNDS");
    return text ? std::max<std::size_t>(1, std::strtoul(text, nullptr, 10)) : 10;
}

// An operation through the drive: what it reported, and whether that agrees
// with what the host holds after it (empty when it does, else why not).
struct Operation {
    const char* name;
    std::function<void()> prepare;                // the host's state before the round
    std::function<bool(const fs::path&)> run;     // on the mounted drive; true: every call reported success
    std::function<std::string(bool done)> check;  // the host's state against the report
};

class DriveCut : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto available = platform::fuse::check_driver(); !available)
            GTEST_SKIP() << "FUSE cannot mount here: " << available.error()->display();
        char pattern[] = "/tmp/voduzo-cut-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
        auto sim = hostsim::testing::HostSim::start(
            {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = host_config()});
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
    }
    void TearDown() override {
        if (mount_) stop_mount();
        sim_.reset();
        if (folder_.empty()) return;
        // Never removes files through a mount left behind.
        bool left = false;
        for (int i = 0; i < rounds_; ++i) {
            if (!program_test::is_mounted(mount_point(i))) continue;
            const std::string command = "fusermount3 -uz '" + mount_point(i).string() + "' 2>/dev/null";
            [[maybe_unused]] const int ignored = std::system(command.c_str());
            left = left || program_test::is_mounted(mount_point(i));
        }
        std::error_code error;
        if (!left) fs::remove_all(folder_, error);
    }

    static boost::json::object host_config() {
        return {
            {"ifsRoot", "ifs"},
            {"libraries",
             {{{"name", "CUTLIB"},
               {"text", "Cuts"},
               {"sourceFiles",
                {{{"name", "QCUT"},
                  {"recordLength", 92},
                  {"ccsid", 37},
                  {"text", "RPG"},
                  {"members", {{{"name", "BIG"}, {"type", "RPGLE"}, {"text", "Big"}, {"lines", {"**FREE"}}}}}}}}}}}};
    }

    fs::path ifs(const std::string& relative) const { return sim_->dir() / "ifs" / relative; }
    fs::path mount_point(int round) const { return folder_ / ("drive-" + std::to_string(round)); }

    // The member's lines as host-sim holds them, or one line "missing".
    std::vector<std::string> host_member(const std::string& member) {
        auto answer = sim_->control({{"memberRecords", {{"library", "CUTLIB"}, {"file", "QCUT"}, {"member", member}}}});
        if (!answer) return {"missing"};
        std::vector<std::string> lines;
        for (const auto& record : answer->at("records").as_array())
            lines.emplace_back(record.as_object().at("text").as_string());
        return lines;
    }
    void set_member(const std::string& member, const std::vector<std::string>& lines) {
        auto answer = sim_->control({{"memberEdit",
                                      {{"library", "CUTLIB"},
                                       {"file", "QCUT"},
                                       {"member", member},
                                       {"lines", boost::json::array(lines.begin(), lines.end())}}}});
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(answer->at("outcome").as_string(), "applied");
    }
    // Adds the member again where a cut rename left it removed.
    void add_member(const std::string& member) {
        auto other = rudiv::testing::open_pair(*sim_);
        ASSERT_TRUE(other) << other.error();
        const std::string command = "QSYS/ADDPFM FILE(CUTLIB/QCUT) MBR(" + member + ") SRCTYPE(RPGLE)";
        auto reply = rudiv::testing::run(rudiv::qsys::session::run_cl_command((*other)->command, command));
        ASSERT_TRUE(reply) << reply.error().display();
        ASSERT_TRUE(rudiv::qsys::check_command_return_code(command, *reply));
    }
    void remove_member(const std::string& member) {
        ASSERT_TRUE(sim_->control({{"memberDelete", {{"library", "CUTLIB"}, {"file", "QCUT"}, {"member", member}}}}));
    }

    // Mounts the drive at a mount point of its own; false (with the reason
    // recorded as a failure) when it does not mount.
    bool mount(const fs::path& at) {
        fs::create_directories(at);
        auto options = program_test::host_sim_options(rudiv::testing::ports_of(*sim_), at.string());
        mount_ = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}});
        if (mount_ && mount_->wait_for_error_text(kMountedBanner)) return true;
        ADD_FAILURE() << "the drive was not mounted: " << (mount_ ? mount_->err() : std::string("no program"));
        mount_.reset();
        return false;
    }
    // Ends the mount: it has ended by itself on the lost connection (status
    // 1) or is stopped now (status 0).
    void stop_mount() {
        mount_->write_input("stop\n");
        const int status = mount_->wait_exit();
        EXPECT_TRUE(status == 0 || status == 1) << status << mount_->err();
        said_ = mount_->err();
        mount_.reset();
    }

    // The requests of every server and reply point the operation made on a
    // round without a cut, after which the host must hold what it reported.
    std::map<std::pair<std::string, std::string>, std::int64_t> dry_round(const Operation& op) {
        op.prepare();
        const auto at = mount_point(rounds_++);
        if (!mount(at)) return {};
        const auto before = rudiv::testing::request_counts(*sim_);
        const bool done = op.run(at);
        const auto after = rudiv::testing::request_counts(*sim_);
        stop_mount();
        EXPECT_TRUE(done) << op.name << ": failed without a cut";
        EXPECT_EQ(op.check(done), "") << op.name << ": without a cut";
        std::map<std::pair<std::string, std::string>, std::int64_t> made;
        for (const char* server : {"file", "command"}) {
            const auto* points = after.requests.if_contains(server);
            if (!points) continue;
            for (const auto& counted : points->as_object()) {
                const std::string point(counted.key());
                if (is_start_point(point)) continue;
                const auto n = after.request(server, point) - before.request(server, point);
                if (n > 0) made[{server, point}] = n;
            }
        }
        return made;
    }

    // The cuts of an operation: the first and the last request of every
    // point it made, and seeded ones between, each cut on its way and with
    // its reply lost; then a seeded choice of them.
    std::vector<Cut> cuts_for(const std::map<std::pair<std::string, std::string>, std::int64_t>& made,
                              std::vector<Cut> always, std::mt19937& random) {
        std::set<Cut> candidates;
        for (const auto& [where, count] : made) {
            const auto& [server, point] = where;
            for (const std::int64_t index :
                 {std::int64_t{0}, count - 1, std::uniform_int_distribution<std::int64_t>(0, count - 1)(random)}) {
                for (const char* fault : {"cut-request", "close"}) candidates.insert({server, point, fault, index});
            }
        }
        for (const auto& cut : always) candidates.erase(cut);
        std::vector<Cut> chosen(candidates.begin(), candidates.end());
        std::shuffle(chosen.begin(), chosen.end(), random);
        const std::size_t wanted = rounds_per_operation();
        if (chosen.size() + always.size() > wanted) chosen.resize(wanted > always.size() ? wanted - always.size() : 0);
        chosen.insert(chosen.begin(), always.begin(), always.end());
        return chosen;
    }

    // One round with one cut: what the operation reported against what the
    // host holds.
    void cut_round(const Operation& op, const Cut& cut) {
        SCOPED_TRACE(describe(cut));
        op.prepare();
        const auto at = mount_point(rounds_++);
        if (!mount(at)) return;
        ASSERT_TRUE(sim_->set_fault(
            {.name = cut.fault, .server = cut.server, .request = cut.point, .once = true, .value = cut.index}));
        const bool done = op.run(at);
        ASSERT_TRUE(sim_->clear_faults());
        stop_mount();
        EXPECT_EQ(op.check(done), "") << op.name << (done ? ": reported done" : ": reported failed")
                                      << "; the drive said:\n"
                                      << said_;
    }

    // The dry round, then a round for each cut.
    void sweep(const Operation& op, std::vector<Cut> always = {}) {
        SCOPED_TRACE(op.name);
        std::mt19937 random(seed_of_run() + static_cast<unsigned>(std::hash<std::string>{}(op.name)));
        const auto made = dry_round(op);
        if (::testing::Test::HasFailure()) return;
        const auto cuts = cuts_for(made, std::move(always), random);
        EXPECT_GE(cuts.size(), 8u) << op.name << ": too few points to cut";
        for (const auto& cut : cuts) cut_round(op, cut);
    }

    std::unique_ptr<hostsim::testing::HostSim> sim_;
    std::unique_ptr<Child> mount_;
    fs::path folder_;
    int rounds_ = 0;
    std::string said_;  // the standard error of the last mount
};

// New files, files written over (longer and shorter than the new bytes) and
// a file appended to: a write reported done (every write(2) and the
// close(2)) is one the host holds byte for byte. A failed one promises
// nothing of the file (these paths write in place).
TEST_F(DriveCut, AnIfsWriteReportedDoneIsHeldWhole) {
    const std::string fresh = random_bytes(1024 * 1024 + 17, 1);
    const std::string longer = random_bytes(2 * 1024 * 1024 + 5, 2);
    const std::string shorter = random_bytes(100 * 1024 + 3, 3);
    const struct {
        const char* name;
        std::optional<std::string> old;
        int flags;
        std::string held;  // what the host holds once the write is done
    } cases[] = {
        {"a new file", std::nullopt, O_WRONLY | O_CREAT | O_EXCL, fresh},
        {"over a longer file", longer, O_WRONLY | O_TRUNC, fresh},
        {"over a shorter file", shorter, O_WRONLY | O_TRUNC, fresh},
        {"appended", shorter, O_WRONLY | O_APPEND, shorter + fresh},
    };
    // Besides the sweep's cuts, one inside a seeded byte of the written data.
    std::mt19937 random(seed_of_run());
    for (const auto& c : cases) {
        const fs::path file = ifs("w/file.bin");
        const Cut inside_a_block{
            "file", "write-file", "cut-bytes",
            std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(fresh.size()) - 1)(random)};
        sweep({c.name,
               [&] {
                   std::error_code error;
                   fs::remove(file, error);
                   fs::create_directories(file.parent_path());
                   if (c.old) put_disk(file, *c.old);
               },
               [&](const fs::path& drive) {
                   const int fd = ::open((drive / "w/file.bin").c_str(), c.flags, 0644);
                   if (fd < 0) return false;
                   const bool written = write_all(fd, fresh);
                   return ::close(fd) == 0 && written;
               },
               [&](bool done) -> std::string {
                   if (!done) return "";
                   const auto held = disk_text(file);
                   if (!held) return "reported written, the host has no file";
                   if (*held != c.held)
                       return fmt::format("reported written, the host holds {} bytes, not the {} written", held->size(),
                                          c.held.size());
                   return "";
               }},
              {inside_a_block});
    }
}

// A member rewritten as an editor saves (open with O_TRUNC, its buffer in
// one write or in blocks of 4 KiB, close), and a temporary member written and
// renamed over it: the member holds its old text or the new one, never a
// part; a save reported done holds the new text. A rename over the member
// that is cut between removing the member and renaming the temporary one
// leaves the new text under the temporary name. The text is one request of
// the kernel's (below 128 KiB), or a few dozen, and several blocks of records
// on the host.
TEST_F(DriveCut, AMemberHoldsItsOldTextOrTheNewOne) {
    const auto old_lines = member_lines("old", 1700);
    const auto new_lines = member_lines("new", 1500);
    const std::string member = "QSYS/CUTLIB/QCUT/BIG.rpgle";
    const std::vector<Cut> unit_of_work = {{"command", "runsql-in-unit", "close", 0},
                                           {"command", "runsql-in-unit", "close", 1},
                                           {"command", "commit", "close", 0}};
    const auto old_or_new = [&](bool done) -> std::string {
        const auto held = host_member("BIG");
        if (done && held != new_lines)
            return fmt::format("reported saved, the member holds {} records of other text", held.size());
        if (held != old_lines && held != new_lines)
            return fmt::format("the member holds neither text ({} records)", held.size());
        return "";
    };
    sweep({"rewritten in place", [&] { set_member("BIG", old_lines); },
           [&](const fs::path& drive) {
               const int fd = ::open((drive / member).c_str(), O_WRONLY | O_TRUNC);
               if (fd < 0) return false;
               const bool written = write_whole(fd, joined(new_lines));
               return ::close(fd) == 0 && written;
           },
           old_or_new},
          unit_of_work);

    sweep({"rewritten in place in blocks of 4 KiB", [&] { set_member("BIG", old_lines); },
           [&](const fs::path& drive) {
               const int fd = ::open((drive / member).c_str(), O_WRONLY | O_TRUNC);
               if (fd < 0) return false;
               const bool written = write_all(fd, joined(new_lines), 4096);
               return ::close(fd) == 0 && written;
           },
           old_or_new},
          unit_of_work);

    sweep({"a temporary member renamed over it",
           [&] {
               if (host_member("BIG") == std::vector<std::string>{"missing"}) add_member("BIG");
               set_member("BIG", old_lines);
               if (host_member("BIGTMP") != std::vector<std::string>{"missing"}) remove_member("BIGTMP");
           },
           [&](const fs::path& drive) {
               const auto temporary = drive / "QSYS/CUTLIB/QCUT/BIGTMP.rpgle";
               const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
               if (fd < 0) return false;
               const bool written = write_whole(fd, joined(new_lines));
               if (::close(fd) != 0 || !written) return false;
               return ::rename(temporary.c_str(), (drive / member).c_str()) == 0;
           },
           [&](bool done) -> std::string {
               const auto held = host_member("BIG");
               const auto temporary = host_member("BIGTMP");
               const std::vector<std::string> missing{"missing"};
               if (done && (held != new_lines || temporary != missing))
                   return fmt::format("reported renamed, the member holds {} records of other text{}", held.size(),
                                      temporary == missing ? "" : ", the temporary member is left");
               if (held != old_lines && held != new_lines && !(held == missing && temporary == new_lines))
                   return fmt::format("the member holds neither text ({} records), the temporary member {} records",
                                      held.size(), temporary.size());
               return "";
           }},
          unit_of_work);
}

// What the drive's standard error says of a failed save of `member` (its
// path on the drive): empty when a line names the member and the text the
// member keeps, else what is missing.
std::string failed_save_told(const std::string& said, const std::string& member) {
    // As the drive words them, or the member writer's own reasons do.
    constexpr std::string_view kKept[] = {
        "keeps its old text",
        "holds its new text",
        "holds either its old or its new text, never a mix",
    };
    const std::string start = "voduzo-mount: /" + member + " ";
    bool named = false;
    std::size_t at = 0;
    while (at < said.size()) {
        const std::size_t end = std::min(said.find('\n', at), said.size());
        const std::string_view line = std::string_view(said).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(start)) continue;
        named = true;
        for (const auto kept : kKept)
            if (line.find(kept) != line.npos) return "";
    }
    return named ? "the member is named, not the text it keeps" : "no line names the member";
}

// A save of a member in many blocks that fails once the drive has opened the
// member for it, its host connection cut at any later point (before the host
// served a request, or its reply lost) or the host stopped while the save
// waits for an answer, says so on the drive's standard error: which member,
// and which text the member keeps (its old one, its new one, or either of
// them whole). The writer itself hears only an errno. (A save whose open
// fails, in the lookup of the member's name, is no save the drive can tell
// from a read.)
TEST_F(DriveCut, AFailedSaveNamesItsMemberAndTheTextItKeeps) {
    const auto old_lines = member_lines("old", 1700);
    const auto new_lines = member_lines("new", 1500);
    const std::string member = "QSYS/CUTLIB/QCUT/BIG.rpgle";
    const std::string text = joined(new_lines);
    bool opened = false;
    const auto finish = [&](int fd) {
        const bool written = write_all(fd, text, 4096);
        return ::close(fd) == 0 && written;
    };
    sweep({"saved in blocks of 4 KiB, its connection cut",
           [&] {
               set_member("BIG", old_lines);
               opened = false;
           },
           [&](const fs::path& drive) {
               const int fd = ::open((drive / member).c_str(), O_WRONLY | O_TRUNC);
               opened = fd >= 0;
               return opened && finish(fd);
           },
           [&](bool done) { return done || !opened ? std::string() : failed_save_told(said_, member); }},
          {{"command", "runsql-in-unit", "close", 0},
           {"command", "runsql-in-unit", "close", 1},
           {"command", "commit", "close", 0},
           {"command", "commit", "cut-request", 0}});
    // The host stopped while a request of the save, after its open, waits
    // for its answer.
    const Cut stops[] = {
        {"file", "list-attributes", "hang", 0},  // the member's version before the write
        {"file", "read-file", "hang", 0},        // the member's text read again under its hold
        {"command", "runsql-in-unit", "hang", 0},
        {"command", "commit", "hang", 0},
    };
    // How many requests of a stop's kind the host has taken: the command
    // server counts the reply points of a unit of work under run-command, so
    // those are told by their CL command, counted as it arrives.
    const auto arrivals = [&](const Cut& stop) -> std::int64_t {
        if (stop.server != "command") return rudiv::testing::request_counts(*sim_).request(stop.server, stop.point);
        auto counts = sim_->control({{"commandCounts", true}});
        if (!counts) return 0;
        const auto& commands = counts->at("commands").as_object();
        const char* name = stop.point == "commit" ? "COMMIT" : "RUNSQL";
        return commands.contains(name) ? commands.at(name).to_number<std::int64_t>() : 0;
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE("host stopped at " + describe(stop));
        if (!sim_) {
            auto sim = hostsim::testing::HostSim::start(
                {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = host_config()});
            ASSERT_TRUE(sim) << sim.error();
            sim_ = std::move(*sim);
        }
        set_member("BIG", old_lines);
        const auto at = mount_point(rounds_++);
        if (!mount(at)) return;
        const int fd = ::open((at / member).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const auto before = arrivals(stop);
        ASSERT_TRUE(sim_->set_fault({.name = stop.fault, .server = stop.server, .request = stop.point, .once = true}));
        bool done = true;
        std::thread saver([&] { done = finish(fd); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (arrivals(stop) == before && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(arrivals(stop), before) << "the save's request never reached the host";
        sim_->stop();
        saver.join();
        stop_mount();
        sim_.reset();
        EXPECT_FALSE(done);
        EXPECT_EQ(failed_save_told(said_, member), "") << "the drive said:\n" << said_;
    }
}

// A listing of a library on a fresh drive asks its object list and its
// source-file catalog, which tell the source file from a plain file. With one
// of them cut, neither the listing nor a save through the source file after it
// fails with "not a directory": the listing fails, and the save succeeds or
// fails as under a lost connection (EIO; ENOTCONN or ECONNABORTED from the
// kernel as the drive ends on the lost connection; a path that names nothing
// once the drive has ended and its mount has gone). A second save, the host
// whole again, does the same: no listing that showed the source file as a
// plain file was kept. The member holds its old text or the new one.
TEST_F(DriveCut, AListingCutUnderItsObjectListOrCatalogNeverShowsTheSourceFileAPlainFile) {
    const auto old_lines = member_lines("old", 20);
    const auto new_lines = member_lines("new", 30);
    int listing_failure = 0;    // the errno of the round's failed listing
    // The kind the listing gave the source file (DT_UNKNOWN when not listed).
    unsigned char source_file_kind = DT_UNKNOWN;
    std::vector<int> failures;  // the errno of each failed save of a round, 0 once the drive has gone
    bool fired = false;
    const auto save = [&](const fs::path& drive) {
        int error = 0;
        if (const int fd = ::open((drive / "QSYS/CUTLIB/QCUT/BIG.rpgle").c_str(), O_WRONLY | O_TRUNC); fd < 0) {
            error = errno;
        } else {
            const bool written = write_whole(fd, joined(new_lines));
            error = written ? 0 : errno;
            if (::close(fd) != 0 && error == 0) error = errno;
        }
        if (error == 0) return true;
        failures.push_back(error == ENOENT && !program_test::is_mounted(drive) ? 0 : error);
        return false;
    };
    const Operation op{"a library listed, then a member of its source file saved",
                       [&] {
                           set_member("BIG", old_lines);
                           listing_failure = 0;
                           source_file_kind = DT_UNKNOWN;
                           failures.clear();
                           fired = false;
                       },
                       [&](const fs::path& drive) {
                           if (DIR* library = ::opendir((drive / "QSYS/CUTLIB").c_str())) {
                               errno = 0;
                               while (const dirent* entry = ::readdir(library)) {
                                   if (std::string_view(entry->d_name) == "QCUT") source_file_kind = entry->d_type;
                               }
                               listing_failure = errno;
                               ::closedir(library);
                           } else {
                               listing_failure = errno;
                           }
                           const bool first = save(drive);
                           // A fault used once is gone from the host's list.
                           auto faults = sim_->control({{"listFaults", true}});
                           fired = faults && faults->at("faults").as_array().empty();
                           if (!sim_->clear_faults()) return false;
                           return save(drive) && first;
                       },
                       [&](bool done) -> std::string {
                           if (!fired) return "the cut was never reached";
                           // The drive asks again on a later read of the listing, and
                           // another of its host connections may then give it whole: it
                           // must show the source file as the folder it is.
                           if (listing_failure == 0 && source_file_kind != DT_DIR)
                               return source_file_kind == DT_UNKNOWN
                                          ? "the listing was reported whole without the source file"
                                          : "the listing was reported whole with the source file a plain file";
                           if (listing_failure == ENOTDIR) return "the listing failed with ENOTDIR";
                           for (const int error : failures) {
                               if (error != 0 && error != EIO && error != ENOTCONN && error != ECONNABORTED)
                                   return fmt::format("a save failed with {}", std::strerror(error));
                           }
                           const auto held = host_member("BIG");
                           if (done && held != new_lines)
                               return fmt::format("reported saved, the member holds {} records of other text",
                                                  held.size());
                           if (held != old_lines && held != new_lines)
                               return fmt::format("the member holds neither text ({} records)", held.size());
                           return "";
                       }};
    const Cut cuts[] = {
        {"command", "QUSLOBJ", "close", 0},      // the object list's reply lost
        {"command", "QUSLOBJ", "truncate", 12},  // the object list's reply cut short
        {"command", "RUNSQL", "close", 0},       // the catalog's table made, its reply lost
        {"command", "CPYTOIMPF", "close", 0},    // the catalog exported, its reply lost
        {"command", "RUNSQL", "close", 1},       // the catalog's table dropped, its reply lost
    };
    for (const auto& cut : cuts) cut_round(op, cut);
}

// A save on a fresh drive first describes the source file it is saved
// through. With that description's answer lost or cut, the save succeeds or
// fails as under a lost connection, never with "not a directory".
TEST_F(DriveCut, ASaveWhoseSourceFileDescriptionIsLostFailsAsALostConnection) {
    const auto old_lines = member_lines("old", 20);
    const auto new_lines = member_lines("new", 30);
    int failure = 0;
    const Operation op{"a member saved on a fresh drive", [&] {
                           set_member("BIG", old_lines);
                           failure = 0;
                       },
                       [&](const fs::path& drive) {
                           const int fd = ::open((drive / "QSYS/CUTLIB/QCUT/BIG.rpgle").c_str(), O_WRONLY | O_TRUNC);
                           if (fd < 0) {
                               failure = errno;
                               return false;
                           }
                           const bool written = write_whole(fd, joined(new_lines));
                           failure = written ? 0 : errno;
                           if (::close(fd) != 0 && failure == 0) failure = errno;
                           return failure == 0;
                       },
                       [&](bool) -> std::string {
                           if (failure != 0 && failure != EIO && failure != ENOTCONN && failure != ECONNABORTED)
                               return fmt::format("the save failed with {}", std::strerror(failure));
                           const auto held = host_member("BIG");
                           if (held != old_lines && held != new_lines)
                               return fmt::format("the member holds neither text ({} records)", held.size());
                           return "";
                       }};
    const Cut cuts[] = {
        {"command", "QUSROBJD", "close", 0},        // the description's answer lost
        {"command", "QUSROBJD", "cut-request", 0},  // the request cut on its way
        {"command", "QUSROBJD", "truncate", 12},    // the answer cut short
        {"command", "QUSROBJD", "short-reply", 24},
    };
    for (const auto& cut : cuts) cut_round(op, cut);
}

// A long read, block by block: every read gives the file's bytes at its
// offset, and a read shorter than asked only at the file's end (a short
// read before it would end a copy early as if it were complete).
TEST_F(DriveCut, AReadGivesTheFilesBytesOrAnError) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 3, 5);
    std::string wrong;
    sweep({"a long read",
           [&] {
               wrong.clear();
               put_disk(ifs("r/big.bin"), content);
           },
           [&](const fs::path& drive) {
               const int fd = ::open((drive / "r/big.bin").c_str(), O_RDONLY);
               if (fd < 0) return false;
               std::string block(128 * 1024, '\0');
               std::size_t at = 0;
               bool failed = false;
               for (;;) {
                   const auto n = ::read(fd, block.data(), block.size());
                   if (n < 0) {
                       // A read the host did not answer is an I/O error, as a
                       // local disk's that failed under it.
                       if (errno != EIO) wrong = fmt::format("a read at {} failed with {}", at, std::strerror(errno));
                       failed = true;
                       break;
                   }
                   const auto got = static_cast<std::size_t>(n);
                   if (std::string_view(block).substr(0, got) != std::string_view(content).substr(at, got) ||
                       at + got > content.size()) {
                       wrong = fmt::format("a read at {} gave {} bytes that are not the file's", at, got);
                       break;
                   }
                   if (got < block.size() && at + got != content.size()) {
                       wrong = fmt::format("a read at {} gave {} bytes and the file goes on", at, got);
                       break;
                   }
                   at += got;
                   if (got == 0) break;
               }
               ::close(fd);
               return !failed && wrong.empty() && at == content.size();
           },
           [&](bool) { return wrong; }},
          {{"file", "read-file", "truncate", 1000}, {"file", "read-file", "truncate", 40000}});
}

// A read under way when the host stops (its process ends while the read
// waits for the host's answer) fails as a local disk's read that failed
// under it, with EIO; the drive then ends on the lost connection.
TEST_F(DriveCut, AReadCutByAStoppedHostFailsWithAnIoError) {
    const std::string content = random_bytes(512 * 1024, 7);
    put_disk(ifs("r/held.bin"), content);
    const auto at = mount_point(rounds_++);
    ASSERT_TRUE(mount(at));
    const int fd = ::open((at / "r/held.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto before = rudiv::testing::request_counts(*sim_).request("file", "read-file");
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "file", .request = "read-file"}));
    int error = 0;
    ssize_t got = 0;
    std::thread reader([&] {
        std::string block(128 * 1024, '\0');
        got = ::read(fd, block.data(), block.size());
        error = got < 0 ? errno : 0;
    });
    // Stopped once the read waits for the host.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rudiv::testing::request_counts(*sim_).request("file", "read-file") == before &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim_->stop();
    reader.join();
    ::close(fd);
    EXPECT_LT(got, 0);
    EXPECT_EQ(error, EIO) << std::strerror(error);
}

// A listing (`ls -l`: the names, then each one's attributes, by four
// callers at once) whose looks reach the drive as it ends on a host that
// stopped under it fails as a local disk's that failed under it: EIO, or
// ENOTCONN once the drive's connection has ended, or ENOENT once it is
// unmounted, never the kernel's ECONNABORTED for requests the drive left
// unanswered at its end. Attributes are kept for no time, so that every look
// asks the drive. Several rounds: a look must meet the drive as it ends.
TEST_F(DriveCut, EntriesLookedAtAsTheDriveEndsOnAStoppedHostFailAsIoErrors) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!sim_) {
            auto sim = hostsim::testing::HostSim::start(
                {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = host_config()});
            ASSERT_TRUE(sim) << sim.error();
            sim_ = std::move(*sim);
        }
        for (int i = 0; i < 30; ++i) put_disk(ifs("l/f" + std::to_string(i) + ".txt"), "a");
        const auto at = mount_point(rounds_++);
        fs::create_directories(at);
        auto options = program_test::host_sim_options(rudiv::testing::ports_of(*sim_), at.string());
        options.insert(options.end(), {"--cache-ttl-seconds", "0"});
        mount_ = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                              {{"ZEZUZ_PASSWORD", "Secret1"}});
        ASSERT_TRUE(mount_ && mount_->wait_for_error_text(kMountedBanner)) << (mount_ ? mount_->err() : "");
        std::vector<std::string> names;
        if (DIR* folder = ::opendir((at / "l").c_str())) {
            while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
            ::closedir(folder);
        }
        EXPECT_EQ(names.size(), 32u);
        sim_->stop();
        std::mutex mutex;
        std::map<int, int> failures;  // errno: how many looks failed with it
        std::vector<std::thread> lookers;
        for (std::size_t first = 0; first < 4; ++first)
            lookers.emplace_back([&, first] {
                for (std::size_t i = first; i < names.size(); i += 4) {
                    struct stat figures {};
                    const int looked = ::lstat((at / "l" / names[i]).c_str(), &figures);
                    const int error = looked == 0 ? 0 : errno;
                    std::lock_guard lock(mutex);
                    if (error != 0) ++failures[error];
                }
            });
        for (auto& looker : lookers) looker.join();
        stop_mount();
        sim_.reset();
        for (const auto& [error, count] : failures)
            EXPECT_TRUE(error == EIO || error == ENOTCONN || error == ENOENT)
                << count << " looks failed with " << std::strerror(error) << "; the drive said:\n" << said_;
    }
}

// A file renamed over another, and a file removed: reported done, the host
// has done it; failed, it has done it or left the files as they were.
TEST_F(DriveCut, ARenameOrRemovalReportedDoneIsTheHosts) {
    const std::string moved = random_bytes(300 * 1024, 6);
    const std::string replaced = random_bytes(1000, 7);
    sweep(
        {"a rename over another file",
         [&] {
             put_disk(ifs("m/a.bin"), moved);
             put_disk(ifs("m/b.bin"), replaced);
         },
         [&](const fs::path& drive) { return ::rename((drive / "m/a.bin").c_str(), (drive / "m/b.bin").c_str()) == 0; },
         [&](bool done) -> std::string {
             const auto from = disk_text(ifs("m/a.bin"));
             const auto to = disk_text(ifs("m/b.bin"));
             const bool renamed = !from && to == moved;
             if (done && !renamed) return "reported renamed, the host has not renamed it";
             if (!renamed && !(from == moved && to == replaced)) return "the files are neither as before nor renamed";
             return "";
         }});
    sweep({"a removal", [&] { put_disk(ifs("m/gone.bin"), moved); },
           [&](const fs::path& drive) { return ::unlink((drive / "m/gone.bin").c_str()) == 0; },
           [&](bool done) -> std::string {
               const auto left = disk_text(ifs("m/gone.bin"));
               if (done && left) return "reported removed, the host still holds the file";
               if (left && left != moved) return "the file left is not the file";
               return "";
           }});
    sweep({"a folder removal",
           [&] {
               std::error_code error;
               fs::remove_all(ifs("m/empty"), error);
               fs::create_directories(ifs("m/empty"));
           },
           [&](const fs::path& drive) { return ::rmdir((drive / "m/empty").c_str()) == 0; },
           [&](bool done) -> std::string {
               if (done && fs::exists(ifs("m/empty"))) return "reported removed, the host still holds the folder";
               return "";
           }});
}

// A member renamed and a member removed, as a shell's mv and rm do them:
// reported done, the host has done it; failed, it has done it or left the
// member as it was, its text whole under one of its names.
TEST_F(DriveCut, AMembersRenameOrRemovalReportedDoneIsTheHosts) {
    const auto lines = member_lines("kept", 600);
    const std::vector<std::string> missing{"missing"};
    const auto only = [&](const std::string& name) {
        for (const char* member : {"BIG", "BIGNEW"}) {
            const bool held = host_member(member) != missing;
            if (member == name && !held) add_member(member);
            if (member != name && held) remove_member(member);
        }
        set_member(name, lines);
    };
    sweep({"a member renamed", [&] { only("BIG"); },
           [&](const fs::path& drive) {
               return ::rename((drive / "QSYS/CUTLIB/QCUT/BIG.rpgle").c_str(),
                               (drive / "QSYS/CUTLIB/QCUT/BIGNEW.rpgle").c_str()) == 0;
           },
           [&](bool done) -> std::string {
               const auto from = host_member("BIG");
               const auto to = host_member("BIGNEW");
               const bool renamed = from == missing && to == lines;
               if (done && !renamed)
                   return fmt::format("reported renamed, the host holds {} records under the old name, {} under the new",
                                      from == missing ? 0 : from.size(), to == missing ? 0 : to.size());
               if (!renamed && !(from == lines && to == missing))
                   return "the member is neither as before nor renamed";
               return "";
           }});
    sweep({"a member removed", [&] { only("BIG"); },
           [&](const fs::path& drive) { return ::unlink((drive / "QSYS/CUTLIB/QCUT/BIG.rpgle").c_str()) == 0; },
           [&](bool done) -> std::string {
               const auto left = host_member("BIG");
               if (done && left != missing) return "reported removed, the host still holds the member";
               if (left != missing && left != lines) return "the member left is not its text";
               return "";
           }});
}

// A file cut short by its name and one grown through a handle: reported
// done, the host holds the file at its new size (its first bytes, then
// zeros); failed, the file is as it was or at its new size.
TEST_F(DriveCut, ATruncationReportedDoneIsTheHosts) {
    const std::string content = random_bytes(300 * 1024 + 11, 8);
    const struct {
        const char* name;
        off_t size;
        bool through_a_handle;
    } cases[] = {
        {"cut short by name", 1000, false},
        {"grown through a handle", 700 * 1024 + 5, true},
    };
    for (const auto& c : cases) {
        std::string resized = content;
        resized.resize(static_cast<std::size_t>(c.size), '\0');
        sweep({c.name, [&] { put_disk(ifs("t/file.bin"), content); },
               [&](const fs::path& drive) {
                   const auto file = drive / "t/file.bin";
                   if (!c.through_a_handle) return ::truncate(file.c_str(), c.size) == 0;
                   const int fd = ::open(file.c_str(), O_WRONLY);
                   if (fd < 0) return false;
                   const bool resized_ok = ::ftruncate(fd, c.size) == 0;
                   return ::close(fd) == 0 && resized_ok;
               },
               [&](bool done) -> std::string {
                   const auto held = disk_text(ifs("t/file.bin"));
                   if (!held) return "the host has no file";
                   if (done && *held != resized)
                       return fmt::format("reported resized, the host holds {} bytes{}", held->size(),
                                          held->size() == resized.size() ? " of other content" : "");
                   if (*held != content && *held != resized)
                       return fmt::format("the file is neither as before nor resized ({} bytes)", held->size());
                   return "";
               }});
    }
}

}  // namespace
}  // namespace drive_cut_test
