// A member's whole text for the open files of the drive, against host-sim:
// concurrent first readers share one host read, through the dedicated source
// session or the main pair; a new version is read again; without the
// buffered cache every open reads.

#include "mount/src/filesystem/source/read/member_content.hpp"

#include "mount/tests/fs_host/support.hpp"

#include "base/async/runtime.hpp"

#include <thread>

namespace drive_test {
namespace {

using namespace voduzo::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHello = "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle";
constexpr const char* kHelloText = "**FREE\ndsply 'hello';\n";

// Versions made here differ only in the change token; the modification time is the same for all. A
// test that sees a second read for another token therefore shows that the token alone tells
// versions apart.
EntryMetadata member_version(std::uint8_t token) {
    EntryMetadata m;
    m.buffered = true;
    m.change_token = std::vector<std::uint8_t>{token};
    m.modified_seconds = 1'700'000'000;
    return m;
}

// Measures what reading a member costs by comparing host request counts before and after. A test
// picks a configuration with context(), which builds fresh caches and, if asked, a dedicated
// source session, and then reads from the test thread or from several threads through
// open_together. The sessions are opened on runtime_ because the reads block on that same runtime.
class MemberContentTest : public HostFixture {
protected:
    // Sessions opened on the runtime the reads block on.
    struct Opened {
        rudiv::qsys::CommandSession command;
        rudiv::ifs::FileServiceSession files;
    };
    // Throws instead of using ASSERT, which needs a function returning void; an exception also
    // stops SetUp or the test at once. Both sessions come from a single sign-on.
    Opened open_on_runtime() {
        auto context = rudiv::testing::sign_on(*sim_);
        if (!context) throw std::runtime_error(context.error().display());
        auto command =
            runtime_.block_on(rudiv::qsys::session::connect_command_session(*context, sim_->port("command")));
        if (!command) throw std::runtime_error(command.error().display());
        auto files = runtime_.block_on(rudiv::ifs::connect(*context, sim_->port("file")));
        if (!files) throw std::runtime_error(files.error().display());
        return {std::move(*command), std::move(*files)};
    }

    void SetUp() override {
        HostFixture::SetUp();
        auto main = open_on_runtime();
        metadata_ = std::make_unique<sessions::MetadataPair>(std::move(main.command), std::move(main.files));
    }
    // The context goes first because it was built from the sessions. The sessions follow while
    // runtime_ still exists and before the base fixture is torn down.
    void TearDown() override {
        context_.reset();
        source_session_.reset();
        metadata_.reset();
        HostFixture::TearDown();
    }

    // Replaces the previous configuration, so a reference from an earlier call is no longer valid.
    // Without a source session the pointer stays null and reads go through the main pair. The
    // cache is new each time, so text kept under one configuration cannot answer for the next.
    source::read::SourceReadContext& context(bool with_source_session, bool buffered_cache) {
        source_session_.reset();
        if (with_source_session) {
            auto pair = open_on_runtime();
            content_session::SessionEnvironment environment;
            environment.clock = &clock_;
            source_session_ = content_session::ContentSession::with_session_pair(std::move(pair.command),
                                                                                 std::move(pair.files), environment);
        }
        caches_ = std::make_shared<cache::ContentCache>(clock_, 60s, buffered_cache);
        context_ = std::make_unique<source::read::SourceReadContext>(source::read::SourceReadContext{
            source_session_, *metadata_, kNoLimit, loss_, clock_, caches_, gate_, runtime_});
        return *context_;
    }

    // Adds up both servers, so the measure holds whichever session a read uses and however it
    // divides its requests between them.
    static std::int64_t host_requests() {
        const auto now = counts();
        return now.server_total("file") + now.server_total("command");
    }

    // Every reader opens the member at the same time; each answer's text.
    static std::vector<std::string> open_together(source::read::SourceReadContext& context, int readers,
                                                  const EntryMetadata& version) {
        // Sized before any thread starts: each reader writes only its own slot, so the vector
        // never reallocates and needs no lock.
        std::vector<std::string> texts(static_cast<std::size_t>(readers));
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) {
            // The index is captured by value because the loop goes on changing it while threads
            // run. The reference captures stay valid because all threads are joined before this
            // function returns.
            threads.emplace_back([&, i] {
                auto text = source::read::buffered_remote_content(context, kHello, version);
                // A failure becomes text as well, so it shows up as a readable mismatch in the
                // caller's comparison.
                texts[static_cast<std::size_t>(i)] =
                    text ? text_of(**text) : "status " + std::string(errors::status_name(text.error()));
            });
        }
        for (auto& t : threads) t.join();
        return texts;
    }

