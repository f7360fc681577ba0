// Writing a member's text against host-sim as its own process: the three ways
// (nothing to do, SQL updates in place, full rewrite with the numbers and
// dates kept), inserted records numbered between their neighbours however many
// runs there are, another job's changes refused, and interrupted writes
// leaving the old or the new text whole.

#include "rudiv/tests/member_write_host/support.hpp"

namespace member_write_test {
namespace {

using namespace rudiv;
using namespace rudiv::testing;
using source_write::MemberContent;

constexpr std::int64_t kOldDate = 200101;

class MemberWrite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = MemberHost::start(); }
    static void TearDownTestSuite() { host_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(host_);
        host_->clear_faults();
        pair_ = host_->pair();
        ASSERT_TRUE(pair_);
    }

    // The member with `lines`, numbered from `sequences` (10, 20, ... when
    // empty) and dated kOldDate.
    void seed(std::string_view file, std::string_view member, const std::vector<std::string>& lines,
              std::vector<double> sequences = {}) {
        if (sequences.empty()) {
            for (std::size_t i = 0; i < lines.size(); ++i) sequences.push_back(10.0 * static_cast<double>(i + 1));
        }
        ASSERT_EQ(host_->edit(file, member, lines, sequences, std::vector<std::int64_t>(lines.size(), kOldDate)),
                  "applied");
    }

    zezuz::Result<std::uint64_t> write(std::string_view file, std::string_view member, std::string text,
                                       std::optional<std::string> base = std::nullopt) {
        return write_member(*pair_, file, member, std::move(text), clock_, std::move(base));
    }

    static inline std::unique_ptr<MemberHost> host_;
    std::unique_ptr<SessionPair> pair_;
    InstantClock clock_;
};

std::string display(const zezuz::Result<std::uint64_t>& r) { return r ? "ok" : r.error().display(); }

TEST_F(MemberWrite, TakesTheWayTheEditNeedsInBothCcsids) {
    for (std::string file : {"QRPGLESRC", "QCSRC"}) {
        SCOPED_TRACE(file);
        const std::vector<std::string> old = {"Æble one", "line two", "Øre three", "Å four"};
        seed(file, "A", old);
        const auto before = host_->state(file, "A");

        // Nothing to do: the same lines with CR LF send nothing and change nothing.
        host_->reset_counts();
        const std::string same = "Æble one\r\nline two\r\nØre three\r\nÅ four\r\n";
        auto unchanged = write(file, "A", same);
        ASSERT_TRUE(unchanged) << display(unchanged);
        EXPECT_EQ(*unchanged, same.size());
        auto counts = host_->counts();
        EXPECT_FALSE(counts.contains("command/run-command"));
        EXPECT_FALSE(counts.contains("file/open-file-for-write"));
        EXPECT_EQ(host_->state(file, "A").changed, before.changed);

        // One line edited in place: its number stays, its date is today's.
        host_->reset_counts();
        auto in_place = write(file, "A", "Æble one\nline 2 'quoted'\nØre three\nÅ four\n");
        ASSERT_TRUE(in_place) << display(in_place);
        EXPECT_FALSE(host_->counts().contains("file/open-file-for-write"));
        auto after = host_->state(file, "A");
        ASSERT_EQ(after.records.size(), 4u);
        EXPECT_EQ(after.text(), "Æble one\nline 2 'quoted'\nØre three\nÅ four\n");
        EXPECT_EQ(after.records[1].seq, 20);
        EXPECT_EQ(after.records[1].date, today_yymmdd());
        EXPECT_EQ(after.records[2].date, kOldDate);
        EXPECT_GT(after.changed, before.changed);

        // Inserted and deleted lines: a full rewrite; kept records keep
        // number and date, the new one sits between its neighbours.
        auto full = write(file, "A", "Æble one\nline 2 'quoted'\nnew line\nØre three\n");
        ASSERT_TRUE(full) << display(full);
        auto rewritten = host_->state(file, "A");
        ASSERT_EQ(rewritten.text(), "Æble one\nline 2 'quoted'\nnew line\nØre three\n");
        std::vector<double> seqs;
        std::vector<std::int64_t> dates;
        for (const auto& r : rewritten.records) seqs.push_back(r.seq), dates.push_back(r.date);
        EXPECT_EQ(seqs, (std::vector<double>{10, 20, 20.01, 30}));
        EXPECT_EQ(dates, (std::vector<std::int64_t>{kOldDate, today_yymmdd(), today_yymmdd(), kOldDate}));
        EXPECT_GT(rewritten.changed, after.changed);
    }
}

