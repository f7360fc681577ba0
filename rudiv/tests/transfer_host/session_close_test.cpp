// The sessions of a transfer's endpoints, started together and closed
// together, against host-sim as its own process: a failed start-up does not
// stop the other, a half-open pair's started endpoint is closed, and the
// closes of a pair report their first failure in a fixed order while every
// other session is still closed.

#include "endpoints.hpp"

#include "rudiv/src/transfer/copy.hpp"
#include "rudiv/src/transfer/export.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::outcome;
using rudiv::testing::run;

class SessionClose : public rudiv::testing::SimSuite<SessionClose> {
public:
    static boost::json::object host_config() { return {{"ifsRoot", "ifs"}}; }

protected:
    // The command server's job names (jobs of other tests may still be ending,
    // so sets are compared).
    static std::set<std::string> command_jobs() {
        std::set<std::string> names;
        auto jobs = sim_->jobs();
        if (!jobs) return names;
        for (const auto& job : *jobs)
            if (job.ends_with("QZRCSRVS")) names.insert(job);
        return names;
    }
    // Whether the job has ended; host-sim ends it once the connection closed.
    static bool ended(const std::string& job) {
        for (int i = 0; i < 500; ++i) {
            if (!command_jobs().contains(job)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(SessionClose, AFailedStartUpLeavesTheOtherAndTheStartedOneIsClosed) {
    auto context = rudiv::testing::sign_on(*sim_);
    ASSERT_TRUE(context) << context.error().display();
    // Port 1 on the loopback: nothing listens there, the destination cannot start.
    auto started = run(join_endpoint_sessions(
        rudiv::startup::start_services(*context, sim_->port("command"), sim_->port("file")),
        rudiv::startup::start_services(*context, 1, sim_->port("file"))));
    ASSERT_TRUE(started.first) << started.first.error().display();
    ASSERT_FALSE(started.second);
    const std::string job = started.first->command.channel.job_name();
    ASSERT_TRUE(command_jobs().contains(job));
    run(copy_step_a(std::move(*started.first)));
    EXPECT_TRUE(ended(job));
}

TEST_F(SessionClose, APairIsClosedWholeAndItsFirstFailureReported) {
    EndpointPair pair{rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock()),
                      rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock()), "pair-1"};
    const std::string source_job = pair.source.command->channel.job_name();
    const std::string destination_job = pair.destination.command->channel.job_name();
    EXPECT_EQ(outcome(run(close_copy_sessions(pair))), "<ok>");
    EXPECT_TRUE(ended(source_job));
    EXPECT_TRUE(ended(destination_job));
    EXPECT_FALSE(pair.source.command || pair.source.files || pair.destination.command || pair.destination.files);
    EXPECT_TRUE(pair.session_identity.empty());

    // The source's file session and the destination's job are already gone:
    // the source file's failure comes first, and the source job is still ended.
    EndpointPair broken{rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock()),
                        rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock()), "pair-2"};
    const std::string broken_source_job = broken.source.command->channel.job_name();
    broken.source.files.reset();
    broken.destination.command.reset();
    EXPECT_EQ(outcome(run(close_copy_sessions(broken))), "library-copy file transport is unusable");
    EXPECT_TRUE(ended(broken_source_job));
}

TEST_F(SessionClose, AnExportSessionIsClosedWithItsJobEndFirst) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    const std::string job = endpoint.command->channel.job_name();
    EXPECT_EQ(outcome(run(export_::close_export_session(endpoint))), "<ok>");
    EXPECT_TRUE(ended(job));
    EXPECT_FALSE(endpoint.command_transport_usable || endpoint.file_transport_usable);
    // Nothing left to close: the job end's failure is the one reported.
    EXPECT_EQ(outcome(run(export_::close_export_session(endpoint))), "library-copy command transport is unusable");
}

}  // namespace
