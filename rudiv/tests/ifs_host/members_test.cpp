// Source members through the file service: reads decoded by records, writes of
// the changed records, shortening, and the retries while a member is in use.

#include "rudiv/tests/ifs_host/support.hpp"

#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/commands.hpp"

namespace ifs_host_test {
namespace {

using namespace rudiv;
using namespace rudiv::testing;
using std::chrono::milliseconds;

constexpr std::string_view kHello = "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR";
// Lower case on purpose: the library, file and member are set up as SRCLIB, QRPGLESRC and TEN, so
// reads and writes through this path also show that QSYS names match in either case.
constexpr std::string_view kTen = "/qsys.lib/srclib.lib/qrpglesrc.file/ten.mbr";

class IfsMembers : public HostFixture {
protected:
    // A failed read is recorded without ending the test, since a fatal assertion cannot be used in
    // a function that returns a value. The empty string returned then makes the caller's
    // comparison fail as well.
    std::string read_member(ifs::FileServiceSession& s, std::string_view path) {
        auto doc = run(ifs::read::read_source_document(92, s, path, 1 << 20));
        EXPECT_TRUE(doc) << text_of(doc.error());
        return doc ? string_of(doc->bytes) : std::string();
    }
};

TEST_F(IfsMembers, ReadsMembersAndStreamFiles) {
    auto s = session();
    ASSERT_TRUE(s);
    auto doc = run(ifs::read::read_source_document(92, *s, kHello, 1 << 20));
    ASSERT_TRUE(doc) << text_of(doc.error());
    EXPECT_EQ(string_of(doc->bytes), "**FREE\ndsply 'hello';\nreturn;\n");
    EXPECT_EQ(doc->ccsid, 37);

    // Without a record length a member cannot be read. The refusal must leave no exchange pending,
    // because the reads below go over the same session.
    auto refused = run(ifs::read::read_source_document(std::nullopt, *s, kHello, 1 << 20));
    ASSERT_FALSE(refused);
    EXPECT_EQ(base::find_io_error(*refused.error())->kind(), base::IoErrorKind::Unsupported);
    EXPECT_FALSE(s->exchange_pending());

    // A stream file is passed through byte for byte: the CR LF stays, no final newline is added
    // and no CCSID is reported, although a record length is given.
    write_disk("doc.txt", "raw\r\nbytes");
    auto raw = run(ifs::read::read_source_document(92, *s, "/doc.txt", 1 << 20));
    ASSERT_TRUE(raw) << text_of(raw.error());
    EXPECT_EQ(string_of(raw->bytes), "raw\r\nbytes");
    EXPECT_FALSE(raw->ccsid);

    // The limit is held against the stored size, not the text: three records of 80 data bytes make
    // 240, while the decoded text has only 30 bytes.
    auto small = run(ifs::read::read_source_document(92, *s, kHello, 10));
    EXPECT_EQ(text_of(small.error()), "file is 240 bytes; configured read limit is 10 bytes");
    EXPECT_FALSE(s->exchange_pending());

    // No data CCSID in the open reply: the object attributes tell it.
    fault("data-ccsid", "open-file", 0xFFFF);
    auto via_attributes = run(ifs::read::read_source_document(92, *s, kHello, 1 << 20));
    ASSERT_TRUE(via_attributes) << text_of(via_attributes.error());
    EXPECT_EQ(via_attributes->ccsid, 37);
    auto ccsid = run(ifs::write::source_member_ccsid(*s, kHello));
    ASSERT_TRUE(ccsid) << text_of(ccsid.error());
    EXPECT_EQ(*ccsid, 37);

    // The braces have other code points in CCSID 277 than in 37, so this text comes out right only
    // if the member's own CCSID is used for decoding.
    auto c = run(ifs::read::read_source_document(92, *s, "/QSYS.LIB/SRCLIB.LIB/QCSRC.FILE/MAIN.MBR", 1 << 20));
    ASSERT_TRUE(c) << text_of(c.error());
    EXPECT_EQ(c->ccsid, 277);
    EXPECT_EQ(string_of(c->bytes), "int main(void) {\n  return 0;\n}\n");
}

TEST_F(IfsMembers, WritesOnlyChangedRecordsAndShortens) {
    auto s = session();
    ASSERT_TRUE(s);
    const auto before = read_member(*s, kTen);
    ASSERT_EQ(before, "L0\nL1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\nL9\n");

    // The arguments after the path are the new text, the text last read, the record length and the
    // CCSID. A missing newline after the last line is accepted.
    auto same =
        run(ifs::write::write_source_member(*s, kTen, "L0\nL1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\nL9", before, 92, 37));
    ASSERT_TRUE(same) << text_of(same.error());

    std::string changed = before;
    changed.replace(changed.find("L2"), 2, "changed line");
    auto written = run(ifs::write::write_source_member(*s, kTen, changed, before, 92, 37));
    ASSERT_TRUE(written) << text_of(written.error());
    // The result counts the bytes of the text handed in, newlines included: 30 before, and 40 once
    // "L2" has become "changed line". It is not the size of the records sent.
    EXPECT_EQ(*written, changed.size());
    EXPECT_EQ(read_member(*s, kTen), changed);

    // Ten lines become three, so the third record changes and the seven after it have to be cut
    // off. The previous text passed here must be what the member now holds, which is `changed`.
    const std::string shorter = "L0\nL1\nX\n";
    auto shrunk = run(ifs::write::write_source_member(*s, kTen, shorter, changed, 92, 37));
    ASSERT_TRUE(shrunk) << text_of(shrunk.error());
    EXPECT_EQ(read_member(*s, kTen), "L0\nL1\nX\n");

    // A tab is refused, not turned into blanks.
    auto tabbed = run(ifs::write::write_source_member(*s, kTen, "L0\n\tX\n", shorter, 92, 37));
    ASSERT_FALSE(tabbed);
    EXPECT_EQ(text_of(tabbed.error()), "source line 2: a tab at column 1 cannot be stored in a source member");
    // The refused text would also have dropped a line, so an unchanged member shows that nothing
    // was written or cut before the refusal.
    EXPECT_EQ(read_member(*s, kTen), "L0\nL1\nX\n");

    // A record length of 92 leaves 80 bytes for text after the 12 bytes of sequence number and
    // date, so 81 characters of one byte each are one too many.
    auto too_long = run(ifs::write::write_source_member(*s, kTen, std::string(81, 'x'), shorter, 92, 37));
    EXPECT_EQ(text_of(too_long.error()), "source line 1 encodes to 81 bytes but the source file allows 80");
    auto stream = run(ifs::write::write_source_member(*s, "/home/src/c.txt", "x", "", 92, 37));
    EXPECT_EQ(text_of(stream.error()), "source-member writes require a QSYS .MBR path");
    EXPECT_FALSE(s->exchange_pending());
}

TEST_F(IfsMembers, RetriesWhileTheMemberIsInUse) {
    auto s = session();
    ASSERT_TRUE(s);
    // Read from the member instead of spelled out, because the host is shared by the suite and
    // another test may have left TEN shortened.
    const auto before = read_member(*s, kTen);
    // Each fault is used up by one request, so the first three opens are refused and the fourth
    // goes through.
    for (int i = 0; i < 3; ++i) fault("return-code", "open-file-for-write", 1);
    InstantClock clock;
    // The new first line moves the others down by one, so the write both changes records and adds
    // one at the end.
    auto written = run(ifs::write::write_source_member(*s, kTen, "A\n" + before, before, 92, 37, clock));
    ASSERT_TRUE(written) << text_of(written.error());
    // The wait grows by 50 ms with each refusal, and there is none after the open that succeeds.
    EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(150)}));
    const auto after = read_member(*s, kTen);
    EXPECT_EQ(after, "A\n" + before);

    // In use at every attempt: ten attempts, nine waits, then the failure.
    for (int i = 0; i < 10; ++i) fault("return-code", "open-file-for-write", 1);
    InstantClock busy;
    auto failed = run(ifs::write::write_source_member(*s, kTen, before, after, 92, 37, busy));
    // The path in the message is the normalized one: the suffixes are in upper case, the names
    // stay as the caller wrote them.
    EXPECT_EQ(text_of(failed.error()),
              "file is in use for /QSYS.LIB/srclib.LIB/qrpglesrc.FILE/ten.MBR (return code 1)");
    milliseconds total{0};
    for (auto d : busy.sleeps) total += d;
    EXPECT_EQ(busy.sleeps.size(), 9u);
    // Nine waits of 50, 100 and so on up to 450 ms add up to 2250 ms.
    EXPECT_EQ(total, milliseconds(2250));

    // The shortening retries too; another refusal is not retried.
    for (int i = 0; i < 2; ++i) fault("return-code", "truncate", 1);
    InstantClock shrink;
    // The failed write left the member as `after`, which is therefore the previous text here.
    // Going back to `before` removes one line, and that needs the truncate request the faults are
    // set on.
    auto shortened = run(ifs::write::write_source_member(*s, kTen, before, after, 92, 37, shrink));
    ASSERT_TRUE(shortened) << text_of(shortened.error());
    EXPECT_EQ(shrink.sleeps.size(), 2u);
    EXPECT_EQ(read_member(*s, kTen), before);
    // Return code 5 is reported as a permission error, which waiting would not cure, so no sleep
    // may be recorded.
    fault("return-code", "open-file-for-write", 5);
    InstantClock denied;
    auto refused = run(ifs::write::write_source_member(*s, kTen, "Z\n", before, 92, 37, denied));
    EXPECT_EQ(zezuz::error::from_boxed_error(refused.error()).category(), zezuz::ErrorCategory::Permission);
    EXPECT_TRUE(denied.sleeps.empty());
}

