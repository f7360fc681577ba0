// The context's content sessions against host-sim: built from the
// configuration with their ids, sharing the context's request counter and
// connection-lost flag, reporting a killed connection once, and closed by the
// teardown.

#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/configuration.hpp"
#include "mount/src/filesystem/content_session/session.hpp"
#include "mount/src/filesystem/health.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace drive_test {
namespace {

namespace cs = filesystem::content_session;
using filesystem::StopReason;

class ContextSessions : public ContextFixture {
protected:
    // Every kind of dedicated session: content, two directory sessions,
    // source, and two QSYS workers (the layout reaches QSYS).
    void use_all_sessions() {
        context_.reset();
        auto created = make_context({.dedicated_content_session = true,
                                     .dedicated_source_session = true,
                                     .dedicated_directory_session = true,
                                     .directory_session_count = 2,
                                     .qsys_directory_workers = 3});
        ASSERT_TRUE(created) << created.error()->display();
        context_ = std::move(*created);
    }

    std::vector<std::shared_ptr<cs::ContentSession>> sessions() const {
        std::vector<std::shared_ptr<cs::ContentSession>> all = context_->directory_sessions();
        if (context_->content_session()) all.push_back(context_->content_session());
        if (context_->source_session()) all.push_back(context_->source_session());
        for (const auto& s : context_->qsys_workers()) all.push_back(s);
        return all;
    }
};

TEST_F(ContextSessions, WithoutDedicatedOptionsThereAreNone) { EXPECT_TRUE(sessions().empty()); }

TEST_F(ContextSessions, ConfiguredSessionsServeRequestsUnderTheirIdsAndTheContextsCounter) {
    use_all_sessions();
    ASSERT_TRUE(context_->content_session());
    ASSERT_TRUE(context_->source_session());
    ASSERT_EQ(context_->directory_sessions().size(), 2u);
    ASSERT_EQ(context_->qsys_workers().size(), 2u);
    EXPECT_EQ(context_->content_session()->session_id(), filesystem::kContentSessionId);
    EXPECT_EQ(context_->source_session()->session_id(), filesystem::kSourceSessionId);
    EXPECT_FALSE(context_->content_session()->has_command_session());
    EXPECT_TRUE(context_->source_session()->has_command_session());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(context_->directory_sessions()[i]->session_id(), filesystem::directory_session_id(i));
        EXPECT_EQ(context_->qsys_workers()[i]->session_id(), filesystem::qsys_worker_session_id(i));
        EXPECT_TRUE(context_->qsys_workers()[i]->has_command_session());
    }

    const auto first_id = context_->next_request_id();
    auto read = context_->runtime().block_on(
        cs::submit_request(context_->content_session(), cs::ContentRequest{cs::RangeRequest{"/docs/a.txt", 2, 5}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(text_of(*read), "23456");
    auto listing = context_->runtime().block_on(
        cs::run_request(context_->directory_sessions()[1], cs::ContentRequest{cs::DirectoryRequest{"/docs"}}));
    ASSERT_TRUE(listing);
    ASSERT_TRUE(std::holds_alternative<cs::DirectoryAnswer>(*listing));
    // One counter: the sessions' requests took the ids in between.
    EXPECT_EQ(context_->next_request_id(), first_id + 3);
}

TEST_F(ContextSessions, KilledConnectionsGiveOneLostReportAcrossContextAndSessions) {
    use_all_sessions();
    install_control();
    const auto all = sessions();
    filesystem::spawn_health_checks(*context_, std::chrono::seconds(5), std::chrono::seconds(10));
    // One loop per session and the main-pair check.
    ASSERT_TRUE(sleepers_reach(all.size() + 1));
    control(R"({"killConnections":true})");
    // Drive operations meet the dead main pair while every session's probe
    // meets its dead connection.
    std::vector<std::thread> operations;
    for (int i = 0; i < 3; ++i)
        operations.emplace_back(
            [&, i] { (void)filesystem::lookup_entry(*context_, "/docs/gone-" + std::to_string(i) + ".txt"); });
    clock_.advance(std::chrono::seconds(5));
    for (auto& operation : operations) operation.join();
    for (const auto& s : all)
        EXPECT_TRUE(eventually([&] { return !context_->runtime().block_on(s->has_connection()); }))
            << "session " << s->session_id();
    EXPECT_TRUE(context_->connection_lost());
    // After the teardown every reporter is done.
    context_.reset();
    EXPECT_EQ(stops(), std::vector<StopReason>{StopReason::ConnectionLost});
}

TEST_F(ContextSessions, TeardownEndsProbesInFlightAndClosesEverySessionWithoutAReport) {
    use_all_sessions();
    install_control();
    const auto all = sessions();
    filesystem::spawn_health_checks(*context_, std::chrono::seconds(5), std::chrono::seconds(10));
    ASSERT_TRUE(sleepers_reach(all.size() + 1));
    // Every session's probe ends up waiting on a host that does not answer.
    ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = "file", .request = "list-attributes"}));
    clock_.advance(std::chrono::seconds(5));
    for (const auto& s : all) ASSERT_TRUE(eventually([&] { return s->admitted() == 1; })) << s->session_id();

    context_.reset();
    EXPECT_TRUE(stops().empty());
    BackgroundIo io;
    for (const auto& s : all) {
        EXPECT_FALSE(io.start(s->has_connection()).get()) << s->session_id();
        EXPECT_TRUE(s->read_admission().is_closed()) << s->session_id();
    }
}

}  // namespace
}  // namespace drive_test
