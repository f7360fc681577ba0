// A connection cut in the middle of a multi-block transfer, at points drawn
// from a fixed seed: the export's download and read-back, the copy's reads on
// the source and writes on the destination. Whatever the point, the outcome
// is reported as it is: failed, its host outcome unknown with the staging
// kept among the recovery paths, no evidence of an archive, nothing restored
// at the destination.

#include "endpoints.hpp"

#include "rudiv/src/transfer/copy.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/members/verification.hpp"
#include "rudiv/src/transfer/request.hpp"
#include "rudiv/src/transfer/restore.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::outcome;
using rudiv::testing::run;

// A member long enough that its save takes many blocks of 1,024 bytes.
boost::json::object library_config() {
    boost::json::array lines;
    for (int i = 0; i < 400; ++i) lines.push_back(boost::json::value("dsply 'line " + std::to_string(i) + "';"));
    boost::json::object member{{"name", "LONG"}, {"type", "RPGLE"}, {"lines", lines}};
    boost::json::object file{{"name", "QRPGLESRC"}, {"recordLength", 92}, {"ccsid", 37},
                             {"members", boost::json::array{member}}};
    boost::json::object library{{"name", "SRCLIB"}, {"text", "sources"}, {"sourceFiles", boost::json::array{file}}};
    return {{"ifsRoot", "ifs"}, {"libraries", boost::json::array{library}}};
}

class ConnectionCut : public rudiv::testing::SimSuite<ConnectionCut> {
public:
    static boost::json::object host_config() { return library_config(); }
    static void SetUpTestSuite() {
        rudiv::testing::SimSuite<ConnectionCut>::SetUpTestSuite();
        auto other = hostsim::testing::HostSim::start(
            {.password_level = 2,
             .tls = hostsim::testing::TlsIdentity::None,
             .extra = boost::json::parse(R"({"ifsRoot": "ifs", "serialNumber": "HOSTSIM02",
               "libraries": [{"name": "DESTLIB", "text": "destination", "sourceFiles": [
                 {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
                   {"name": "KEEP", "type": "RPGLE", "lines": ["kept"]}]}]}]})")
                          .as_object()});
        if (other) second_ = std::move(*other);
    }
    static void TearDownTestSuite() {
        second_.reset();
        rudiv::testing::SimSuite<ConnectionCut>::TearDownTestSuite();
    }

protected:
    void TearDown() override {
        rudiv::testing::SimSuite<ConnectionCut>::TearDown();
        if (second_) (void)second_->clear_faults();
    }
    // Five distinct reply counts below `limit`, the same on every run.
    static std::vector<std::int64_t> cut_points(std::int64_t limit) {
        std::mt19937 draw(20261218);
        std::set<std::int64_t> points;
        while (points.size() < 5) points.insert(std::uniform_int_distribution<std::int64_t>(0, limit - 1)(draw));
        return {points.begin(), points.end()};
    }
    // One copy from the first host to the second under a new operation id.
    auto copy_between_hosts(const CopyRequest& request, OperationRecord& record) {
        auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
        auto id = new_operation_id();
        EXPECT_TRUE(id);
        record.operation_id = *id;
        return run(execute_native_copy(source, destination, request, new_cancel_flag(), record, nullptr));
    }
    // A CL command's name without its QSYS/ qualifier.
    static std::string verb(const std::string& command) {
        const auto name = command.substr(0, command.find(' '));
        return name.starts_with("QSYS/") ? name.substr(5) : name;
    }
    static inline std::unique_ptr<hostsim::testing::HostSim> second_;
};

class Collected final : public stream::ArchiveOutput {
public:
    base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        co_return bytes.size();
    }
    base::async::Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
    std::vector<std::uint8_t> data;
};

std::string recovery_text(const OperationRecord& record) {
    std::string all;
    for (const auto& p : record.recovery_paths) all += p + "\n";
    return all;
}

TEST_F(ConnectionCut, ADownloadCutAnywhereIsAFailureWhoseHostOutcomeIsUnknown) {
    auto request = member_export_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/LONG.MBR"}, 1 << 24);
    ASSERT_TRUE(request);
    const std::string id = "0badc0de0badc0de0badc0de0badc0de";
    // The whole export once, to know its size and how many reads it takes.
    std::uint64_t size = 0;
    std::int64_t reads = 0;
    {
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        endpoint.chunk_size = 1024;
        Collected output;
        const auto before = counts().request("file", "read-file");
        const auto whole = run(export_::export_selection(endpoint, id, {id, *request}, output, new_cancel_flag(), nullptr));
        ASSERT_TRUE(whole.result) << whole.result.error().display();
        size = whole.result->size;
        reads = static_cast<std::int64_t>(counts().request("file", "read-file") - before);
        ASSERT_GT(size, 8u * 1024u);  // many blocks
    }
    for (const auto n : cut_points(reads)) {
        SCOPED_TRACE("file connection cut after " + std::to_string(n) + " of " + std::to_string(reads) + " reads");
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        endpoint.chunk_size = 1024;
        fault("close", "file", "read-file", n);
        Collected output;
        const auto cut = run(export_::export_selection(endpoint, id, {id, *request}, output, new_cancel_flag(), nullptr));
        ASSERT_FALSE(cut.result);
        EXPECT_TRUE(cut.remote_outcome_unknown);
        EXPECT_TRUE(cut.record.remote_outcome_unknown);
        const std::string staging = "/tmp/zezuz-copy-" + id + "-source";
        EXPECT_NE(std::find(cut.record.recovery_paths.begin(), cut.record.recovery_paths.end(), staging),
                  cut.record.recovery_paths.end())
            << recovery_text(cut.record);
        EXPECT_FALSE(export_::archive_evidence(cut));  // no archive to package
        EXPECT_LE(output.data.size(), size);
        EXPECT_LE(cut.record.bytes_copied, size);
        (void)sim_->clear_faults();
    }
}

