// The host-to-host stream of a native copy between two host-sim processes:
// every byte arrives in order, the digest of the stream equals both read-backs,
// a destination file that already holds bytes is refused, and the copy of a
// whole native transfer is driven where host-sim has the commands.

#include "endpoints.hpp"

#include "rudiv/src/transfer/copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::run;
using rudiv::testing::sha256_hex;

class HostToHost : public rudiv::testing::SimSuite<HostToHost> {
public:
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
              {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]}]}]}]
        })")
            .as_object();
    }
    static void SetUpTestSuite() {
        rudiv::testing::SimSuite<HostToHost>::SetUpTestSuite();
        auto other = hostsim::testing::HostSim::start(
            {.password_level = 2, .tls = hostsim::testing::TlsIdentity::None, .extra = {{"ifsRoot", "ifs"}}});
        if (other) second_ = std::move(*other);
    }
    static void TearDownTestSuite() {
        second_.reset();
        rudiv::testing::SimSuite<HostToHost>::TearDownTestSuite();
    }
    static inline std::unique_ptr<hostsim::testing::HostSim> second_;
};


TEST_F(HostToHost, TheArchiveIsStreamedBetweenHostsAndProvenOnBothSides) {
    ASSERT_TRUE(second_);
    std::string content(528 * 70, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 256);
    write_disk("tmp/out.savf", content);
    const auto second_root = second_->dir() / "ifs";
    std::filesystem::create_directories(second_root / "tmp");

    auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
    source.chunk_size = 10'000;  // chunks across record boundaries
    OperationRecord record;
    const auto digest = run(stream::transfer_archive(source, destination, "/tmp/out.savf", "/tmp/in.savf", 1 << 20,
                                                     new_cancel_flag(), record, nullptr));
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, sha256_hex(content));
    EXPECT_EQ(record.archive_sha256, *digest);
    EXPECT_EQ(record.bytes_copied, content.size());
    std::ifstream in(second_root / "tmp/in.savf", std::ios::binary);
    const std::string arrived{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(arrived, content);
    EXPECT_EQ(destination.stream_files, std::vector<std::string>{"/tmp/in.savf"});
    EXPECT_TRUE(record.cleanup_warnings.empty());

    // The destination file exists now: it is never overwritten.
    OperationRecord again;
    const auto refused = run(stream::transfer_archive(source, destination, "/tmp/out.savf", "/tmp/in.savf", 1 << 20,
                                                      new_cancel_flag(), again, nullptr));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(source.file_transport_usable);
}

TEST_F(HostToHost, ALibraryIsCopiedBetweenHosts) {
    ASSERT_TRUE(second_);
    auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
    auto request = validate_copy_request("SRCLIB", "NEWLIB", 1 << 24);
    ASSERT_TRUE(request);
    request->library_creation_policy = CreationPolicy::CreateIfMissing;
    OperationRecord record;
    record.operation_id = "00112233445566778899aabbccddeeff";
    const auto copied = run(execute_native_copy(source, destination, *request, new_cancel_flag(), record, nullptr));
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(record.destination_state, DestinationState::Verified);
    EXPECT_TRUE(record.recovery_paths.empty());
    EXPECT_TRUE(record.cleanup_warnings.empty());
    EXPECT_FALSE(record.remote_outcome_unknown);
    ASSERT_TRUE(record.archive_sha256.has_value());
}

}  // namespace
