// Saves of a 5,000-line member cut from the host's side: the host ends the
// writer's jobs (killConnections) or is killed itself (SIGKILL, then started
// again on the same database) while the new text is being switched in, or
// right after COMMIT ran. The member then holds its old text whole (cut
// inside the unit of work) or its new text whole (cut after COMMIT), never a
// mix, and the write's error says which.
//
// 24 cuts by default; QV_MEMBER_KILL_ROUNDS=<n> runs more.

#include "rudiv/tests/member_write_host/support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace member_write_test {
namespace {

using source_write::MemberContent;

constexpr std::size_t kLines = 5000;

std::uint64_t rounds_wanted() {
    const char* v = std::getenv("QV_MEMBER_KILL_ROUNDS");
    return v && *v ? std::strtoull(v, nullptr, 10) : 24;
}

// Polls `reached` (every 5 ms, for at most a minute on a loaded machine).
bool wait_until(const std::function<bool()>& reached) {
    for (int i = 0; i < 12000; ++i) {
        if (reached()) return true;
        ::usleep(5000);
    }
    return false;
}

// Whether the host has used its one fault: the hang is in place, after the
// statement (or COMMIT) it answers ran.
bool fault_used(MemberHost& host) {
    auto answer = host.control({{"listFaults", true}});
    return answer.contains("faults") && answer.at("faults").as_array().empty();
}

TEST(MemberWriteKills, AJobOrHostKilledMidSaveLeavesTheOldOrTheNewTextWhole) {
    std::string folder = (std::filesystem::temp_directory_path() / "rudiv-member-kills-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(folder.data()));
    struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removed{folder};
    auto host = MemberHost::start(folder + "/state.db");
    ASSERT_TRUE(host);
    InstantClock clock;

    std::vector<std::string> first;
    for (std::size_t i = 0; i < kLines; ++i) first.push_back("line " + std::to_string(i) + " of the member");
    ASSERT_EQ(host->edit("QRPGLESRC", "SOAK", first), "applied");

    const auto rounds = rounds_wanted();
    std::size_t torn = 0;
    for (std::uint64_t round = 0; round < rounds; ++round) {
        // Every combination of cut and moment in each four rounds.
        const bool kill_host = round % 2 == 1;
        const bool after_commit = round / 2 % 2 == 1;
        SCOPED_TRACE(::testing::Message() << "round " << round << (kill_host ? ": host killed" : ": jobs ended")
                                          << (after_commit ? " after COMMIT" : " inside the unit of work"));
        const auto old_text = host->state("QRPGLESRC", "SOAK").text();
        // Every line new, and the length moving around 5,000: the switch
        // updates, removes and adds records.
        std::vector<std::string> next;
        const std::size_t count = kLines - 60 + round % 7 * 20;
        for (std::size_t i = 0; i < count; ++i) next.push_back("r" + std::to_string(round) + " line " + std::to_string(i));
        const auto new_text = joined_lines(next);

        // The writer's command job stops answering at that moment; the cut
        // comes while it waits.
        host->clear_faults();
        host->fault("hang", "command", after_commit ? "commit" : "runsql-in-unit");
        auto pair = host->pair();
        ASSERT_TRUE(pair);
        std::optional<zezuz::Result<std::uint64_t>> written;
        std::thread writer([&] { written = write_member(*pair, "QRPGLESRC", "SOAK", new_text, clock, old_text); });
        EXPECT_TRUE(wait_until([&] { return fault_used(*host); }));
        if (kill_host) {
            EXPECT_TRUE(host->kill_and_restart());
        } else {
            EXPECT_GE(host->control({{"killConnections", true}}).at("killed").to_number<std::int64_t>(), 1);
        }
        writer.join();
        pair.reset();

        const auto after = host->state("QRPGLESRC", "SOAK");
        const std::string held = after.text() == old_text   ? "old text"
                                 : after.text() == new_text ? "new text"
                                                            : "a mix";
        if (held == "a mix") ++torn;
        EXPECT_EQ(held, after_commit ? "new text" : "old text");
        EXPECT_TRUE(strictly_increasing(after));
        ASSERT_TRUE(written);
        ASSERT_FALSE(*written);
        const auto content = source_write::member_content_after(written->error());
        ASSERT_TRUE(content) << written->error().display();
        // Cut in the unit: the writer says the old text stays; cut after
        // COMMIT ran: it cannot tell, and says old or new.
        EXPECT_EQ(*content, after_commit ? MemberContent::Unknown : MemberContent::Old) << written->error().display();
        if (HasFatalFailure()) break;
    }
    EXPECT_EQ(torn, 0u);
    std::cout << "member kills: " << rounds << " cuts mid-save, " << torn << " members torn\n";
}

}  // namespace
}  // namespace member_write_test