    // Declared ahead of the sessions and the context, so it is destroyed after them.
    base::async::Runtime runtime_{{.worker_threads = 2}};
    base::async::ManualClock clock_;
    errors::ConnectionLossReport loss_;
    content_session::ConsistencyGate gate_{true, clock_};
    std::unique_ptr<sessions::MetadataPair> metadata_;
    std::shared_ptr<content_session::ContentSession> source_session_;
    std::shared_ptr<cache::ContentCache> caches_;
    std::unique_ptr<source::read::SourceReadContext> context_;
};

TEST_F(MemberContentTest, ConcurrentFirstReadersOfOneVersionShareOneHostRead) {
    for (bool with_source_session : {true, false}) {
        SCOPED_TRACE(with_source_session ? "dedicated source session" : "main pair");
        auto& reads = context(with_source_session, true);
        // What one read of the member costs on the host, once the session
        // knows the source file.
        ASSERT_TRUE(source::read::read_member_text(reads, kHello));
        // The uncounted read before this paid for whatever the session learns once; this second
        // one gives the repeatable cost.
        auto before = host_requests();
        auto alone = source::read::read_member_text(reads, kHello);
        ASSERT_TRUE(alone) << errors::status_name(alone.error());
        EXPECT_EQ(text_of(*alone), kHelloText);
        const auto one_read = host_requests() - before;
        // With a cost of zero, the comparisons below could not tell one shared read from none.
        ASSERT_GT(one_read, 0);

        before = host_requests();
        // Eight readers may cost only what one did. Separate reads would come to eight times
        // one_read.
        EXPECT_EQ(open_together(reads, 8, member_version(1)), std::vector<std::string>(8, kHelloText));
        EXPECT_EQ(host_requests() - before, one_read);

        // Opened again later: the kept text, no host request.
        before = host_requests();
        EXPECT_EQ(open_together(reads, 2, member_version(1)), std::vector<std::string>(2, kHelloText));
        EXPECT_EQ(host_requests() - before, 0);

        // Another version is never answered from the text of the old one.
        before = host_requests();
        // Both versions carry the same text, so only the request count shows that the member was
        // read again, and once for all four readers.
        EXPECT_EQ(open_together(reads, 4, member_version(2)), std::vector<std::string>(4, kHelloText));
        EXPECT_EQ(host_requests() - before, one_read);
    }
}

// The opens follow one another with the same version token, which a cache could answer the second
// time. A cost of exactly twice one_read shows that nothing was kept.
TEST_F(MemberContentTest, WithoutTheBufferedCacheEveryOpenReads) {
    auto& reads = context(false, false);
    ASSERT_TRUE(source::read::read_member_text(reads, kHello));
    auto before = host_requests();
    ASSERT_TRUE(source::read::read_member_text(reads, kHello));
    const auto one_read = host_requests() - before;
    before = host_requests();
    for (int i = 0; i < 2; ++i) {
        auto text = source::read::buffered_remote_content(reads, kHello, member_version(1));
        ASSERT_TRUE(text);
        EXPECT_EQ(text_of(**text), kHelloText);
    }
    EXPECT_EQ(host_requests() - before, 2 * one_read);
}

TEST_F(MemberContentTest, AFailedFillLetsTheNextReaderFillAgain) {
    auto& reads = context(false, true);
    auto missing = source::read::buffered_remote_content(reads, "/QSYS/DRVLIB/QRPGLESRC/NOPE.rpgle", member_version(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), errors::STATUS_OBJECT_NAME_NOT_FOUND);
    auto locked = caches_->source.lock();
    ASSERT_TRUE(locked);
    // An entry left behind by the failed fill would make later readers wait for a read that nobody
    // is doing.
    EXPECT_TRUE((*locked)->in_flight.empty());
    // A missing member is an answer from the host, so it must not be reported as a lost
    // connection.
    EXPECT_FALSE(loss_.connection_lost());
}

}  // namespace
}  // namespace drive_test
