// The metadata session against host-sim: opening it, binding its provider,
// lending it, taking it back and closing it, with the host's own record of
// which server jobs are alive as the proof that a close ended the job.

#include "zoredidaruv/tests/metadata/host.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"
#include "zoredidaruv/src/debugger/dap/native/target_descriptor.hpp"

#include "ZEZUZ/src/host_service/session.hpp"
#include "ZEZUZ/tests/support/manual_time.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace custody_host_test {
namespace {

using namespace zoredidaruv::debugger;
using namespace zoredidaruv::debugger::dap::native;
namespace prep = zoredidaruv::debugger::dap::native::preparation;
using metadata::MetadataSession;
using zezuz::testing::run;

// Counts its bindings; its providers answer nothing of the host.
class CountingFactory final : public metadata::MetadataProviderFactory {
public:
    // Both lookups end in an unsupported error while invalidate_after_command succeeds, so a test
    // can bind this provider and still get no description through it.
    class Provider final : public metadata::MetadataProvider {
    public:
        base::async::Awaitable<Result<metadata::ObjectDescription>> describe_object(MetadataSession&, std::string,
                                                                                    std::string, std::string) override {
            co_return std::unexpected(unsupported_error("not described here"));
        }
        base::async::Awaitable<Result<metadata::SourceFileMetadata>> describe_source_file(MetadataSession&, std::string,
                                                                                          std::string) override {
            co_return std::unexpected(unsupported_error("not described here"));
        }
        Result<void> invalidate_after_command(MetadataSession&) override { return {}; }
    };
    // The count rises before the provider is made and the call itself reports no error, so binds
    // tells how often a binding got as far as the factory. A refusal made earlier, for a bad name
    // or a provider already bound, leaves it unchanged.
    Result<std::unique_ptr<metadata::MetadataProvider>> bind(const MetadataSession&) override {
        ++binds;
        return std::make_unique<Provider>();
    }
    // Public so that the tests can read it through the shared pointer they keep after normalising.
    int binds = 0;
};

// Runs the connect coroutine to its end and returns its result unjudged: the first test asserts on
// it and prints the error, the others take value() at once.
Result<MetadataSession> open(const metadata_host::Host& host) {
    return run(metadata::connect_metadata_session(host.context, host.command_port));
}

// Asks host-sim for its job list anew on each call. A job missing from the list and a list that
// could not be had both read as false, so the first test also checks for true before it closes.
bool job_alive(metadata_host::Host& host, const std::string& job) {
    auto jobs = host.sim->jobs();
    return jobs && std::find(jobs->begin(), jobs->end(), job) != jobs->end();
}

// Joins both parts of an error, as in "Conflict: metadata provider is already bound", so that a
// single comparison holds the category as well as the wording.
std::string category_and_text(const zezuz::ZezuzError& e) {
    return std::string(zezuz::error::to_string(e.category())) + ": " + e.display();
}

// Once its custody is unverified, a descriptor neither closes nor lends its session again.
void expect_session_lost(TargetDescriptor& descriptor) {
    // This close comes after the call that lost the session, and its answer is Unknown whatever
    // category that earlier call reported.
    EXPECT_EQ(category_and_text(run(prep::close_metadata_session(descriptor, base::async::steady_clock())).error()),
              "Unknown: metadata session ownership remains unverified");
    // MOD1 is a name that lending accepts elsewhere, so this refusal comes from the state of the
    // custody and not from the name check.
    EXPECT_EQ(prep::lend_metadata_session(descriptor, "MOD1", zezuz::testing::test_io().get_executor(),
                                          base::async::steady_clock())
                  .error()
                  .display(),
              "metadata session is busy or unavailable");
}

TEST(MetadataCustodyHost, BindNormaliseAndCloseEndsTheJob) {
    auto host = metadata_host::open_host();
    // open_host has already recorded a gtest failure when it returns nothing, so leaving the test
    // here does not hide the problem.
    if (!host) return;
    auto session = open(*host);
    ASSERT_TRUE(session) << session.error().display();
    // Copied out now because the session is moved into the descriptor below and is gone after the
    // close, while the job name is still needed to ask the host about it.
    const std::string job = session->channel.job_name();
    EXPECT_TRUE(job_alive(*host, job)) << job;
    // Without a bound provider nothing is asked of the host.
    auto described = run(metadata::acquire_metadata_provider(*session, "MYLIB", "P", "PGM"));
    EXPECT_EQ(described.error().display(), "debugger metadata provider is unavailable");

    // The names go in as given, in lower case. Only the later normalising turns them into MYLIB
    // and PGM1, while the job name is taken from the session at once.
    auto descriptor = target_descriptor_default(std::move(*session), "mylib", "pgm1");
    EXPECT_EQ(descriptor.preparation_job, job);
    auto factory = std::make_shared<CountingFactory>();
    // A missing factory is refused without spoiling the descriptor: the same descriptor normalises
    // on the next line.
    EXPECT_EQ(normalize_target_names(descriptor, nullptr).error().display(), "debugger metadata provider is unavailable");
    ASSERT_TRUE(normalize_target_names(descriptor, factory));
    EXPECT_EQ(descriptor.library, "MYLIB");
    EXPECT_EQ(descriptor.program, "PGM1");
    // Normalising has already bound a provider, so a direct second binding is a conflict. It is
    // refused before the factory is called, which is why the count stays at 1.
    EXPECT_EQ(category_and_text(bind_metadata_provider(descriptor, *factory).error()),
              "Conflict: metadata provider is already bound");
    EXPECT_EQ(factory->binds, 1);
    // Binding leaves the session in the descriptor with the provider attached to it. The close
    // below has to work on a session in that state.
    ASSERT_TRUE(descriptor.session && descriptor.session->provider);

    // Success here is the client's word alone, so the host's job list is read afterwards to see
    // that the job is really gone.
    ASSERT_TRUE(run(prep::close_metadata_session(descriptor, base::async::steady_clock())));
    EXPECT_FALSE(job_alive(*host, job));
    // Closed for good: lending fails, a second close succeeds at once.
    EXPECT_EQ(prep::lend_metadata_session(descriptor, "MOD", zezuz::testing::test_io().get_executor(),
                                          base::async::steady_clock())
                  .error()
                  .display(),
              "metadata session is closed");
    EXPECT_TRUE(run(prep::close_metadata_session(descriptor, base::async::steady_clock())));
}

TEST(MetadataCustodyHost, NamesAreCheckedBeforeBinding) {
    auto host = metadata_host::open_host();
    if (!host) return;
    auto factory = std::make_shared<CountingFactory>();
    // The library name starts with a digit. Building the descriptor does not object to it; the
    // check is made when the names are normalised.
    auto descriptor = target_descriptor_default(open(*host).value(), "1LIB", "PGM1");
    EXPECT_EQ(normalize_target_names(descriptor, factory).error().display(),
              "invalid explicit debugger program/library name");
    // The descriptor can be corrected in place after a refusal. With the library now valid, the
    // next check to fail is the one on the job identity.
    descriptor.library = "MYLIB";
    // A bare job name, without the number and user that stand before it in a form such as
    // 123456/QUSER/QZRCSRVS.
    descriptor.preparation_job = "QZRCSRVS";
    EXPECT_EQ(normalize_target_names(descriptor, factory).error().display(),
              "unrecognized debugger-owned target job identity");
    // Both refusals came before the factory was asked, so no provider exists for a target whose
    // identity was not accepted.
    EXPECT_EQ(factory->binds, 0);
    // The close succeeds although preparation_job was overwritten and normalising failed twice, so
    // it does not depend on that text or on a bound provider.
    EXPECT_TRUE(run(prep::close_metadata_session(descriptor, base::async::steady_clock())));
}

TEST(MetadataCustodyHost, LendingAndTakingBack) {
    auto host = metadata_host::open_host();
    if (!host) return;
    auto descriptor = target_descriptor_default(open(*host).value(), "MYLIB", "MYCL");
    // Kept apart from the descriptor, so that the last check can ask for the job after the session
    // is closed.
    const std::string job = descriptor.preparation_job;
    auto executor = zezuz::testing::test_io().get_executor();
    // A module name that starts with a digit is refused while the session stays where it is,
    // otherwise the next loan could not succeed.
    EXPECT_EQ(prep::lend_metadata_session(descriptor, "9MOD", executor, base::async::steady_clock()).error().display(),
              "invalid explicit debugger program/library name");
    // Lower case is accepted for the module. The loan moves the session out of the descriptor,
    // which holds none until it is reclaimed.
    ASSERT_TRUE(prep::lend_metadata_session(descriptor, "mod1", executor, base::async::steady_clock()));
    EXPECT_FALSE(descriptor.session);
    // One loan at a time: with the session away, a second request is turned down at once and does
    // not wait for the first to end.
    EXPECT_EQ(prep::lend_metadata_session(descriptor, "MOD1", executor, base::async::steady_clock()).error().display(),
              "metadata session is busy or unavailable");
    // The task ends (whatever the host said of the module) and hands the session back.
    ASSERT_TRUE(run(prep::reclaim_metadata_session(descriptor)));
    ASSERT_TRUE(descriptor.session);
    // Reclaiming undoes both halves of the loan, the session being back and the task gone, and the
    // descriptor can then be closed like one that was never lent.
    EXPECT_FALSE(descriptor.owner_task);
    ASSERT_TRUE(run(prep::close_metadata_session(descriptor, base::async::steady_clock())));
    EXPECT_FALSE(job_alive(*host, job));
}

TEST(MetadataCustodyHost, ALostOwnerResultIsRememberedForGood) {
    auto host = metadata_host::open_host();
    if (!host) return;
    auto descriptor = target_descriptor_default(open(*host).value(), "MYLIB", "MYCL");
    ASSERT_TRUE(prep::lend_metadata_session(descriptor, "MOD1", zezuz::testing::test_io().get_executor(),
                                            base::async::steady_clock()));
    // The task's result is what carries the session home. Aborting the task loses that result, so
    // reclaiming has to report the loss as Unknown and cannot put a session back.
    descriptor.owner_task->abort();
    EXPECT_EQ(category_and_text(run(prep::reclaim_metadata_session(descriptor)).error()),
              "Unknown: metadata owner result was lost");
    // The host's job list is not consulted here: after a lost result the client can no longer say
    // what became of the job, and the descriptor has to keep saying so.
    expect_session_lost(descriptor);
}

TEST(MetadataCustodyHost, AFailedEndJobIsAConnectionFailure) {
    auto host = metadata_host::open_host();
    if (!host) return;
    auto descriptor = target_descriptor_default(open(*host).value(), "MYLIB", "PGM1");
    // A connection out of step with its exchanges refuses the end-job request.
    descriptor.session->channel.connection().mark_incomplete();
    // The first close names the connection as the cause. The closes after it answer Unknown, since
    // what is left to report is the uncertain ownership.
    EXPECT_EQ(category_and_text(run(prep::close_metadata_session(descriptor, base::async::steady_clock())).error()),
              "Connection: metadata session close remains unverified");
    expect_session_lost(descriptor);
}

// A CL program with five variables in one module, as host-sim's model holds it.
hostsim::testing::Options cl_model() {
    hostsim::testing::Options options;
    // The variables stand here without an ampersand and in no sorted order, CUST, QTY, OK_1, A, B.
    // The names read back carry the ampersand and come sorted, so the expected strings below
    // differ from this list.
    options.extra = boost::json::parse(R"({"libraries": [{"name": "DBGLIB"}], "programs": [
      {"library": "DBGLIB", "name": "MYCL", "model": "OPM", "attribute": "CLP",
       "modules": [{"name": "MYCL", "views": [{"kind": "SOURCE", "lines": ["PGM", "ENDPGM"]}],
         "procedures": [{"name": "MYCL", "variables": [
           {"name": "CUST", "type": "CHAR", "length": 10}, {"name": "QTY", "type": "PACKED", "digits": 5, "scale": 0},
           {"name": "OK_1", "type": "CHAR", "length": 1}, {"name": "A", "type": "CHAR", "length": 1},
           {"name": "B", "type": "CHAR", "length": 1}],
         "statements": [{"line": 2, "return": true}]}]}]}]})")
                        .as_object();
    return options;
}

