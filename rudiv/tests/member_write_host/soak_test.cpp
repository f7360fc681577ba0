// Many member writes with random edits and random trouble on the way: a
// connection dropped mid-write, the member in use, another job's edit between
// the caller's read and the write, a host that normalises what it stores.
// After each write the member holds exactly the text the outcome names, and
// SRCSEQ rises from record to record.
//
// 60 writes with a fixed seed by default; QV_MEMBER_WRITE_SOAK=<writes> (and
// QV_MEMBER_WRITE_SEED=<seed>) run the long form.

#include "rudiv/tests/member_write_host/support.hpp"

#include <cstdlib>
#include <random>

namespace {

using namespace rudiv;
using namespace rudiv::testing;
using source_write::MemberContent;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

enum class Trouble { None, DropFile, DropCommand, InUse, EditedBefore, EditedDuring, Normalising, FailedStatement };

std::vector<std::string> random_edit(std::mt19937& rng, std::vector<std::string> lines, std::uint64_t round) {
    std::uniform_int_distribution<int> op(0, 5);
    const int edits = std::uniform_int_distribution<int>(0, 7)(rng);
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
                             std::uniform_int_distribution<std::size_t>(1, 4)(rng), line);
                break;
            default:
                if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                break;
        }
    }
    if (lines.size() > 200) lines.resize(200);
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
    const auto writes = env_number("QV_MEMBER_WRITE_SOAK", 60);
    std::mt19937 rng(static_cast<std::mt19937::result_type>(env_number("QV_MEMBER_WRITE_SEED", 20261217)));
    InstantClock clock;
    auto pair = host->pair();
    auto other = host->pair();
    ASSERT_TRUE(pair && other);

    std::vector<std::string> start;
    for (int i = 0; i < 30; ++i) start.push_back("line " + std::to_string(i));
    ASSERT_EQ(host->edit("QRPGLESRC", "SOAK", start), "applied");

    std::map<std::string, int> outcomes;
    for (std::uint64_t round = 0; round < writes; ++round) {
        SCOPED_TRACE(round);
        host->clear_faults();
        const auto before = host->state("QRPGLESRC", "SOAK");
        const auto old_text = before.text();
        const auto next = random_edit(rng, lines_of(before), round);
        const auto new_text = joined_lines(next);
        // What the member holds when our write leaves it alone.
        std::string left_alone = old_text;

        const auto trouble = static_cast<Trouble>(std::uniform_int_distribution<int>(0, 7)(rng));
        switch (trouble) {
            case Trouble::None:
                break;
            case Trouble::DropFile:
                host->fault("close", "file",
                            std::uniform_int_distribution<int>(0, 1)(rng) ? "write-file" : "open-file-for-write");
                break;
            case Trouble::DropCommand:
                host->fault("close", "command", "run-command", std::nullopt, true);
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
            case Trouble::EditedDuring: {
                auto theirs = lines_of(before);
                theirs.insert(theirs.begin(), "their first line " + std::to_string(round));
                host->edit_at("file", "open-file-for-write", "QRPGLESRC", "SOAK", theirs);
                host->edit_at("command", "run-command", "QRPGLESRC", "SOAK", theirs);
                left_alone = joined_lines(theirs);
                break;
            }
            case Trouble::Normalising:
                host->fault("normalise-writes", "file", "write-file", std::nullopt, false);
                break;
            case Trouble::FailedStatement:
                // One of the writer's SQL updates (mapping, restore, numbering,
                // dates or an undo's) fails.
                host->fault("sql-statement-fails", "command", "UPDATE", std::uniform_int_distribution<int>(0, 5)(rng));
                break;
        }

        auto written = write_member(*pair, "QRPGLESRC", "SOAK", new_text, clock, old_text);
        const auto after = host->state("QRPGLESRC", "SOAK");
        EXPECT_TRUE(strictly_increasing(after));
        if (written) {
            ++outcomes["written"];
            EXPECT_EQ(after.text(), new_text);
        } else {
            const auto content = source_write::member_content_after(written.error());
            ASSERT_TRUE(content) << written.error().display();
            switch (*content) {
                case MemberContent::Old:
                    ++outcomes["left as it was"];
                    if (trouble == Trouble::EditedDuring) {
                        EXPECT_TRUE(after.text() == left_alone || after.text() == old_text)
                            << written.error().display();
                    } else {
                        EXPECT_EQ(after.text(), left_alone) << written.error().display();
                    }
                    break;
                case MemberContent::New:
                    ++outcomes["new text, metadata incomplete"];
                    EXPECT_EQ(after.text(), new_text) << written.error().display();
                    break;
                case MemberContent::Mixed:
                    ADD_FAILURE() << "mixed member: " << written.error().display();
                    break;
                case MemberContent::Unknown:
                    // Only a lost connection leaves the writer unable to tell.
                    ++outcomes["unknown after a lost connection"];
                    EXPECT_TRUE(trouble == Trouble::DropFile || trouble == Trouble::DropCommand)
                        << written.error().display();
                    break;
            }
        }
        if (trouble == Trouble::InUse) {
            auto released = run(qsys::session::run_cl_command(other->command.channel,
                                                              "DLCOBJ OBJ((SRCLIB/QRPGLESRC *FILE *EXCLRD SOAK))"));
            ASSERT_TRUE(released && released->return_code == 0);
        }
        // Scheduled edits whose point never came (a write that sent
        // nothing) are forgotten; a dropped connection needs a new pair.
        (void)host->control({{"clearMemberEdits", true}});
        if (trouble == Trouble::DropFile || trouble == Trouble::DropCommand) {
            pair = host->pair();
            ASSERT_TRUE(pair);
        }
        // Keep the member a known text for the next round when a lost
        // connection left it undetermined.
        if (!written && source_write::member_content_after(written.error()) == MemberContent::Unknown) {
            ASSERT_EQ(host->edit("QRPGLESRC", "SOAK", lines_of(after)), "applied");
        }
    }
    for (const auto& [what, n] : outcomes) std::cout << what << ": " << n << "\n";
}

}  // namespace
