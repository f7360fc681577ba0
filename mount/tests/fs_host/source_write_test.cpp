// The drive's write-back of buffered content against host-sim: the stale check
// before anything is written, and the version taken after the write; two
// write-backs of one member at once.

#include "mount/src/filesystem/source/write/member_content.hpp"

#include "mount/tests/fs_host/support.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/filesystem/session_pair_read.hpp"

#include "base/log/log.hpp"

#include <mutex>
#include <thread>

namespace drive_test {
namespace {

using namespace voduzo::filesystem;
using source::write::SourceWriteContext;
using source::write::write_member_content;

// Drives write_member_content against a live host-sim session pair and checks its answer as well
// as its side effects. SetUp opens the pair, context() joins it with callbacks that note dropped
// paths and reported version steps, and version_of and text_of_path ask the host what it really
// holds. A typical test looks up a version, turns it into the stamp the write is based on, runs
// the write, and compares the outcome with the host, the notes or the request counters. The last
// test starts its writes on background threads, so the callbacks take a lock before they note
// anything.
class SourceWriteTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        auto p = pair();
        metadata_ = std::make_unique<sessions::MetadataPair>(std::move(p->command), std::move(p->files));
    }
    // The callbacks capture this, so a context must not outlive the fixture. Both return nullopt,
    // so neither adds an error status of its own to a write's outcome.
    SourceWriteContext context(bool read_only = false) {
        return {.read_only = read_only,
                .metadata = *metadata_,
                .size_limit = kNoLimit,
                .loss = loss_,
                .invalidate_path = [this](std::string_view path) -> std::optional<errors::NtStatus> {
                    std::lock_guard lock(mutex_);
                    invalidated_.emplace_back(path);
                    return std::nullopt;
                },
                .record_own_write = [this](std::string_view, const ContentStamp& before,
                                           const ContentStamp& after) -> std::optional<errors::NtStatus> {
                    std::lock_guard lock(mutex_);
                    own_writes_.push_back({before, after});
                    return std::nullopt;
                }};
    }
    // A failed lookup yields a default-constructed version instead of an error, so a test that
    // depends on a real one asserts exists first.
    rudiv::filesystem::RemoteVersion version_of(const std::string& path) {
        std::vector<std::string> paths{path};
        auto versions = run(rudiv::filesystem::remote_versions({metadata_->command.session, metadata_->files.session},
                                                               std::move(paths)));
        return versions ? versions->front() : rudiv::filesystem::RemoteVersion{};
    }
    static ContentStamp stamp_of(const rudiv::filesystem::RemoteVersion& v) {
        ContentStamp stamp{std::nullopt, v.modified_unix_seconds, v.modified_nanoseconds};
        // The token is optional on both sides. Without one the stamp carries only the modification
        // time, and no empty token is made up.
        if (v.change_token) stamp.change_token.emplace(v.change_token->begin(), v.change_token->end());
        return stamp;
    }

    // A read failure becomes text as well, so a comparison with the expected content fails and
    // shows the error in its message.
    std::string text_of_path(const std::string& path) {
        auto read = run(rudiv::filesystem::read_via_session_pair(sessions::borrow(*metadata_), path, kNoLimit));
        return read ? text_of(read->content) : "(unread: " + read.error().display() + ")";
    }

    std::unique_ptr<sessions::MetadataPair> metadata_;
    errors::ConnectionLossReport loss_;
    std::mutex mutex_;  // the write-backs' calls may come from two threads at once
    std::vector<std::string> invalidated_;
    struct OwnWrite {
        ContentStamp before;
        ContentStamp after;
    };
    // Steps in the order they were reported. The two-writer test relies on that order to follow
    // the chain of versions.
    std::vector<OwnWrite> own_writes_;
};

