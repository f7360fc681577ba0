// Many member writes with random edits and random trouble on the way: the
// file-service or the command connection cut while a member of 3,000 records
// and more is staged or switched in, the reply to COMMIT lost, the member in
// use, another job's edit between the caller's read and the write, a host that
// normalises what it stores, a failing SQL step. After each write the member
// holds exactly the text the outcome names (a lost COMMIT reply: exactly the
// old or exactly the new text), and SRCSEQ rises from record to record.
//
// A few writes with a fixed seed by default; QV_MEMBER_WRITE_SOAK=<writes>
// (and QV_MEMBER_WRITE_SEED=<seed>) run the long form.

#include "rudiv/tests/member_write_host/support.hpp"

#include <cstdlib>
#include <iterator>
#include <random>

namespace member_write_test {
namespace {

using namespace rudiv;
using namespace rudiv::testing;
using source_write::MemberContent;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

enum class Trouble {
    None,
    DropFile,      // the file-service connection cut at the n-th staged block
    DropCommand,   // the command connection cut inside the unit of work
    DropCommit,    // the reply to COMMIT lost
    InUse,         // another job holds the member
    EditedBefore,  // another job changed the member after the caller read it
    Normalising,   // the host stores the text in another form
    FailedStatement,
    Count
};

constexpr std::size_t kMinLines = 3000;
constexpr std::size_t kMaxLines = 3600;

std::vector<std::string> random_edit(std::mt19937& rng, std::vector<std::string> lines, std::uint64_t round) {
    std::uniform_int_distribution<int> op(0, 5);
    const int edits = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int e = 0; e < edits; ++e) {
        const auto at = lines.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, lines.size())(rng);
        const auto line = "r" + std::to_string(round) + "e" + std::to_string(e) + " 'x' æøå";
        switch (op(rng)) {
            case 0:
            case 1:
                if (at < lines.size()) lines[at] = line;  // changed in place
                break;
            case 2:
            case 3:  // a run of inserted lines
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                             std::uniform_int_distribution<std::size_t>(1, 40)(rng), line);
                break;
            default:  // a run of deleted lines
                if (at < lines.size()) {
                    const auto n = std::min(lines.size() - at, std::uniform_int_distribution<std::size_t>(1, 40)(rng));
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at),
                                lines.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
        }
    }
    if (lines.size() > kMaxLines) lines.resize(kMaxLines);
    for (std::size_t i = lines.size(); i < kMinLines; ++i) lines.push_back("filler " + std::to_string(i));
    return lines;
}

std::vector<std::string> lines_of(const MemberState& m) {
    std::vector<std::string> out;
    for (const auto& r : m.records) out.push_back(r.text);
    return out;
}

