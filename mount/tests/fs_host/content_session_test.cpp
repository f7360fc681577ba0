// The content session's dispatch of each request kind against host-sim.

#include "mount/src/filesystem/content_session/operation.hpp"

#include "mount/tests/fs_host/support.hpp"

#include "rudiv/src/ifs/files.hpp"

#include <limits>

namespace drive_test {
namespace {

using namespace voduzo::filesystem::content_session;

// Each test builds a payload, sends it through dispatch, and judges the outcome both by the answer
// and by how far the simulator's request counters moved between two counts() snapshots. The
// counters show what reached the host, which the answer alone cannot.
class ContentSessionTest : public HostFixture {
protected:
    // Runs one operation to completion, so callers see a plain result. With with_command false the
    // command pointer is null and only the file session is offered. The 5 ms is a fixed value that
    // the QSYS listing test expects back as queue_wait, so change both together.
    static base::Result<ContentResponse> dispatch(Pair& p, ContentPayload payload, bool with_command = true) {
        ContentRequest request{std::move(payload)};
        return run(run_session_operation({p.files, with_command ? &p.command : nullptr}, request,
                                         std::chrono::milliseconds(5), base::async::steady_clock().now()));
    }
    // Folds every outcome into one string, so a table can hold expected content and expected
    // errors in the same column. A success that carries some other answer type becomes "not bytes"
    // and fails the comparison instead of throwing from std::get.
    static std::string bytes_of(const base::Result<ContentResponse>& answer) {
        if (!answer) return "error: " + answer.error()->display();
        if (auto* bytes = std::get_if<BytesAnswer>(&*answer)) return text_of(bytes->bytes);
        return "not bytes";
    }
};

TEST_F(ContentSessionTest, KindsThatNeedACommandSideFailWithoutHostTraffic) {
    auto p = pair();
    struct Case {
        ContentPayload payload;
        std::string text;
    };
    const Case cases[] = {
        {QsysDirectoryRequest{"/QSYS.LIB/DRVLIB.LIB"}, "QSYS listing requires a command/file session pair"},
        {BufferedReadRequest{"/docs/a.txt", kNoLimit}, "buffered read requires a command/file session pair"},
    };
    // An unchanged file server total shows that the refusal comes before any file request is sent.
    // ASSERT_FALSE has to precede the error() calls, which are dereferenced.
    for (const auto& c : cases) {
        const auto before = counts();
        auto answer = dispatch(*p, c.payload, false);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error()->display(), c.text);
        EXPECT_EQ(zezuz::error::category_of(*answer.error()), zezuz::ErrorCategory::InvalidInput);
        const auto after = counts();
        EXPECT_EQ(after.server_total("file"), before.server_total("file"));
    }
}

TEST_F(ContentSessionTest, HealthProbesTheFileServiceAndReportsTheStorageFailureFirst) {
    auto p = pair();
    auto before = counts();
    auto alone = dispatch(*p, HealthRequest{}, false);
    ASSERT_TRUE(alone) << alone.error()->display();
    EXPECT_TRUE(std::holds_alternative<DoneAnswer>(*alone));
    auto after = counts();
    // Without a command side, health costs exactly one attribute listing and the command program
    // is not called.
    EXPECT_EQ(after.request("file", "list-attributes") - before.request("file", "list-attributes"), 1);
    EXPECT_EQ(after.program("QWCRSSTS"), before.program("QWCRSSTS"));

    // The fault fires once, so it is used up by the next dispatch. The third dispatch then
    // succeeds on the same pair, showing that a failed health check does not spoil the sessions.
    ASSERT_TRUE(sim_->set_fault({.name = "api-exception", .server = "command", .request = "QWCRSSTS", .once = true}));
    before = counts();
    auto failed = dispatch(*p, HealthRequest{});
    EXPECT_FALSE(failed);
    after = counts();
    EXPECT_EQ(after.request("file", "list-attributes") - before.request("file", "list-attributes"), 1);

    auto healthy = dispatch(*p, HealthRequest{});
    ASSERT_TRUE(healthy) << healthy.error()->display();
}

TEST_F(ContentSessionTest, RangeRequestsAreCheckedClampedAndClosed) {
    auto p = pair();
    struct Case {
        std::string path;
        std::uint64_t offset;
        std::uint32_t length;
        std::string expected;
        bool opens;
    };
    // The file holds the ten bytes "0123456789". Offset 8 with length 5 is cut to "89", while
    // offsets 10 and 50 give an empty success rather than an error. An offset of 2^64 - 1 plus
    // length 2 does not fit in 64 bits and is refused before any open, as is the QSYS member path.
    const Case cases[] = {
        {"/docs/a.txt", 2, 3, "234", true},
        {"/docs/a.txt", 8, 5, "89", true},
        {"/docs/a.txt", 10, 5, "", true},
        {"/docs/a.txt", 50, 5, "", true},
        {"\\docs\\a.txt", 0, 0, "", true},
        {"/docs/a.txt", std::numeric_limits<std::uint64_t>::max(), 2, "error: read offset overflow", false},
        {"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 0, 4,
         "error: QSYS object content is unavailable through ordinary IFS reads; use the source-member read API for "
         "source members",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " @" + std::to_string(c.offset));
        const auto before = counts();
        EXPECT_EQ(bytes_of(dispatch(*p, RangeRequest{c.path, c.offset, c.length})), c.expected);
        const auto after = counts();
        // Opens and closes must both move by one, even when no bytes come back, or a handle would
        // be left open on the host.
        EXPECT_EQ(after.request("file", "open-file") - before.request("file", "open-file"), c.opens ? 1 : 0);
        EXPECT_EQ(after.request("file", "close-file") - before.request("file", "close-file"), c.opens ? 1 : 0);
    }
    // The last byte of offset 2^64 - 1 with length 1 is in range: the file is opened.
    const auto before = counts();
    (void)dispatch(*p, RangeRequest{"/docs/a.txt", std::numeric_limits<std::uint64_t>::max(), 1});
    EXPECT_EQ(counts().request("file", "open-file") - before.request("file", "open-file"), 1);
}

TEST_F(ContentSessionTest, ReadsThroughPathAndHandle) {
    auto p = pair();
    // Here the member is named by a path with a source-type suffix, and its records come back as
    // text with a newline after each line.
    EXPECT_EQ(bytes_of(dispatch(*p, BufferedReadRequest{"/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle", kNoLimit})),
              "**FREE\ndsply 'hello';\n");
    EXPECT_EQ(bytes_of(dispatch(*p, BufferedReadRequest{"/docs/a.txt", kNoLimit})), "0123456789");

    auto opened = dispatch(*p, OpenRequest{"/docs/a.txt"});
    ASSERT_TRUE(opened) << opened.error()->display();
    const auto handle = std::get<OpenedAnswer>(*opened).handle;
    // Offset 3 with length 4 covers bytes 3 to 6. The handle stays open between requests, so the
    // test must send the CloseRequest itself.
    EXPECT_EQ(bytes_of(dispatch(*p, HandleReadRequest{"/docs/a.txt", handle, 3, 4})), "3456");
    auto closed = dispatch(*p, CloseRequest{"/docs/a.txt", handle});
    ASSERT_TRUE(closed) << closed.error()->display();
    EXPECT_TRUE(std::holds_alternative<DoneAnswer>(*closed));

    auto listed = dispatch(*p, DirectoryRequest{"/docs"});
    ASSERT_TRUE(listed) << listed.error()->display();
    // This depends on the fixture seeding /docs with a single file; adding another there breaks
    // the count.
    ASSERT_EQ(std::get<DirectoryAnswer>(*listed).entries.size(), 1u);
    EXPECT_EQ(std::get<DirectoryAnswer>(*listed).entries.front().name, "a.txt");
}

TEST_F(ContentSessionTest, CacheFillAnswersChangedWhenTheFileMovedOn) {
    auto p = pair();
    write_disk("fill.txt", "abcdef");
    auto entry = run(rudiv::ifs::path_attributes(p->files, "/fill.txt"));
    ASSERT_TRUE(entry) << entry.error()->display();
    // The expected attributes are read back from the host because the modification time is set
    // when the file is written.
    const ExpectedAttributes current{entry->size, entry->modified_seconds, entry->modified_nanos};
    EXPECT_EQ(bytes_of(dispatch(*p, CacheFillRequest{"/fill.txt", current, false, 0, kNoLimit})), "abcdef");

    // Each variant alters just one field, so a comparison that skipped size, seconds or
    // nanoseconds would fail here. A mismatch is a successful ChangedAnswer, not an error.
    for (auto stale :
         {ExpectedAttributes{current.size + 1, current.modified_seconds, current.modified_nanoseconds},
          ExpectedAttributes{current.size, current.modified_seconds - 1, current.modified_nanoseconds},
          ExpectedAttributes{current.size, current.modified_seconds, current.modified_nanoseconds + 1000}}) {
        auto answer = dispatch(*p, CacheFillRequest{"/fill.txt", stale, false, 0, kNoLimit});
        ASSERT_TRUE(answer) << answer.error()->display();
        EXPECT_TRUE(std::holds_alternative<ChangedAnswer>(*answer));
    }
}

TEST_F(ContentSessionTest, QsysListingWithPreviousDetailsAnswersOnlyTheChanges) {
    auto p = pair();
    auto full = dispatch(*p, QsysDirectoryRequest{"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE"});
    ASSERT_TRUE(full) << full.error()->display();
    // This refers into full, which must stay alive and unmodified until the end of the test.
    const auto& listing = std::get<QsysListingAnswer>(*full);
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.queue_wait, std::chrono::milliseconds(5));