TEST_F(ConnectionCut, ACopyCutAnywhereRestoresNothingAndKeepsItsStagingForRecovery) {
    ASSERT_TRUE(second_);
    auto request = member_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/LONG.MBR"},
                                       "/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE", 1 << 24);
    ASSERT_TRUE(request);
    struct Side {
        std::string what;
        hostsim::testing::HostSim* host;
        std::string point;
    };
    const std::string reads_point = "read-file", writes_point = "write-file";
    for (const Side& side : {Side{"source reads", sim_.get(), reads_point}, Side{"destination writes", second_.get(),
                                                                             writes_point}}) {
        // The number of such replies one copy of the archive takes.
        const auto replies = [&] {
            auto counted = rudiv::testing::request_counts(*side.host);
            return static_cast<std::int64_t>(counted.request("file", side.point));
        };
        for (const auto n : cut_points(12)) {
            SCOPED_TRACE(side.what + ": connection cut after " + std::to_string(n) + " replies");
            auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
            auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
            source.chunk_size = 1024;
            OperationRecord record;
            auto id = new_operation_id();
            ASSERT_TRUE(id);
            record.operation_id = *id;
            const auto before = replies();
            ASSERT_TRUE(side.host->set_fault(
                {.name = "close", .server = "file", .request = side.point, .once = true, .value = n}));
            const auto copied =
                run(execute_native_copy(source, destination, *request, new_cancel_flag(), record, nullptr));
            (void)side.host->clear_faults();
            // Every cut point lies within the archive's blocks.
            ASSERT_FALSE(copied) << replies() - before << " replies";
            EXPECT_TRUE(record.remote_outcome_unknown) << outcome(copied);
            const std::string staging =
                "/tmp/zezuz-copy-" + *id + (side.host == sim_.get() ? "-source" : "-destination");
            EXPECT_NE(std::find(record.recovery_paths.begin(), record.recovery_paths.end(), staging),
                      record.recovery_paths.end())
                << recovery_text(record);
            EXPECT_NE(record.destination_state, DestinationState::Verified);
            for (const auto& c : record.commands) {
                EXPECT_FALSE(c.command.starts_with("QSYS/RSTOBJ") || c.command.starts_with("QSYS/ADDPFM"))
                    << c.command;
            }
            // The destination file holds what it held.
            auto reader = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
            const auto listed = run(members::list_destination_members(reader, "DESTLIB", "QRPGLESRC"));
            ASSERT_TRUE(listed) << listed.error().display();
            EXPECT_EQ(listed->size(), 1u);
            EXPECT_TRUE(listed->contains("KEEP"));
        }
    }
}