TEST(MemberWriteSoak, EveryWriteLeavesTheTextItsOutcomeNames) {
    auto host = MemberHost::start();
    ASSERT_TRUE(host);
    const auto writes = env_number("QV_MEMBER_WRITE_SOAK", static_cast<std::uint64_t>(Trouble::Count));
    const auto seed = env_number("QV_MEMBER_WRITE_SEED", 20261218);
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    InstantClock clock;
    auto pair = host->pair();
    auto other = host->pair();
    ASSERT_TRUE(pair && other);
    const auto staging = source_write::staging_member_name("QRPGLESRC", "SOAK");

    std::vector<std::string> start;
    for (std::size_t i = 0; i < kMinLines; ++i) start.push_back("line " + std::to_string(i) + " of the soak");
    ASSERT_EQ(host->edit("QRPGLESRC", "SOAK", start), "applied");

    std::map<std::string, int> outcomes;
    for (std::uint64_t round = 0; round < writes; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " of seed " << seed);
        host->clear_faults();
        const auto before = host->state("QRPGLESRC", "SOAK");
        const auto old_text = before.text();
        const auto next = random_edit(rng, lines_of(before), round);
        const auto new_text = joined_lines(next);
        // What the member holds when our write leaves it alone.
        std::string left_alone = old_text;
        // The first rounds go through every kind of trouble once, so that the
        // short form covers each; later rounds pick at random.
        const auto kinds = static_cast<int>(Trouble::Count);
        const auto trouble = static_cast<Trouble>(round < static_cast<std::uint64_t>(kinds)
                                                      ? static_cast<int>(round)
                                                      : std::uniform_int_distribution<int>(0, kinds - 1)(rng));
        static constexpr const char* kTroubleNames[] = {
            "none", "file connection cut", "command connection cut", "COMMIT reply lost",
            "member in use", "edited before", "normalising host", "failing statement"};
        static_assert(std::size(kTroubleNames) == static_cast<std::size_t>(Trouble::Count));
        SCOPED_TRACE(::testing::Message() << "trouble: " << kTroubleNames[static_cast<int>(trouble)]);
        // A full rewrite stages about 92 records per 8 KiB block; cut within the member's blocks.
        const auto blocks = static_cast<std::int64_t>(next.size() * 80 / 65536 + 1);
        switch (trouble) {
            case Trouble::None:
            case Trouble::Count:
                break;
            case Trouble::DropFile:
                host->fault("close", "file", "write-file", std::uniform_int_distribution<std::int64_t>(0, blocks)(rng));
                break;
            case Trouble::DropCommand:
                host->fault("close", "command", "runsql-in-unit", std::uniform_int_distribution<std::int64_t>(0, 2)(rng));
                break;
            case Trouble::DropCommit:
                host->fault("close", "command", "commit");
                break;
            case Trouble::InUse: {
                auto held = run(qsys::session::run_cl_command(
                    other->command.channel, "ALCOBJ OBJ((SRCLIB/QRPGLESRC *FILE *EXCLRD SOAK)) WAIT(0)"));
                ASSERT_TRUE(held && held->return_code == 0);
                break;
            }
            case Trouble::EditedBefore: {
                auto theirs = lines_of(before);
                theirs.push_back("their line " + std::to_string(round));
                ASSERT_EQ(host->edit("QRPGLESRC", "SOAK", theirs), "applied");
                left_alone = joined_lines(theirs);
                break;
            }
            case Trouble::Normalising:
                host->fault("normalise-writes", "file", "write-file", std::nullopt, false);
                break;
            case Trouble::FailedStatement:
                // One of the writer's SQL updates (numbering, dating or the switch) fails.
                host->fault("sql-statement-fails", "command", "UPDATE", std::uniform_int_distribution<int>(0, 5)(rng));
                break;
        }

        auto written = write_member(*pair, "QRPGLESRC", "SOAK", new_text, clock, old_text);
        const auto after = host->state("QRPGLESRC", "SOAK");
        EXPECT_TRUE(strictly_increasing(after));
        if (written) {
            ++outcomes["written"];
            EXPECT_EQ(after.text(), new_text);
            // A write that changed the member removed what an interrupted one left.
            if (new_text != old_text) { EXPECT_FALSE(host->member_exists("QRPGLESRC", staging)); }
        } else {
            const auto content = source_write::member_content_after(written.error());
            ASSERT_TRUE(content) << written.error().display();
            switch (*content) {
                case MemberContent::Old:
                    ++outcomes["old text kept"];
                    EXPECT_EQ(after.text(), left_alone) << written.error().display();
                    if (trouble == Trouble::DropFile || trouble == Trouble::DropCommand) {
                        EXPECT_NE(written.error().display().find("keeps its old text"), std::string::npos)
                            << written.error().display();
                    }
                    break;
                case MemberContent::New:
                    ++outcomes["new text"];
                    EXPECT_EQ(after.text(), new_text) << written.error().display();
                    break;
                case MemberContent::Unknown:
                    // Only a lost COMMIT reply leaves the writer unable to tell,
                    // and then the member holds one of the two texts whole.
                    EXPECT_EQ(trouble, Trouble::DropCommit) << written.error().display();
                    EXPECT_NE(written.error().display().find("never a mix"), std::string::npos);
                    if (after.text() == new_text) {
                        ++outcomes["commit reply lost, new text"];
                    } else {
                        ++outcomes["commit reply lost, old text"];
                        EXPECT_EQ(after.text(), old_text) << "a mixed member";
                    }
                    break;
            }
        }
        if (trouble == Trouble::InUse) {
            auto released = run(qsys::session::run_cl_command(other->command.channel,
                                                              "DLCOBJ OBJ((SRCLIB/QRPGLESRC *FILE *EXCLRD SOAK))"));
            ASSERT_TRUE(released && released->return_code == 0);
        }
        if (trouble == Trouble::DropFile || trouble == Trouble::DropCommand || trouble == Trouble::DropCommit) {
            pair = host->pair();
            ASSERT_TRUE(pair);
        }
    }
    std::cout << "member-write soak, seed " << seed << ", " << writes << " writes:\n";
    for (const auto& [what, n] : outcomes) std::cout << "  " << what << ": " << n << "\n";
}

}  // namespace
}  // namespace member_write_test
