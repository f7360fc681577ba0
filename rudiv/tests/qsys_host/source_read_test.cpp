// A source read through host-sim's file server behind the source-read handle:
// read to the end, or cancelled before its producer starts.

#include "rudiv/tests/qsys_host/support.hpp"

#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/source_read/source_read.hpp"

namespace qsys_host_test {
namespace {

using namespace rudiv;
using namespace rudiv::source_read;
using qsys_test::Host;
using qsys_test::run;

struct Target {
    zezuz::SignedOnContext context;
    std::uint16_t file_port;
};
using Read = SourceRead<Target, std::string, std::uint64_t, std::string, std::uint16_t>;

// Connects to the file server, then reads the member named by the request.
Read::Producer member_reader(std::shared_ptr<int> connections) {
    // The parameters are taken by value, so the coroutine owns them across its suspensions. The
    // counter is shared with the test, which reads it after the coroutine has finished.
    return [connections](Target target, std::shared_ptr<const std::string> path,
                         base::async::WatchReceiver<bool> cancel, Read::StateCell state, std::uint64_t record_length,
                         std::uint16_t) -> base::async::Awaitable<Read::Result> {
        // A cancel seen here returns before the state is touched, so it stays at Waiting and no
        // connection is opened.
        if (cancel.borrow()) co_return Read::Result{std::unexpected(read_cancelled_error()), std::nullopt, false};
        state->store(static_cast<std::uint8_t>(AcquisitionState::Acquiring));
        auto session = co_await ifs::connect(target.context, target.file_port);
        if (!session) co_return Read::Result{std::unexpected(session.error()), std::nullopt, false};
        // Only a successful connect is counted. A failed one has already returned, with the state
        // left at Acquiring.
        ++*connections;
        state->store(static_cast<std::uint8_t>(AcquisitionState::Acquired));
        // The cancel may have come while the connect was suspended, so it is looked at again
        // before the member is read.
        if (cancel.borrow()) co_return Read::Result{std::unexpected(read_cancelled_error()), std::nullopt, false};
        auto document = co_await ifs::read::read_source_document(record_length, *session, *path, 1 << 20);
        if (!document)
            co_return Read::Result{std::unexpected(zezuz::error::from_boxed_error(document.error())), std::nullopt,
                                   false};
        co_return Read::Result{std::string(document->bytes.begin(), document->bytes.end()), document->ccsid, true};
    };
}

TEST(QsysSourceRead, ReadsAMemberOrIsCancelledBeforeItStarts) {
    auto host = Host::start();
    ASSERT_TRUE(host);
    if (!host->sim->port("file")) GTEST_SKIP() << "host-sim has no file server";
    const Target target{host->context, host->sim->port("file")};
    // Both reads below share this counter, so it has to stay at 1 after the second one.
    auto connections = std::make_shared<int>(0);
    const std::string path = "/QSYS.LIB/DEVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR";

    Read read(target, path, 112, 0, member_reader(connections));
    auto outcome = run(read.outcome());
    auto* completed = std::get_if<Read::Outcome::Completed>(&outcome.value);
    // On failure the message tells a failed read, with its error text, from an outcome that was
    // not available at all.
    ASSERT_TRUE(completed) << (std::holds_alternative<Read::Outcome::Failed>(outcome.value)
                                   ? std::get<Read::Outcome::Failed>(outcome.value).error.display()
                                   : std::string("unavailable"));
    // The text searched for is the second line of member HELLO in sample_libraries.
    EXPECT_NE(completed->value.find("dsply 'hello';"), std::string::npos) << completed->value;
    EXPECT_EQ(read.acquisition_state(), AcquisitionState::Acquired);
    EXPECT_EQ(*connections, 1);

    Read cancelled(target, path, 112, 0, member_reader(connections));
    // The cancel comes before the outcome is awaited. The Waiting state checked below shows that
    // the producer never got as far as storing Acquiring.
    cancelled.cancel();
    auto failed = run(cancelled.outcome());
    ASSERT_TRUE(std::holds_alternative<Read::Outcome::Failed>(failed.value));
    EXPECT_EQ(std::get<Read::Outcome::Failed>(failed.value).error.display(), "source read was cancelled");
    EXPECT_EQ(cancelled.acquisition_state(), AcquisitionState::Waiting);
    EXPECT_EQ(*connections, 1) << "no file connection was made for the cancelled read";
    // An outcome can be taken once. The failure was handed out above, so asking again gives
    // Unavailable rather than the same error.
    auto again = run(cancelled.outcome());
    EXPECT_TRUE(std::holds_alternative<Read::Outcome::Unavailable>(again.value));
}

}  // namespace
}  // namespace qsys_host_test
