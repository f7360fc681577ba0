// The password as the real programs hold it: taken out of the environment at
// start, never in a child's environment, and in memory only as the one wiped
// copy kept for later sign-ons. The memory of the running program is read
// through /proc/PID/mem; a system that does not let the test read it (no
// ptrace rights) skips the test.

#include "mount/tests/program/child_process.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "base/testing/build_path.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace program_test {
namespace {

// Nine characters: the level 0 path also takes its two-block branch.
constexpr std::string_view kPassword = "Kq7Zx3Wm9";

std::string utf16(std::string_view ascii, bool big_endian) {
    std::string out;
    for (char c : ascii) {
        if (big_endian) out.push_back('\0');
        out.push_back(c);
        if (!big_endian) out.push_back('\0');
    }
    return out;
}

struct Scan {
    std::optional<std::string> refused;  // why the memory could not be read
    std::size_t ascii = 0;
    std::size_t utf16 = 0;
    std::vector<std::string> where;        // the mapping of each UTF-16 copy
    std::vector<std::string> ascii_where;  // and of each ASCII one
};

bool in_environment_dump(std::string_view chunk, std::size_t at);

// Copies of `needle` in `haystack` that start before `limit`, the sanitizer
// runtime's environment dump left out; `first` is where the first one starts.
std::size_t count_starting_before(std::string_view haystack, std::string_view needle, std::size_t limit,
                                  std::size_t& first) {
    // memmem rather than string_view::find: the UTF-16 needles start with a
    // zero byte, and find() then compares at every zero byte of the scanned
    // memory (hundreds of megabytes in a sanitizer build, each comparison a
    // checked call into the sanitizer runtime).
    const auto find_from = [&](std::size_t from) -> std::size_t {
        if (from >= haystack.size()) return std::string_view::npos;
        const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
    };
    std::size_t n = 0;
    for (auto at = find_from(0); at != std::string_view::npos && at < limit; at = find_from(at + 1)) {
        if (in_environment_dump(haystack, at)) continue;
        if (n == 0) first = at;
        ++n;
    }
    return n;
}

constexpr std::size_t kChunk = 4u << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The sanitizer runtime's shadow memory (x86-64), no program data; the
// program's own mappings lie elsewhere. AddressSanitizer's: hundreds of
// megabytes and more of poison bytes. ThreadSanitizer's shadow and meta
// shadow: terabytes reserved, which a read through /proc/PID/mem walks page by
// page (the scan never ended).
bool is_sanitizer_shadow(unsigned long start, unsigned long end) {
#if defined(__SANITIZE_THREAD__)
    return (start >= 0x010000000000ul && end <= 0x200000000000ul) ||
           (start >= 0x300000000000ul && end <= 0x340000000000ul);
#else
    return kSanitized && start >= 0x7fff7000ul && end <= 0x10007fff8000ul;
#endif
}

// A copy right after "ZEZUZ_PASSWORD=": a dump of the program's initial
// environment. The program wipes its environment's entry whole, name and
// all, so only a copy the sanitizer runtime made of /proc/self/environ before
// main() runs can look like this; it is left out in sanitizer builds.
bool in_environment_dump(std::string_view chunk, std::size_t at) {
    constexpr std::string_view kName = "ZEZUZ_PASSWORD=";
    return kSanitized && at >= kName.size() && chunk.substr(at - kName.size(), kName.size()) == kName;
}

// Counts the password's copies in every readable mapping of `pid`, which is
// stopped while it is read so that no copy moves under the scan.
Scan scan_memory(pid_t pid) {
    Scan scan;
    const std::string proc = "/proc/" + std::to_string(pid);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        scan.refused = std::string("cannot open ") + proc + "/mem: " + std::strerror(errno);
        return scan;
    }
    std::ifstream maps(proc + "/maps");
    const std::string be = utf16(kPassword, true), le = utf16(kPassword, false);
    bool read_any = false;
    int first_error = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
        // Copies are made at run time: only writable mappings can hold one.
        if (permissions[0] != 'r' || permissions[1] != 'w' || line.find("[vvar") != std::string::npos ||
            line.find("[vsyscall]") != std::string::npos)
            continue;
        if (is_sanitizer_shadow(start, end)) continue;
        // Chunks overlap by more than a copy and the name before it, so none
        // is split.
        constexpr std::size_t overlap = 64;
        std::string chunk;
        for (unsigned long at = start; at < end;) {
            const std::size_t want = std::min<unsigned long>(kChunk, end - at);
            chunk.resize(want);
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0) {
                if (first_error == 0) first_error = errno;
                break;
            }
            read_any = true;
            chunk.resize(static_cast<std::size_t>(got));
            // Count only copies that start in this chunk's own part.
            const std::size_t own = at + static_cast<unsigned long>(got) >= end || chunk.size() <= overlap
                                        ? chunk.size()
                                        : chunk.size() - overlap;
            std::size_t first = 0;
            if (const auto n = count_starting_before(chunk, kPassword, own, first); n > 0) {
                scan.ascii += n;
                std::ostringstream place;
                place << n << " ASCII in " << line << " first at +0x" << std::hex << (at - start + first);
                scan.ascii_where.push_back(place.str());
            }
            for (const auto& needle : {be, le}) {
                if (const auto n = count_starting_before(chunk, needle, own, first); n > 0) {
                    scan.utf16 += n;
                    std::ostringstream place;
                    place << n << " in " << line << " first at +0x" << std::hex << (at - start + first);
                    scan.where.push_back(place.str());
                }
            }
            at += own;
        }
    }
    ::close(mem);
    if (!read_any) scan.refused = std::string("cannot read the memory of ") + proc + ": " + std::strerror(first_error);
    return scan;
}

