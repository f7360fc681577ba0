// Ordinary range reads against host-sim: identical reads issued together share
// one host read; others do not.

#include "mount/src/filesystem/ifs/read/range_read.hpp"

#include "mount/tests/fs_host/support.hpp"

#include "base/async/core.hpp"
#include "base/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace drive_test {
namespace {

using namespace voduzo::filesystem;
using range_reads::RangeKey;
using range_reads::RangeResult;

// Drives read_range with many coroutines on one I/O context. Reads can join because they share
// table_, which holds the reads in flight, while the host's request counts and the returned bytes
// show who really asked. A test may replace the way to the host by setting callbacks on the
// context before it starts the reads.
class RangeReadsTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        auto p = pair();
        metadata_ = std::make_unique<sessions::MetadataPair>(std::move(p->command), std::move(p->files));
    }

    // Refers to the fixture's members, so contexts from separate calls still share one table. The
    // caller must keep the returned context alive until its reads are done.
    range_reads::RangeReadContext context() {
        return {.in_flight = table_, .metadata = *metadata_, .size_limit = kNoLimit, .loss = loss_};
    }

    // Parameters, not captures: the coroutine outlives the statement that starts it.
    static boost::asio::awaitable<void> read_into(range_reads::RangeReadContext& context, RangeKey key,
                                                  RangeResult& result) {
        // The key lives in this coroutine's frame, so its path stays valid across suspension. The
        // context and the result are references and must outlive the run.
        result = co_await range_reads::read_range(context, key.path, key.offset, key.length);
    }

    // Issues every read at once on the test I/O context and waits for all.
    static std::vector<RangeResult> read_together(range_reads::RangeReadContext& context,
                                                  const std::vector<RangeKey>& keys) {
        auto& io = rudiv::testing::test_io();
        // A context whose run() has ended for lack of work stays stopped, and a second run() would
        // return at once. The restart is what allows a test to call this twice.
        io.restart();
        // All slots exist before any coroutine starts, so the references handed out stay valid. A
        // read that never finished would still show STATUS_PENDING.
        std::vector<RangeResult> results(keys.size(), std::unexpected(errors::STATUS_PENDING));
        for (std::size_t i = 0; i < keys.size(); ++i)
            boost::asio::co_spawn(io, read_into(context, keys[i], results[i]), boost::asio::detached);
        // The spawned reads make progress only in here, so all of them are queued before the first
        // can finish. It returns when no work is left.
        io.run();
        return results;
    }

    range_reads::InFlightRangeReads table_;
    std::unique_ptr<sessions::MetadataPair> metadata_;
    errors::ConnectionLossReport loss_;
};

TEST_F(RangeReadsTest, IdenticalConcurrentReadsCostOneHostRead) {
    auto ctx = context();
    base::log::Capture capture;
    const auto before = counts();
    // Four bytes from offset 2 of a file that counts up from 0 give "2345".
    const std::vector<RangeKey> keys(5, RangeKey{"/docs/a.txt", 2, 4});
    auto results = read_together(ctx, keys);
    const auto after = counts();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(text_of(*r), "2345");
    }
    EXPECT_EQ(after.request("file", "read-file") - before.request("file", "read-file"), 1);
    // One of the five reads leads and the other four join it. They are counted by the wording of
    // the log line, so a change to that message must be made here too.
    std::size_t joined = 0;
    for (const auto& line : capture.lines())
        if (line.find("joined in-flight ordinary range read") != std::string::npos) ++joined;
    EXPECT_EQ(joined, 4u);
    EXPECT_EQ(table_.size(), 0u);
}

TEST_F(RangeReadsTest, ReadsThatDifferInLengthOrLetterCaseDoNotJoin) {
    auto ctx = context();
    const auto before = counts();
    // The second read differs from the first only in length and the third only in letter case, so
    // either part missing from the comparison of keys would make them join.
    auto results = read_together(ctx, {{"/docs/a.txt", 0, 3}, {"/docs/a.txt", 0, 4}, {"/DOCS/a.txt", 0, 3}});
    const auto after = counts();
    // The host's file system tells letter case apart: /DOCS does not exist, so
    // that read fails on its own instead of sharing the bytes of /docs.
    EXPECT_EQ(after.request("file", "open-file") - before.request("file", "open-file"), 2);
    EXPECT_FALSE(results[2]);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(text_of(*results[0]), "012");
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(text_of(*results[1]), "0123");
}

TEST_F(RangeReadsTest, MemberRangesComeFromTheMemberText) {
    auto ctx = context();
    // The member's text is 22 bytes long. Five bytes from offset 20 stop at the end and give two,
    // the semicolon and the newline; offset 22 is the end itself and succeeds with nothing. The
    // third path names the source file, not a member, and fails.
    auto results = read_together(ctx, {{"/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle", 20, 5},
                                       {"/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle", 22, 5},
                                       {"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE", 0, 5}});
    ASSERT_TRUE(results[0]) << results[0].error();
    EXPECT_EQ(text_of(*results[0]), ";\n");
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_TRUE(results[1]->empty());
    EXPECT_FALSE(results[2]);
}

// A failure is shared only with readers already waiting and is not remembered: once the file
// exists, the same key reads its text.
TEST_F(RangeReadsTest, JoinedReadersShareTheLeadersFailureAndTheNextReadAsksAgain) {
    auto ctx = context();
    auto results = read_together(ctx, std::vector<RangeKey>(3, RangeKey{"/docs/missing.txt", 0, 4}));
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), results[0].error());
    }
    EXPECT_EQ(results[0].error(), errors::STATUS_OBJECT_NAME_NOT_FOUND);
    write_disk("docs/missing.txt", "late");
    auto again = read_together(ctx, {{"/docs/missing.txt", 0, 4}});
    ASSERT_TRUE(again[0]) << again[0].error();
    EXPECT_EQ(text_of(*again[0]), "late");
}

TEST_F(RangeReadsTest, DedicatedContentSessionServesTheReadAndGateIsHeldThroughout) {
    auto ctx = context();
    int submitted = 0;
    int gates_open = 0;
    ctx.submit_range = [&](RangeKey key) -> boost::asio::awaitable<RangeResult> {
        ++submitted;
        // Without this pause the first read could finish before the others started, and there
        // would be nothing to join.
        co_await base::async::yield_now();  // the other readers arrive meanwhile
        // Joined readers hold a gate of their own while they wait, so three are open although only
        // one read was submitted.
        EXPECT_EQ(gates_open, 3);
        co_return range_reads::Bytes(key.path.begin(), key.path.end());
    };
    ctx.acquire_read_gate = [&]() -> boost::asio::awaitable<range_reads::ReadGuard> {
        ++gates_open;
        // The guard holds no object; its release callback counts the gate down again, which is how
        // the test sees that each reader let go.
        co_return range_reads::ReadGuard(nullptr, [&](void*) { --gates_open; });
    };
    const auto before = counts();
    auto results = read_together(ctx, std::vector<RangeKey>(3, RangeKey{"/x", 0, 1}));
    EXPECT_EQ(submitted, 1);
    EXPECT_EQ(gates_open, 0);
    // A failed read turns into empty bytes and so into a plain mismatch with "/x", the path that
    // the stand-alone callback returns as content.
    for (const auto& r : results) EXPECT_EQ(text_of(r.value_or(range_reads::Bytes{})), "/x");
    EXPECT_EQ(counts().server_total("file"), before.server_total("file"));
}

}  // namespace
}  // namespace drive_test
