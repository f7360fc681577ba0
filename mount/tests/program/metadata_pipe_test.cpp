// The metadata pipe of the mount program, started as its own process against
// host-sim with the driver that mounts nothing: the socket it prints, answers
// through it, a second mount of the same id refused, the socket gone at stop.

#include "mount/tests/fs_host/support.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"
#include "mount/tests/program/child_process.hpp"
#include "mount/tests/program/program_support.hpp"

#include "base/testing/build_path.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace program_test {
namespace {

// Each start() call here hands its child the same runtime_dir_, so two mounts with one id compete
// for the same socket path. The refusal of a second mount depends on that sharing.
class MetadataPipeProgram : public drive_test::HostFixture {
protected:
    void SetUp() override {
        drive_test::HostFixture::SetUp();
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "metadata-run-XXXXXX").string();
        runtime_dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::filesystem::remove_all(runtime_dir_);
        drive_test::HostFixture::TearDown();
    }
    std::unique_ptr<Child> start(const std::string& mount_point) {
        auto options = host_sim_options(rudiv::testing::ports_of(*sim_), mount_point);
        // The id is given as hexadecimal 0xBEEF; the pipe name and the replies show it padded to
        // eight digits, 0000BEEF.
        options.insert(options.end(), {"--remote-root", "/docs", "--mount-id", "0xBEEF"});
        auto child = Child::start(base::testing::build_path(FAKE_DRIVER_MOUNT_BINARY), std::move(options),
                                  {{"ZEZUZ_PASSWORD", "Secret1"}, {"XDG_RUNTIME_DIR", runtime_dir_}});
        EXPECT_TRUE(child);
        return child;
    }
    std::string runtime_dir_;
};

TEST_F(MetadataPipeProgram, AnsweredOnThePrintedSocketOneMountPerIdGoneAtStop) {
    auto child = start("/tmp/voduzo-metadata-pipe-test");
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_error_line("Metadata socket: ")) << child->err();
    const std::string err = child->err();
    // 17 is the length of the label with its trailing space. The path then runs up to the line's
    // newline, and both searches use the one copy of the text taken above.
    const auto at = err.find("Metadata socket: ") + 17;
    const std::string socket = err.substr(at, err.find('\n', at) - at);
    EXPECT_EQ(socket, *platform::local_pipe::socket_path_for_pipe(runtime_dir_ + "/voduzo",
                                                                   "\\\\.\\pipe\\VODUZO.Metadata.0000BEEF"));
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // The mask drops the file type bits that mark a socket, leaving the permissions: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The arguments are pasted into the JSON unescaped, so they must not hold quotes or
    // backslashes. A failed exchange becomes "no answer", which then fails the comparison with
    // readable text.
    const auto ask = [&](const std::string& method, const std::string& path) {
        return metadata_pipe_test::exchange(
                   socket, R"({"version":1,"method":")" + method + R"(","path":")" + path + "\"}\n")
            .value_or("no answer");
    };
    EXPECT_EQ(ask("getItemContext", "a.txt"),
              R"({"version":1,"zizirUr":"0000BEEF","ok":true,"result":{"kind":"other"}})" "\n");
    EXPECT_EQ(ask("getFileProperties", "a/../b"),
              R"({"version":1,"zizirUr":"0000BEEF","ok":false,"code":"invalidRequest",)"
              R"("error":"local path contains an invalid or traversal component"})" "\n");

    // A second mount with the same id cannot take the pipe and does not run.
    auto second = start("/tmp/voduzo-metadata-pipe-test-2");
    ASSERT_TRUE(second);
    EXPECT_NE(second->wait_exit(), 0) << second->err();
    EXPECT_NE(second->err().find("already served"), std::string::npos) << second->err();
    // The refused mount must not have removed the socket that the first one still serves.
    EXPECT_TRUE(std::filesystem::exists(socket));

    child->write_input("stop\n");
    // Waiting for the exit comes first; otherwise the check for the socket would race with the
    // child's shutdown.
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace program_test