TEST_F(SourceWriteTest, ReadOnlyVolumeRefusesWithoutHostTraffic) {
    auto ctx = context(true);
    const auto before = counts();
    auto written = run(write_member_content(ctx, "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle", bytes_of("x"), std::nullopt));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), errors::STATUS_MEDIA_WRITE_PROTECTED);
    // An unchanged command-server total shows that the refusal came before any command request was
    // sent.
    EXPECT_EQ(counts().server_total("command"), before.server_total("command"));
}

TEST_F(SourceWriteTest, StaleOrMissingBaseIsRefusedAndNothingIsWritten) {
    auto ctx = context();
    const std::string member = "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle";
    auto stamp = stamp_of(version_of(member));
    struct Case {
        std::string path;
        std::optional<ContentStamp> stamp;
    };
    // Each altered stamp differs from the host's in one part only: here the token, with the time
    // left as found.
    auto other_token = stamp;
    other_token.change_token = std::vector<std::uint8_t>{'1', '0', '0', '0', '1', '0', '1'};
    auto other_time = stamp;
    // Here the token still matches and the time is off by 1000 ns, so a matching token alone must
    // not let the write through.
    other_time.modified_nanoseconds += 1000;
    // The third case passes no stamp at all: a member that does not exist is refused with the same
    // status as a stale base.
    const Case cases[] = {
        {member, other_token},
        {member, other_time},
        {"/QSYS/DRVLIB/QRPGLESRC/GONE.rpgle", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        base::log::Capture capture;
        const auto before = counts();
        auto written = run(write_member_content(ctx, c.path, bytes_of("**FREE\n"), c.stamp));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), errors::STATUS_SHARING_VIOLATION);
        EXPECT_NE(capture.text().find("rejecting stale buffered source-member write"), std::string::npos);
        const auto after = counts();
        // Only run-command and write-file are compared, not the server totals, because the check
        // itself has to ask the host for the current version.
        EXPECT_EQ(after.request("command", "run-command"), before.request("command", "run-command"));
        EXPECT_EQ(after.request("file", "write-file"), before.request("file", "write-file"));
    }
    // Checked after all the cases: a refused write must leave the cached path alone.
    EXPECT_TRUE(invalidated_.empty());
}

TEST_F(SourceWriteTest, WriteAnswersTheVersionAfterTheWriteAndDropsTheCachedPath) {
    auto ctx = context();
    write_disk("docs/buffered.txt", "before");
    // The stamp has to be taken after write_disk, or the write would be based on an older state of
    // the file.
    const auto stamp = stamp_of(version_of("/docs/buffered.txt"));
    base::log::Capture capture;
    auto written = run(write_member_content(ctx, "/docs/buffered.txt", bytes_of("after!!"), stamp));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->version.exists);
    // "before" has 6 bytes and "after!!" has 7, so a version taken ahead of the write would show
    // up here as 6.
    EXPECT_EQ(written->version.size, 7u);
    EXPECT_FALSE(written->read_back);
    EXPECT_EQ(invalidated_, std::vector<std::string>{"/docs/buffered.txt"});
    EXPECT_NE(capture.text().find("content_normalized=false"), std::string::npos);
}

TEST_F(SourceWriteTest, MemberTextTheHostNormalisesIsReadBackWithTheVersionAfterTheWrite) {
    auto ctx = context();
    const std::string path = "/QSYS/DRVLIB/QRPGLESRC/ORDERS.rpgle";
    const auto before = version_of(path);
    ASSERT_TRUE(before.exists);
    // The text is sent with CRLF line ends, and the host gives it back with LF only. That
    // difference is what makes the write answer with read_back.
    auto written = run(write_member_content(ctx, path, bytes_of("C   dsply 'orders'\r\nend\r\n"), stamp_of(before),
                                            std::string("**FREE\n")));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->read_back, std::optional<std::string>("C   dsply 'orders'\nend\n"));
    EXPECT_TRUE(written->version.exists);
    // A fresh lookup must equal the returned version in full. A version taken before the host
    // finished changing the member would differ.
    EXPECT_EQ(written->version, version_of(path));
}

