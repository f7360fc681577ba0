// The metadata pipe of a drive context built against host-sim (its own
// process): the first answer comes from the host, a repeated one from the
// drive's property store with no request reaching host-sim, and once host-sim
// is gone a path the store lacks is answered "connectionLost" and the mount is
// told its connection was lost.

#include "mount/src/metadata_pipe/metadata_pipe.hpp"
#include "mount/tests/fs_context/context_support.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace metadata_pipe_test {
namespace {

namespace mp = voduzo::metadata_pipe;

class MetadataPipeOnHost : public drive_test::ContextFixture {
protected:
    void SetUp() override {
        drive_test::ContextFixture::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "metadata-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        pipe_.reset();
        std::filesystem::remove_all(directory_);
        drive_test::ContextFixture::TearDown();
    }
    std::string counts() {
        auto answer = sim_->control(knob(R"({"requestCounts":true})"));
        EXPECT_TRUE(answer) << answer.error();
        return answer ? boost::json::serialize(answer->at("requests")) : std::string();
    }
    std::string ask(const std::string& method, const std::string& path) {
        auto answer = metadata_pipe_test::exchange(pipe_->socket_path(),
                               R"({"version":1,"method":")" + method + R"(","path":")" + path + "\"}\n");
        EXPECT_TRUE(answer);
        return answer.value_or("");
    }
    std::string directory_;
    std::unique_ptr<mp::MetadataPipe> pipe_;
};

TEST_F(MetadataPipeOnHost, HostThenStoreWithoutARequestThenConnectionLost) {
    install_control();
    auto started = mp::start_listener(context_->runtime(),
                                      mp::MetadataPipeContext{.layout = context_->layout(),
                                                              .store = context_->path_properties(),
                                                              .host_lookup = mp::mount_host_lookup(context_),
                                                              .clock = &clock_},
                                      0x1234, directory_);
    ASSERT_TRUE(started) << started.error()->display();
    pipe_ = std::move(*started);

    const std::string hello =
        R"({"ok":true,"result":{"path":"/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle","properties":{"ccsid":37,)"
        R"("description":"Say hello","library":"DRVLIB","member":"HELLO",)"
        R"("path":"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR","recordLength":92,"sourceFile":"QRPGLESRC",)"
        R"("sourceType":"RPGLE"}},"version":1,"zizirUr":"00001234"})" "\n";
    EXPECT_EQ(ask("getFileProperties", "src/HELLO.rpgle"), hello);
    // The same member, also under the library's folder: from the store.
    const std::string before = counts();
    EXPECT_EQ(ask("getFileProperties", "src/HELLO.rpgle"), hello);
    EXPECT_EQ(ask("getItemContext", "lib\\\\QRPGLESRC\\\\hello.RPGLE"),
              R"({"ok":true,"result":{"kind":"sourceMember","member":"HELLO"},"version":1,"zizirUr":"00001234"})" "\n");
    EXPECT_EQ(counts(), before) << "a stored answer reached the host";
    // An IFS file has no ZID i properties.
    EXPECT_EQ(ask("getItemContext", "docs/a.txt"),
              R"({"ok":true,"result":{"kind":"other"},"version":1,"zizirUr":"00001234"})" "\n");

    sim_->stop();
    EXPECT_EQ(ask("getFileProperties", "src/ORDERS.rpgle"),
              R"({"code":"connectionLost","error":"ZID i metadata is not available; the connection was lost",)"
              R"("ok":false,"version":1,"zizirUr":"00001234"})" "\n");
    EXPECT_FALSE(stops().empty()) << "the lost connection was not reported to the mount";
    EXPECT_TRUE(context_->connection_lost());
    // Stored answers still come.
    EXPECT_EQ(ask("getFileProperties", "src/HELLO.rpgle"), hello);
    pipe_->stop();
    // host-sim is gone for the rest of the suite.
    sim_.reset();
}

}  // namespace
}  // namespace metadata_pipe_test