// An error's text takes the place of the names, so that good and failed reads compare against one
// string. The names are joined in the order they arrive, so a change of order fails a test too.
std::string symbols_of(const Result<std::vector<std::string>>& names) {
    if (!names) return names.error().display();
    std::string out;
    for (const auto& n : *names) out += (out.empty() ? "" : " ") + n;
    return out;
}

TEST(ClSymbolsHost, PagesLimitsAndTheSessionHandedBack) {
    auto host = metadata_host::open_host(cl_model());
    if (!host) return;
    struct Case {
        std::string_view what;
        // The faults of a case are set together, as the repeated continuation needs: without a
        // small page size the five names fit one page and no continuation is followed.
        std::vector<hostsim::testing::Fault> faults;
        std::string_view outcome;
    };
    // Limits how many names host-sim puts on a page. With 2 the five variables take three pages, 2
    // + 2 + 1, which is allowed; with 1 they take five, which is over the page limit.
    const auto page_size = [](int names) {
        return hostsim::testing::Fault{.name = "dmpv-page-size", .server = "command", .request = "QZRUCLSP",
                                       .value = names};
    };
    const Case cases[] = {
        {"one page", {}, "&A &B &CUST &OK_1 &QTY"},
        {"two names a page", {page_size(2)}, "&A &B &CUST &OK_1 &QTY"},
        {"a fifth page", {page_size(1)}, "CL symbol page limit exceeded"},
        {"a continuation handed back",
         {page_size(2), {.name = "dmpv-repeat-handle", .server = "command", .request = "QZRUCLSP"}},
         "repeated CL symbol continuation"},
        {"another library", {{.name = "dmpv-library", .server = "command", .request = "QZRUCLSP"}},
         "DMPV library identity mismatch"},
        {"a name twice", {{.name = "dmpv-duplicate", .server = "command", .request = "QZRUCLSP"}},
         "invalid or duplicate CL symbol"},
    };
    for (const auto& c : cases) {
        // A fault stays set in host-sim until it is cleared, so without this a case would also run
        // under the faults of the one before it.
        ASSERT_TRUE(host->sim->clear_faults());
        for (const auto& fault : c.faults) ASSERT_TRUE(host->sim->set_fault(fault)) << c.what;
        // Each case opens its own session, because the previous one was closed at the end of its
        // turn.
        auto descriptor = target_descriptor_default(open(*host).value(), "DBGLIB", "MYCL");
        ASSERT_TRUE(prep::lend_metadata_session(descriptor, "MYCL", zezuz::testing::test_io().get_executor(),
                                                base::async::steady_clock()));
        // Joined by hand and not through reclaim_metadata_session, because the names are wanted
        // here. The joined result then has to go through settle_owner_result, which puts the
        // session back and yields the names or the error.
        auto joined = run(descriptor.owner_task->join());
        auto names = prep::settle_owner_result(descriptor, std::move(joined));
        EXPECT_EQ(symbols_of(names), c.outcome) << c.what;
        // Whatever the read gave, the session is back with the descriptor.
        ASSERT_TRUE(descriptor.session) << c.what;
        // A close that succeeds after a failed read shows that the failure was one of content and
        // left the connection in step.
        EXPECT_TRUE(run(prep::close_metadata_session(descriptor, base::async::steady_clock()))) << c.what;
    }
    // An identity that is no CL name is refused before anything is sent.
    auto session = open(*host).value();
    // The program name is in lower case, which the CL name rule does not allow. The request takes
    // the session by move, so the caller has none left after this call.
    auto refused = run(metadata::debugger_symbols::load_cl_symbols(
        {.session = std::move(session), .library = "DBGLIB", .program = "mycl", .module = "MYCL", .kind = 0},
        base::async::steady_clock()));
    EXPECT_EQ(symbols_of(refused.names), "invalid CL symbol identity");
}