// Two write-backs of one member that start together (two handles saving, or
// a handle's write beside its flush): they are checked and written one after
// the other, never both checked first. Based on the version both found, the
// second is refused as stale and the first one's text stays; without a base
// both are written, and each records the step from the version it wrote over.
TEST_F(SourceWriteTest, TwoWriteBacksAtOnceAreCheckedAndWrittenOneAfterTheOther) {
    const std::string member = "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle";
    for (const bool based : {false, true}) {
        SCOPED_TRACE(based ? "both based on the version they found" : "without a base");
        // Texts the member has not held (a write of the text it holds leaves its version).
        const std::string round = based ? "based" : "unbased";
        // bytes_of only borrows these texts, so they are declared outside the block in which both
        // tasks run to their end.
        const std::string texts[] = {"**FREE\ndsply 'one " + round + "';\n", "**FREE\ndsply 'two " + round + "';\n"};
        // The notes pile up over both rounds, and the size checks below count one round only.
        own_writes_.clear();
        const auto found = version_of(member);
        ASSERT_TRUE(found.exists);
        const std::optional<ContentStamp> stamp = based ? std::optional(stamp_of(found)) : std::nullopt;
        auto ctx = context();
        std::vector<std::expected<source::write::SourceMemberWrite, errors::NtStatus>> outcome;
        {
            BackgroundIo io;
            // The pair is held until both write-backs wait for it.
            auto hold = io.start(sessions::lock_pair(*metadata_)).get();
            auto first = io.start(write_member_content(ctx, member, bytes_of(texts[0]), stamp));
            auto second = io.start(write_member_content(ctx, member, bytes_of(texts[1]), stamp));
            // The is_ready checks keep the loop from spinning forever if a write-back ends without
            // ever waiting for the lock.
            while (metadata_->command.lock.waiting() < 2 && !is_ready(first) && !is_ready(second))
                std::this_thread::yield();
            // The release must come before the get calls: both tasks are queued behind this hold,
            // and waiting for them first would never end.
            hold.release();
            // Outcomes are stored by start order, which need not be the order in which the two got
            // the lock. The checks below therefore don't assume that the first one wins.
            outcome.push_back(first.get());
            outcome.push_back(second.get());
        }
        // The block above has joined the background threads, so the notes can be read from here on
        // without the mutex.
        const int saved = outcome[0].has_value() + outcome[1].has_value();
        if (based) {
            ASSERT_EQ(saved, 1) << "the second write-back of one version must be refused";
            // With exactly one success, 1 - winner is the index of the refused write: if
            // outcome[1] holds a value, winner is 1 and the loser is 0.
            const int winner = outcome[0] ? 0 : 1;
            EXPECT_EQ(outcome[1 - winner].error(), errors::STATUS_SHARING_VIOLATION);
            EXPECT_EQ(text_of_path(member), texts[winner]);
            // One entry for two attempts: the refused write-back must not report a step.
            ASSERT_EQ(own_writes_.size(), 1u);
            EXPECT_EQ(own_writes_[0].before, *stamp);
            EXPECT_EQ(own_writes_[0].after, stamp_of(outcome[winner]->version));
        } else {
            ASSERT_EQ(saved, 2);
            ASSERT_EQ(own_writes_.size(), 2u);
            EXPECT_EQ(own_writes_[0].before, stamp_of(found));
            // The steps have to link up as found to A, then A to B. Had both been checked before
            // either wrote, both would start from found.
            EXPECT_EQ(own_writes_[1].before, own_writes_[0].after) << "a step of the chain was skipped";
            // The chain must end at what the host holds now, so no change remains that was not
            // reported.
            EXPECT_EQ(own_writes_[1].after, stamp_of(version_of(member)));
        }
    }
}

}  // namespace
}  // namespace drive_test