// A record is padded with blanks to its width: blanks at a line's end are not
// what it stores. A rewrite that differs from the member only in them (short
// fixed-format lines, which the writer pads, and trailing blanks) sends
// nothing, and an edit beside such lines moves no other record's date.
TEST_F(MemberWrite, BlanksAtLineEndsAreNoChange) {
    const std::vector<std::string> old = {"a", "bc   x", "dsply"};
    seed("QRPGLESRC", "B", old);
    const auto before = host_->state("QRPGLESRC", "B");
    host_->reset_counts();
    for (std::string same : {"a\nbc   x\ndsply\n", "a    \nbc   x  \ndsply \n"}) {
        auto unchanged = write("QRPGLESRC", "B", same);
        ASSERT_TRUE(unchanged) << display(unchanged);
    }
    EXPECT_FALSE(host_->counts().contains("command/run-command"));
    EXPECT_EQ(host_->state("QRPGLESRC", "B").changed, before.changed);

    auto edited = write("QRPGLESRC", "B", "a\nbc   y\ndsply\n");
    ASSERT_TRUE(edited) << display(edited);
    const auto after = host_->state("QRPGLESRC", "B");
    EXPECT_EQ(after.text(), "a\nbc   y\ndsply\n");
    ASSERT_EQ(after.records.size(), 3u);
    EXPECT_EQ(after.records[0].date, kOldDate);
    EXPECT_EQ(after.records[1].date, today_yymmdd());
    EXPECT_EQ(after.records[2].date, kOldDate);
}

TEST_F(MemberWrite, NumbersInsertedRunsBetweenTheirNeighbours) {
    struct Case {
        std::size_t runs;
        std::size_t old_lines;
        bool tight_first_gap;   // the first run does not fit between its neighbours
        std::size_t every = 2;  // a run after every so many old lines
    };
    for (const Case c : {Case{0, 20, false}, Case{1, 20, false}, Case{41, 100, true}, Case{500, 510, false, 1}}) {
        SCOPED_TRACE(c.runs);
        std::vector<std::string> old;
        std::vector<double> seqs;
        for (std::size_t i = 0; i < c.old_lines; ++i) {
            old.push_back("old " + std::to_string(i));
            seqs.push_back(static_cast<double>(i + 1));
        }
        if (c.tight_first_gap) seqs[1] = 1.01;
        seed("QRPGLESRC", "B", old, seqs);

        // A run of three lines after old line 0 when the gap is tight, else
        // one line after every `every` old lines; with no runs, a deletion.
        std::vector<std::string> next;
        std::vector<bool> inserted;
        std::size_t runs = 0;
        for (std::size_t i = 0; i < old.size(); ++i) {
            if (c.runs == 0 && i == 5) continue;
            next.push_back(old[i]);
            inserted.push_back(false);
            const bool tight = c.tight_first_gap && i == 0;
            if (runs < c.runs && (tight || i % c.every == c.every - 1)) {
                for (int k = 0; k < (tight ? 3 : 1); ++k) {
                    next.push_back("new " + std::to_string(runs) + "." + std::to_string(k));
                    inserted.push_back(true);
                }
                ++runs;
            }
        }
        ASSERT_EQ(runs, c.runs);
        auto written = write("QRPGLESRC", "B", joined_lines(next));
        ASSERT_TRUE(written) << display(written);
        auto after = host_->state("QRPGLESRC", "B");
        ASSERT_EQ(after.text(), joined_lines(next));
        EXPECT_TRUE(strictly_increasing(after));
        for (std::size_t i = 0; i < next.size(); ++i) {
            EXPECT_EQ(after.records[i].date, inserted[i] ? today_yymmdd() : kOldDate) << "record " << i + 1;
            // Without a run that overflows, kept records keep their numbers.
            if (!inserted[i] && !c.tight_first_gap) {
                EXPECT_EQ(after.records[i].seq, std::stod(next[i].substr(4)) + 1) << "record " << i + 1;
            }
        }
    }
}