// A peer that takes the end-job request and then stays silent or answers:
// the host's close is what confirms the job's end, nothing else.
TEST(MetadataEndJob, OnlyTheServersCloseConfirmsTheEnd) {
    namespace asio = boost::asio;
    // Silence and an answer must lead to the same outcome, since neither of them is a close.
    for (const bool answers : {false, true}) {
        asio::io_context peer_io;
        // Port 0 lets the system pick a free port, which is read back on the next line. The
        // acceptor listens before the thread starts, so the client can connect even if accept is
        // called later.
        asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::address_v4::loopback(), 0});
        const auto port = acceptor.local_endpoint().port();
        // Written by the peer thread and read by the test only after the join, so it needs no
        // lock.
        std::vector<std::uint8_t> received;
        std::promise<void> client_done;
        auto done = client_done.get_future();
        // The thread works on the locals of this turn by reference, so it has to be joined before
        // they go out of scope.
        std::thread peer([&] {
            auto socket = acceptor.accept();
            std::array<std::uint8_t, 20> request{};
            // Waits for all 20 bytes, so a request that arrives in pieces is still captured whole.
            asio::read(socket, asio::buffer(request));
            received.assign(request.begin(), request.end());
            // Ten bytes of arbitrary text, sent while the connection stays open: data from the
            // server must not be taken for the end of the job.
            if (answers) asio::write(socket, asio::buffer(std::string("unexpected")));
            // The connection stays open (the client's own shutdown aside)
            // until the client has given up.
            done.wait();
        });
        auto connection = run(zezuz::host_service::open_connection(
            "127.0.0.1", port, nullptr, zezuz::remote_command::channel::kService));
        ASSERT_TRUE(connection) << connection.error().display();
        // The channel is put together by hand on the open connection, so the end-job request is
        // the first thing the peer reads.
        MetadataSession session{.channel = zezuz::remote_command::RemoteCommandChannel(std::move(*connection),
                                                                                       "123456/QUSER/QZRCSRVS", 37, 12)};
        base::async::ManualClock clock;
        // The wait runs on the manual clock and is moved on by kEndJobWait, so the timeout is
        // reached without the test sleeping through it.
        auto ended = zezuz::testing::run_advancing(metadata::end_metadata_job(std::move(session), clock), clock,
                                                   [] { return true; }, metadata::kEndJobWait);
        // This has to come before the join: the peer waits for it, and joining first would block
        // both threads for good.
        client_done.set_value();
        peer.join();
        // Checked only after the join, so that a failed assertion does not leave the test while
        // the thread still runs.
        ASSERT_FALSE(ended) << answers;
        EXPECT_EQ(category_and_text(ended.error()), "Connection: metadata job end was not confirmed");
        // The 20-byte end-job request: length 20, server 0xE008, request 0x1004.
        const std::vector<std::uint8_t> expected = {0, 0, 0, 20, 0, 0, 0xE0, 0x08, 0, 0, 0, 0,
                                                    0, 0, 0, 0,  0, 0, 0x10, 0x04};
        EXPECT_EQ(received, expected);
    }
}

}  // namespace
}  // namespace custody_host_test