// The environment of the running process as the kernel shows it.
std::optional<std::string> environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return std::nullopt;
    return text;
}

// Whether the process has stopped (state T in /proc/PID/stat).
bool is_stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

class Secrets : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        auto sim = hostsim::testing::HostSim::start({.password_level = GetParam(),
                                                     .users = {{"SCANUSER", std::string(kPassword)}},
                                                     .tls = hostsim::testing::TlsIdentity::None});
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
    }

    // Stops the program at a moment when none of its connections is signing
    // on (host-sim counts those between accept and sign-on), so the scan never
    // meets a sign-on's working copy, which exists, wiped right after, while
    // a substitute is computed. False when no such moment came (bounded).
    bool stop_between_sign_ons(pid_t pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            ::kill(pid, SIGSTOP);
            while (!is_stopped(pid) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto answer = sim_->control({{"connections", true}});
            if (answer && answer->contains("signingOn") && answer->at("signingOn").to_number<std::int64_t>() == 0)
                return true;
            ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Checks the stopped program: nothing in its environment, one ASCII copy
    // (the wiped one kept for later sign-ons), no UTF-16 copy.
    void expect_one_wiped_copy(pid_t pid, std::size_t ascii_copies) {
        ASSERT_TRUE(stop_between_sign_ons(pid));
        const auto environment = environment_of(pid);
        const Scan scan = scan_memory(pid);
        ::kill(pid, SIGCONT);
        if (scan.refused || !environment)
            GTEST_SKIP() << "the program's memory cannot be read here (ptrace rights): "
                         << scan.refused.value_or("environ unreadable");
        EXPECT_EQ(environment->find("ZEZUZ_PASSWORD"), std::string::npos);
        EXPECT_EQ(environment->find(kPassword), std::string::npos);
        EXPECT_EQ(scan.ascii, ascii_copies) << ::testing::PrintToString(scan.ascii_where);
        EXPECT_EQ(scan.utf16, 0u) << ::testing::PrintToString(scan.where);
    }

    std::unique_ptr<hostsim::testing::HostSim> sim_;
};

TEST_P(Secrets, TheMountProgramKeepsOneWipedCopy) {
    auto child = Child::start(
        base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY),
        {"--host", "127.0.0.1", "--user", "scanuser", "--signon-port", std::to_string(sim_->port("signon")),
         "--command-port", std::to_string(sim_->port("command")), "--file-port", std::to_string(sim_->port("file")),
         "--mount-point", "/tmp/voduzo-secrets-test", "--remote-root", "/"},
        {{"ZEZUZ_PASSWORD", std::string(kPassword)}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_text("Press Ctrl+C")) << child->err();
    expect_one_wiped_copy(child->pid(), 1);
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
}

TEST_P(Secrets, TheCommandProgramKeepsOneWipedCopy) {
    // The command's reply never comes: the program waits, signed on, while
    // its memory is read.
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "command", .request = "run-command", .once = true}));
    auto child = Child::start(
        base::testing::build_path(ZEZUZ_CMD_BINARY),
        {"--host", "127.0.0.1", "--user", "scanuser", "--signon-port", std::to_string(sim_->port("signon")),
         "--command-port", std::to_string(sim_->port("command")), "DSPLIBL"},
        {{"ZEZUZ_PASSWORD", std::string(kPassword)}});
    ASSERT_TRUE(child);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rudiv::testing::request_counts(*sim_).request("command", "run-command") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << child->err();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expect_one_wiped_copy(child->pid(), 1);
}

INSTANTIATE_TEST_SUITE_P(PasswordLevels, Secrets, ::testing::Values(0, 2),
                         [](const auto& info) { return "level" + std::to_string(info.param); });

}  // namespace
}  // namespace program_test