TEST_F(IfsMembers, WaitsForAnotherJobsAllocation) {
    auto s = session();
    // The lock has to belong to a job other than the file session's, hence a command channel with
    // its own sign-on.
    auto holder = channel();
    ASSERT_TRUE(s && holder);
    const auto before = read_member(*s, kHello);
    // WAIT(0) makes the command fail at once if the lock cannot be had, so a zero return code
    // means the member is held before the write starts.
    auto held = run(qsys::session::run_cl_command(*holder, "ALCOBJ OBJ((SRCLIB/QRPGLESRC *FILE *EXCL HELLO)) WAIT(0)"));
    ASSERT_TRUE(held && held->return_code == 0) << (held ? held->debug() : held.error().display());
    // The other job lets go during the second wait.
    InstantClock clock;
    // The hook is awaited inside the sleep, so the lock is gone before the third attempt. The
    // lambda lives in `clock` and refers to `holder`, and both outlast the write.
    clock.on_sleep = [&](std::size_t n) -> base::async::Awaitable<void> {
        if (n == 2) {
            auto released =
                co_await qsys::session::run_cl_command(*holder, "DLCOBJ OBJ((SRCLIB/QRPGLESRC *FILE *EXCL HELLO))");
            EXPECT_TRUE(released && released->return_code == 0);
        }
    };
    const std::string next = before + "// added\n";
    auto written = run(ifs::write::write_source_member(*s, kHello, next, before, 92, 37, clock));
    ASSERT_TRUE(written) << text_of(written.error());
    EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(50), milliseconds(100)}));
    EXPECT_EQ(read_member(*s, kHello), next);
    // Puts HELLO back, as other tests on the same host compare its exact text. The clock keeps
    // counting from two, so a further sleep would not release the lock again.
    ASSERT_TRUE(run(ifs::write::write_source_member(*s, kHello, before, next, 92, 37, clock)));
}

}  // namespace
}  // namespace ifs_host_test