TEST_F(MemberWrite, RefusesToOverwriteAnotherJobsChange) {
    const std::vector<std::string> old = {"one", "two", "three"};
    const std::vector<std::string> theirs = {"one", "their two", "three"};
    const std::string conflict = "source member SRCLIB/QRPGLESRC(A) changed since it was read; nothing was written";
    struct Case {
        const char* name;
        std::string text;              // our new text
        bool with_base;                // we say what we read
        const char* server = nullptr;  // the other job edits when this server reaches `point`
        const char* point = nullptr;   //   (at once when null)
    };
    const Case cases[] = {
        {"edited before the write, in-place edit", "one\nour two\nthree\n", true},
        {"edited before the write, full rewrite", "one\ntwo\ninserted\nthree\n", true},
        {"edited just before the allocation", "one\nour two\nthree\n", false, "command", "run-command"},
        {"edited just before the allocation, full rewrite", "one\ntwo\ninserted\nthree\n", false, "command",
         "run-command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed("QRPGLESRC", "A", old);
        if (c.server) {
            // The writer reads first: the edit lands between its read and its write.
            host_->edit_at(c.server, c.point, "QRPGLESRC", "A", theirs);
        } else {
            ASSERT_EQ(host_->edit("QRPGLESRC", "A", theirs), "applied");
        }
        auto written = write("QRPGLESRC", "A", c.text, c.with_base ? std::optional(joined_lines(old)) : std::nullopt);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), conflict);
        EXPECT_EQ(written.error().category(), zezuz::ErrorCategory::Conflict);
        EXPECT_EQ(source_write::member_content_after(written.error()), MemberContent::Old);
        EXPECT_EQ(host_->state("QRPGLESRC", "A").text(), joined_lines(theirs));
    }

    // A member another job holds against updates is not written either.
    seed("QRPGLESRC", "A", old);
    auto other = host_->pair();
    ASSERT_TRUE(other);
    auto held = run(qsys::session::run_cl_command(other->command.channel,
                                                  "ALCOBJ OBJ((SRCLIB/QRPGLESRC *FILE *EXCLRD A)) WAIT(0)"));
    ASSERT_TRUE(held && held->return_code == 0);
    for (std::string text : {"one\nour two\nthree\n", "one\ntwo\ninserted\nthree\n"}) {
        auto written = write("QRPGLESRC", "A", text);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().conflict_kind(), zezuz::ConflictKind::Busy) << display(written);
        EXPECT_EQ(source_write::member_content_after(written.error()), MemberContent::Old);
        EXPECT_EQ(host_->state("QRPGLESRC", "A").text(), joined_lines(old));
    }
}