    // Reversing the order shows that entries are not matched by position. The parentheses matter:
    // braces would deduce a vector holding the two iterators.
    const std::vector reversed(listing.entries.rbegin(), listing.entries.rend());
    auto same = dispatch(*p, QsysDirectoryRequest{"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE", reversed});
    ASSERT_TRUE(same) << same.error()->display();
    EXPECT_TRUE(std::holds_alternative<QsysListingUnchanged>(*same));

    // The first entry as before, the second with another size, one entry gone.
    auto resized = std::make_shared<rudiv::enrichment::ListingItem>();
    // The names are copied so that this still counts as the same entry, and size + 1 differs from
    // whatever size the host reports.
    resized->display_name = listing.entries[1]->display_name;
    resized->entry.name = listing.entries[1]->entry.name;
    resized->entry.size = listing.entries[1]->entry.size + 1;
    auto gone = std::make_shared<rudiv::enrichment::ListingItem>();
    gone->display_name = "GONE.rpgle";
    const std::vector<std::shared_ptr<const rudiv::enrichment::ListingItem>> previous = {listing.entries[0], resized,
                                                                                         gone};
    auto changed = dispatch(*p, QsysDirectoryRequest{"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE", previous});
    ASSERT_TRUE(changed) << changed.error()->display();
    const auto& changes = std::get<QsysListingAnswer>(*changed);
    // Of the three previous entries, the first is equal and left out, the second comes back with
    // the host's current details, and the third appears only in removed_names, under its display
    // name.
    ASSERT_EQ(changes.entries.size(), 1u);
    EXPECT_EQ(changes.entries.front()->display_name, listing.entries[1]->display_name);
    EXPECT_EQ(changes.removed_names, std::vector<std::string>{"GONE.rpgle"});
}

}  // namespace
}  // namespace drive_test