// A host that refuses one CL command of a copy (CPF9898, as an object in use
// makes it), on either side, at its first run: the copy is not reported done
// unless only a clean-up step was refused, the refusal is not a lost
// connection, both jobs end with their QTEMP, each staging directory is
// removed or named, and the destination holds the copied member only when
// the copy succeeded or names it.
TEST_F(ConnectionCut, ACommandEitherHostRefusesFailsTheCopyOrOnlyWarnsAndBothSidesAreCleanedUp) {
    ASSERT_TRUE(second_);
    auto request = member_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/LONG.MBR"},
                                       "/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE", 1 << 24);
    ASSERT_TRUE(request);
    const auto remove_copied = [&] {
        auto removed = second_->control(boost::json::object{
            {"memberDelete", boost::json::object{{"library", "DESTLIB"}, {"file", "QRPGLESRC"}, {"member", "LONG"}}}});
        ASSERT_TRUE(removed) << removed.error();
    };
    const auto copy = [&](OperationRecord& record) { return copy_between_hosts(*request, record); };
    // The commands each side runs, in order, from one whole copy.
    std::vector<std::pair<bool, std::string>> points;  // (on the destination, command)
    {
        OperationRecord record;
        const auto whole = copy(record);
        ASSERT_TRUE(whole) << whole.error().display();
        std::set<std::pair<bool, std::string>> seen;
        for (const auto& c : record.commands) {
            const bool destination = c.role == "destination";
            if (seen.insert({destination, verb(c.command)}).second) points.push_back({destination, verb(c.command)});
        }
        remove_copied();
    }
    ASSERT_FALSE(points.empty());
    for (const auto& [on_destination, command] : points) {
        SCOPED_TRACE(command + " refused by the " + (on_destination ? "destination" : "source"));
        auto& host = on_destination ? *second_ : *sim_;
        ASSERT_TRUE(host.set_fault({.name = "fail-command", .server = "command", .request = command, .once = true}));
        OperationRecord record;
        const auto copied = copy(record);
        (void)host.clear_faults();
        const auto recovery = recovery_text(record);
        if (copied) {
            EXPECT_EQ(record.destination_state, DestinationState::Verified);
            EXPECT_FALSE(record.cleanup_warnings.empty()) << "a refusal that changed nothing";
        } else {
            EXPECT_NE(record.destination_state, DestinationState::Verified);
            EXPECT_NE(copied.error().category(), zezuz::error::ErrorCategory::Connection) << copied.error().display();
            EXPECT_FALSE(record.remote_outcome_unknown) << copied.error().display();
        }
        for (auto* side : {sim_.get(), second_.get()}) {
            const std::string staging = "/tmp/zezuz-copy-" + record.operation_id +
                                        (side == sim_.get() ? "-source" : "-destination");
            boost::json::value left;
            for (int look = 0; look < 2000; ++look) {
                auto answer = side->control(boost::json::object{{"leftovers", true}});
                ASSERT_TRUE(answer) << answer.error();
                left = *answer;
                if (answer->at("qtemp").as_array().empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(left.at("qtemp").as_array().empty()) << boost::json::serialize(left);
            for (const auto& d : left.at("directories").as_array()) {
                if (d.as_string() == staging) {
                    EXPECT_NE(recovery.find(staging), std::string::npos) << recovery;
                }
            }
        }
        auto reader = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
        const auto listed = run(members::list_destination_members(reader, "DESTLIB", "QRPGLESRC"));
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_TRUE(listed->contains("KEEP"));
        for (const auto& [name, entry] : *listed) {
            if (name == "KEEP") continue;
            if (name == "LONG" && (copied || record.destination_state == DestinationState::RestoreAttempted)) continue;
            EXPECT_NE(recovery.find("/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE/" + name + ".MBR"), std::string::npos)
                << name << "\n" << recovery;
        }
        if (listed->contains("LONG")) remove_copied();
    }
}

// A library copy (no creation policy, as every library copy) whose
// destination fails at each command from its CRTLIB on, cut after the
// command ran or refused by the host: whenever the destination now holds
// the new library, or the copy says it created one, the library is among
// the recovery paths.
TEST_F(ConnectionCut, ALibraryCopyCutAfterItsCreationKeepsTheLibraryForRecovery) {
    ASSERT_TRUE(second_);
    int libraries = 0;
    const auto copy = [&](OperationRecord& record, std::string& library) {
        library = "NEWLIB" + std::to_string(libraries++);
        auto request = validate_copy_request("SRCLIB", library, 1 << 24);
        EXPECT_TRUE(request);
        EXPECT_FALSE(request->library_creation_policy);
        return copy_between_hosts(*request, record);
    };
    // The destination's commands from its CRTLIB on, from one whole copy.
    std::vector<std::string> points;
    {
        OperationRecord record;
        std::string library;
        const auto whole = copy(record, library);
        ASSERT_TRUE(whole) << whole.error().display();
        EXPECT_TRUE(record.recovery_paths.empty()) << recovery_text(record);
        bool created = false;
        for (const auto& c : record.commands) {
            if (c.role != "destination") continue;
            created = created || verb(c.command) == "CRTLIB";
            if (created && std::find(points.begin(), points.end(), verb(c.command)) == points.end())
                points.push_back(verb(c.command));
        }
    }
    ASSERT_GT(points.size(), 2u);
    int failed = 0;
    for (const std::string fault : {"close", "fail-command"}) {
        for (const auto& command : points) {
            SCOPED_TRACE(fault + " at the destination's " + command);
            ASSERT_TRUE(second_->set_fault({.name = fault, .server = "command", .request = command, .once = true}));
            OperationRecord record;
            std::string library;
            const auto copied = copy(record, library);
            (void)second_->clear_faults();
            if (copied) continue;  // only a clean-up step failed
            ++failed;
            const std::string path = "/QSYS.LIB/" + library + ".LIB";
            auto reader = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
            OperationRecord looked;
            const auto held = run(restore::object_exists(reader, "QSYS", library, "LIB", looked));
            ASSERT_TRUE(held) << held.error().display();
            const bool kept =
                std::find(record.recovery_paths.begin(), record.recovery_paths.end(), path) != record.recovery_paths.end();
            if (held->has_value() || record.created_destination_library) {
                EXPECT_TRUE(kept) << recovery_text(record);
            }
            if (record.created_destination_library) {
                EXPECT_EQ(*record.created_destination_library, path);
            }
        }
    }
    EXPECT_GT(failed, 2);
}

}  // namespace