// A full rewrite cut at every stage: the host refusing the staged records,
// the file-service or the command connection lost while the new records are
// staged or switched in, the reply to COMMIT lost. The member holds exactly
// its old text (with its numbers and dates) or, only after COMMIT, the new
// text, and the error says which; a staging member left behind is gone after
// the member's next write.
TEST_F(MemberWrite, AnInterruptedRewriteLeavesTheOldOrTheNewTextWhole) {
    std::vector<std::string> old, next;
    for (int i = 0; i < 3000; ++i) old.push_back("line " + std::to_string(i) + std::string(60, '.'));
    for (int i = 0; i < 3000; ++i) next.push_back(i % 3 == 0 ? "changed " + std::to_string(i) : old[i]);
    next.insert(next.begin() + 7, "inserted");
    next.resize(2900);
    const auto staging = source_write::staging_member_name("QRPGLESRC", "A");
    struct Case {
        const char* name;
        const char* fault;
        const char* server;
        const char* point;
        std::optional<std::int64_t> value;
        MemberContent content;
        const char* says;
    };
    const Case cases[] = {
        {"host refuses a staged block", "write-fails-after", "file", "write-file", 70000, MemberContent::Old,
         "source member SRCLIB/QRPGLESRC(A) keeps its old text"},
        {"file service lost at the second block", "close", "file", "write-file", 1, MemberContent::Old,
         "the file-service connection was lost; source member SRCLIB/QRPGLESRC(A) keeps its old text"},
        {"command connection lost inside the unit", "close", "command", "runsql-in-unit", 0, MemberContent::Old,
         "the connection was lost before the new text was switched in: source member SRCLIB/QRPGLESRC(A) keeps its "
         "old text"},
        {"command connection lost after the last switch step", "close", "command", "runsql-in-unit", 1,
         MemberContent::Old, "the connection was lost before the new text was switched in"},
        {"reply to COMMIT lost", "close", "command", "commit", std::nullopt, MemberContent::Unknown,
         "the member holds either its old or its new text, never a mix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed("QRPGLESRC", "A", old);
        const auto before = host_->state("QRPGLESRC", "A");
        host_->fault(c.fault, c.server, c.point, c.value);
        auto written = write("QRPGLESRC", "A", joined_lines(next), joined_lines(old));
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().display().find(c.says), std::string::npos) << display(written);
        EXPECT_NE(written.error().display().find("SRCLIB/QRPGLESRC"), std::string::npos) << display(written);
        EXPECT_EQ(source_write::member_content_after(written.error()), c.content) << display(written);
        const auto after = host_->state("QRPGLESRC", "A");
        if (c.content == MemberContent::Old) {
            ASSERT_EQ(after.records.size(), before.records.size());
            for (std::size_t i = 0; i < after.records.size(); ++i) {
                EXPECT_EQ(after.records[i].text, before.records[i].text);
                EXPECT_EQ(after.records[i].seq, before.records[i].seq);
                EXPECT_EQ(after.records[i].date, before.records[i].date);
            }
            EXPECT_EQ(after.changed, before.changed);
        } else {
            EXPECT_EQ(after.text(), joined_lines(next));
            EXPECT_TRUE(strictly_increasing(after));
        }
        host_->clear_faults();
        pair_ = host_->pair();
        ASSERT_TRUE(pair_);
        // The next write removes what the interrupted one left.
        auto again = write("QRPGLESRC", "A", joined_lines(old) + "last\n");
        ASSERT_TRUE(again) << display(again);
        EXPECT_EQ(host_->state("QRPGLESRC", "A").text(), joined_lines(old) + "last\n");
        EXPECT_FALSE(host_->member_exists("QRPGLESRC", staging));
    }
}

// Two rewrites cut inside their unit of work, the second finding the staging
// member the first left in its way (it removes it and makes it anew), then an
// edit of one line, an update in place: the edit removes the staging member
// the second rewrite left.
TEST_F(MemberWrite, AStagingMemberMadeAnewByACutRewriteGoesAtTheNextEdit) {
    const auto staging = source_write::staging_member_name("QRPGLESRC", "B");
    const std::vector<std::string> old = {"one", "two", "three"};
    seed("QRPGLESRC", "B", old);
    for (int cut = 1; cut <= 2; ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut rewrite " << cut);
        host_->fault("close", "command", "runsql-in-unit", 0);
        auto written = write("QRPGLESRC", "B", "one\ntwo\nthree\nfour\n");
        ASSERT_FALSE(written);
        EXPECT_EQ(source_write::member_content_after(written.error()), MemberContent::Old) << display(written);
        EXPECT_TRUE(host_->member_exists("QRPGLESRC", staging));
        host_->clear_faults();
        pair_ = host_->pair();
        ASSERT_TRUE(pair_);
    }
    EXPECT_EQ(host_->state("QRPGLESRC", "B").text(), joined_lines(old));
    auto edited = write("QRPGLESRC", "B", "one\nTWO\nthree\n");
    ASSERT_TRUE(edited) << display(edited);
    EXPECT_EQ(host_->state("QRPGLESRC", "B").text(), "one\nTWO\nthree\n");
    EXPECT_FALSE(host_->member_exists("QRPGLESRC", staging));
}

