/*
 * Checks what context creation accepts, refuses and cleans up, and how the volume label and SQL
 * port settings behave afterwards. The fixture has already built one working context before each
 * test body runs, so creation tests build a second one beside it and compare counts taken
 * beforehand. The label and port tests change the fixture's own context step by step.
 */
#include "mount/tests/fs_context/context_support.hpp"

#include "mount/src/filesystem/operations/volume.hpp"

#include <gtest/gtest.h>

namespace drive_test {
namespace {

class ContextCreation : public ContextFixture {};

TEST_F(ContextCreation, ConfigurationChecksComeBeforeAnyConnection) {
    const struct {
        const char* name;
        // Only zero matters here: it replaces the simulator's sign-on port. The 1 in the other
        // rows leaves the real port in place.
        std::uint16_t signon_port;
        std::uint8_t directory_sessions;
        std::uint8_t qsys_workers;
        std::string error;
    } cases[] = {
        {"port 0", 0, 1, 1, "service ports must be between 1 and 65535"},
        {"port 0 and bad counts", 0, 0, 5, "service ports must be between 1 and 65535"},
        {"no directory session", 1, 0, 1, "directory session count must be between 1 and 4"},
        {"five directory sessions", 1, 5, 1, "directory session count must be between 1 and 4"},
        {"no QSYS worker", 1, 1, 0, "QSYS directory workers must be between 1 and 4"},
        {"five QSYS workers", 1, 1, 5, "QSYS directory workers must be between 1 and 4"},
    };
    // Taken after the fixture has connected, so the final comparison sees only what the refused
    // configurations add.
    const auto before = counts().server_total("signon");
    for (const auto& c : cases) {
        auto ports = rudiv::testing::ports_of(*sim_);
        if (c.signon_port == 0) ports.signon_port = 0;
        // Called directly because make_context always passes the simulator's own ports.
        auto created = filesystem::create_context({.host = "127.0.0.1",
                                                   .user = "testuser",
                                                   .password = base::SecureString(std::string_view("Secret1")),
                                                   .layout = test_layout(),
                                                   .configuration = {.directory_session_count = c.directory_sessions,
                                                                     .qsys_directory_workers = c.qsys_workers},
                                                   .ports = ports,
                                                   .clock = &clock_});
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error()->display(), c.error) << c.name;
    }
    EXPECT_EQ(counts().server_total("signon"), before);
}

TEST_F(ContextCreation, StorageFiguresSizeTheVolume) {
    control(R"({"storage":{"capacityMb":2000,"usage":250000}})");
    auto created = make_context({});
    // Sent before the assertion, which would leave the test on failure and skip it.
    control(R"({"storage":{}})");
    ASSERT_TRUE(created) << created.error()->display();
    filesystem::operations::DriveVolume drive(*created);
    auto info = drive.get_volume_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->total_size, 2'000'000'000u);
    // A usage of 250000 means a quarter is taken: 2,000,000,000 less 500,000,000 leaves
    // 1,500,000,000 bytes.
    EXPECT_EQ(info->free_size, 1'500'000'000u);
    EXPECT_EQ(info->volume_label, "127.0.0.1");
}

TEST_F(ContextCreation, FailedStorageMeasurementEndsThePlansJobs) {
    auto jobs_before = sim_->jobs();
    ASSERT_TRUE(jobs_before);
    // The fault fires once, during the second context's creation; the fixture's context was
    // measured earlier and stays open, so its jobs belong to the baseline.
    ASSERT_TRUE(sim_->set_fault({.name = "api-exception", .server = "command", .request = "QWCRSSTS", .once = true}));
    auto created = make_context({});
    ASSERT_FALSE(created);
    EXPECT_NE(created.error()->display().find("retrieve system storage failed"), std::string::npos)
        << created.error()->display();
    // No job of the plan is left; jobs of an earlier check that were still
    // ending when the count was taken may have gone too.
    ASSERT_TRUE(eventually([&] {
        // A failed job query counts as not yet done and is polled again.
        auto jobs = sim_->jobs();
        return jobs && jobs->size() <= jobs_before->size();
    }));
}

TEST_F(ContextCreation, VolumeLabelIsFittedOrKept) {
    const struct {
        std::string requested;
        std::string label;
    } cases[] = {
        {"   ", "127.0.0.1"},
        {"Sources", "Sources"},
        {std::string(40, 'x'), std::string(31, 'x') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(filesystem::set_volume_label(*context_, c.requested)) << c.requested;
        EXPECT_EQ(context_->volume_label(), c.label) << c.requested;
    }
    // The explicit length keeps the embedded null, where a plain literal would end after the first
    // space. The blanks around it do not turn this into the host name fallback.
    auto refused = filesystem::set_volume_label(*context_, std::string_view(" \0 ", 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()->display(), "volume label must not contain null bytes");
}

TEST_F(ContextCreation, SqlPortIsCheckedAndKeptInTheServiceSettings) {
    const auto before = context_->service_settings();
    EXPECT_EQ(before.host, "127.0.0.1");
    EXPECT_FALSE(before.tls);
    EXPECT_FALSE(before.sql_port);  // the pipe services take the transport's default
    const struct {
        std::uint16_t port;
        std::optional<std::uint16_t> kept;
        const char* error;
    } cases[] = {
        {50000, 50000, nullptr},
        {0, 50000, "invalid SQL database port"},  // refused; the earlier port stays
        {1, 1, nullptr},
    };
    // Row order matters, as all rows act on one context: the refused 0 must still show the 50000
    // stored by the row before it.
    for (const auto& c : cases) {
        auto recorded = filesystem::set_sql_port(*context_, c.port);
        if (c.error) {
            ASSERT_FALSE(recorded) << c.port;
            EXPECT_EQ(recorded.error()->display(), c.error);
        } else {
            EXPECT_TRUE(recorded) << c.port;
        }
        const auto settings = context_->service_settings();
        EXPECT_EQ(settings.sql_port, c.kept) << c.port;
        // Recording a port must leave the rest of the connection settings, here the host, as they
        // were.
        EXPECT_EQ(settings.host, before.host);
    }
}

}  // namespace
}  // namespace drive_test