// A full rewrite whose n-th SQL update fails (mapping, restore or date
// statements, and the rollback's own): the member ends as exactly the old text
// with its numbers and dates, and the error says so; or, when n is past the
// last update, as the new text with strictly increasing numbers.
TEST_F(MemberWrite, AFailedMetadataStepLeavesTheOldOrTheNewMember) {
    std::vector<std::string> old, next;
    for (int i = 0; i < 40; ++i) old.push_back("line " + std::to_string(i));
    for (int i = 0; i < 40; ++i) next.push_back(i % 3 == 0 ? "changed " + std::to_string(i) : old[i]);
    next.insert(next.begin() + 7, "inserted");
    next.insert(next.begin() + 21, "another");
    bool reached_success = false;
    for (std::int64_t let_through = 0; let_through < 12 && !reached_success; ++let_through) {
        SCOPED_TRACE(let_through);
        seed("QRPGLESRC", "A", old);
        const auto before = host_->state("QRPGLESRC", "A");
        host_->fault("sql-statement-fails", "command", "UPDATE", let_through);
        auto written = write("QRPGLESRC", "A", joined_lines(next));
        const auto after = host_->state("QRPGLESRC", "A");
        if (written) {
            reached_success = true;
            EXPECT_EQ(after.text(), joined_lines(next));
            EXPECT_TRUE(strictly_increasing(after));
            continue;
        }
        EXPECT_EQ(source_write::member_content_after(written.error()), MemberContent::Old) << display(written);
        ASSERT_EQ(after.records.size(), before.records.size()) << display(written);
        for (std::size_t i = 0; i < after.records.size(); ++i) {
            EXPECT_EQ(after.records[i].text, before.records[i].text);
            EXPECT_EQ(after.records[i].seq, before.records[i].seq);
            EXPECT_EQ(after.records[i].date, before.records[i].date);
        }
        host_->clear_faults();
    }
    EXPECT_TRUE(reached_success);
}

TEST_F(MemberWrite, RefusesBadInputBeforeTheHostChanges) {
    seed("QRPGLESRC", "A", {"one"});
    using Kind = source_write::TextRefusal::Kind;
    struct Case {
        std::string member;
        std::string text;
        std::string error;
        std::optional<Kind> refusal;
    };
    const Case cases[] = {
        {"A", std::string(81, 'x') + "\n",
         "source member SRCLIB/QRPGLESRC(A), line 1 is too long: it encodes to 81 bytes but the source file allows "
         "80; nothing was written. The member keeps its old text.",
         Kind::LineTooLong},
        {"A", "ok\nprice \xE2\x82\xAC" "5\n",
         "source member SRCLIB/QRPGLESRC(A), line 2: character '\xE2\x82\xAC' (U+20AC) is not representable in "
         "CCSID 37; nothing was written. The member keeps its old text.",
         Kind::Character},
        {"A", "ok\n\tindented\n",
         "source member SRCLIB/QRPGLESRC(A), line 2: a tab at column 1 cannot be stored in a source member; nothing "
         "was written. The member keeps its old text.",
         Kind::Character},
        // The path names member A; the name that reaches SQL is refused.
        {"A')--", "x\n", "invalid ZID i member name \"A')--\"", std::nullopt},
    };
    for (const auto& c : cases) {
        host_->reset_counts();
        source_write::MemberWriteOptions options;
        options.clock = &clock_;
        auto written = run(source_write::run_member_write(pair_->borrow(), "SRCLIB", "QRPGLESRC", c.member,
                                                          member_path("QRPGLESRC", "A"), c.text, options));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), c.error);
        EXPECT_EQ(source_write::member_content_after(written.error()), MemberContent::Old);
        EXPECT_EQ(source_write::text_refusal_after(written.error()), c.refusal);
        EXPECT_FALSE(host_->counts().contains("command/run-command"));
    }
    EXPECT_EQ(host_->state("QRPGLESRC", "A").text(), "one\n");
}

}  // namespace
}  // namespace member_write_test
