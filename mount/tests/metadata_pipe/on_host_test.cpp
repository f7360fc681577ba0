// The metadata pipe of a drive context built against host-sim (its own
// process): the first answer comes from the host, a repeated one from the
// drive's property store with no request reaching host-sim, and once host-sim
// is gone a path the store lacks is answered "connectionLost" and the mount is
// told its connection was lost.

#include "mount/src/command_pipe/handlers.hpp"
#include "mount/src/filesystem/directory/listing.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/notifications/mount_refresh.hpp"
#include "mount/src/metadata_pipe/copy_context.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"
#include "mount/src/metadata_pipe/selected_item.hpp"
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
                                                              .host_enrichment = mp::mount_host_enrichment(context_),
                                                              .clock = &clock_},
                                      0x1234, directory_);
    ASSERT_TRUE(started) << started.error()->display();
    pipe_ = std::move(*started);

    const std::string hello =
        R"({"version":1,"zizirUr":"00001234","ok":true,"result":{"path":"/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle",)"
        R"("properties":{"path":"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR","library":"DRVLIB",)"
        R"("sourceFile":"QRPGLESRC","member":"HELLO","sourceType":"RPGLE","ccsid":37,"recordLength":92,)"
        R"("description":"Say hello"}}})" "\n";
    EXPECT_EQ(ask("getFileProperties", "src/HELLO.rpgle"), hello);
    // The same member, also under the library's folder: from the store.
    const std::string before = counts();
    EXPECT_EQ(ask("getFileProperties", "src/HELLO.rpgle"), hello);
    EXPECT_EQ(ask("getItemContext", "lib\\\\QRPGLESRC\\\\hello.RPGLE"),
              R"({"version":1,"zizirUr":"00001234","ok":true,"result":{"kind":"sourceMember","member":"HELLO"}})" "\n");
    EXPECT_EQ(counts(), before) << "a stored answer reached the host";
    // An IFS file has no ZID i properties.
    EXPECT_EQ(ask("getItemContext", "docs/a.txt"),
              R"({"version":1,"zizirUr":"00001234","ok":true,"result":{"kind":"other"}})" "\n");

    sim_->stop();
    EXPECT_EQ(ask("getFileProperties", "src/ORDERS.rpgle"),
              R"({"version":1,"zizirUr":"00001234","ok":false,"code":"connectionLost",)"
              R"("error":"ZID i metadata is not available; the connection was lost"})" "\n");
    EXPECT_FALSE(stops().empty()) << "the lost connection was not reported to the mount";
    EXPECT_TRUE(context_->connection_lost());
    // Stored answers still come.
    EXPECT_EQ(ask("getFileProperties", "src/HELLO.rpgle"), hello);
    pipe_->stop();
    // host-sim is gone for the rest of the suite.
    sim_.reset();
}

// A client that leaves while the host still holds the answer to its lookup,
// which the drive's main pair carries: the exchange on the pair is not left
// half done (the pair would refuse every later request, and the drive's own
// lookups and listings would fail as a lost connection). The lookup ends on
// the host, and the drive's next request on the pair is answered. A suite of
// its own, for the host-sim the suite above stops.
class MetadataClientLeaving : public MetadataPipeOnHost {};

TEST_F(MetadataClientLeaving, BeforeItsAnswerLeavesTheMainPairInStep) {
    install_control();
    write_disk("docs/a.txt", "a");
    auto gate = std::make_shared<base::async::Semaphore>(1);
    auto started = mp::start_listener(context_->runtime(),
                                      mp::MetadataPipeContext{.layout = context_->layout(),
                                                              .store = context_->path_properties(),
                                                              .host_enrichment = mp::mount_host_enrichment(context_),
                                                              .clock = &clock_,
                                                              .host_gate = gate},
                                      0x1234, directory_);
    ASSERT_TRUE(started) << started.error()->display();
    pipe_ = std::move(*started);
    const auto held_before = ContextFixture::counts().held_reply("file", "list-attributes");
    control(R"({"fault":"hold","server":"file","request":"list-attributes"})");
    {
        metadata_pipe_test::PipeClient client(pipe_->socket_path());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(R"({"version":1,"method":"getFileProperties","path":"src/ORDERS.rpgle"})" "\n"));
        ASSERT_TRUE(metadata_pipe_test::eventually(
            [&] { return ContextFixture::counts().held_reply("file", "list-attributes") > held_before; }));
    }
    // The request was ended with its client: its place at the host gate is free.
    ASSERT_TRUE(metadata_pipe_test::eventually([&] { return gate->available_permits() == 1; }));
    control(R"({"clearFaults":true})");
    auto listed = context_->runtime().block_on(voduzo::filesystem::directory::read_directory(*context_, "/docs"));
    ASSERT_TRUE(listed) << std::hex << listed.error();
    auto found = voduzo::filesystem::lookup_entry(*context_, "/docs/a.txt");
    ASSERT_TRUE(found) << std::hex << found.error();
    EXPECT_FALSE(context_->connection_lost());
    EXPECT_TRUE(stops().empty()) << "the mount was told its connection was lost";
    pipe_->stop();
}

// Copy contexts and the destination refresh with the drive context's own
// lookups: the first item of a selection is asked of host-sim even when the
// store holds it, and a refresh names the containers on the way as the host
// lists them.
// A suite of its own: it starts its own host-sim (the suite above stops its).
class CopyContextOnHost : public MetadataPipeOnHost {};

TEST_F(CopyContextOnHost, SelectionsAndTheDestinationRefreshAskTheHost) {
    auto items = std::make_shared<const mp::MetadataPipeContext>(
        mp::MetadataPipeContext{.layout = context_->layout(),
                                .store = context_->path_properties(),
                                .host_enrichment = mp::mount_host_enrichment(context_),
                                .clock = &clock_});
    auto select = [&](std::vector<std::string> paths) {
        return context_->runtime().block_on(
            mp::copy_context_for_paths(*items, std::move(paths), "127.0.0.1", "TESTUSER"));
    };
    auto refusal = [&](std::vector<std::string> paths) {
        auto selected = select(std::move(paths));
        return selected ? std::string("a selection") : selected.error();
    };
    const std::string before = counts();
    auto members = select({"src/HELLO.rpgle", "lib\\QRPGLESRC\\ORDERS.rpgle"});
    ASSERT_TRUE(members) << members.error();
    EXPECT_EQ(members->kind, "members");
    EXPECT_EQ(members->library, "DRVLIB");
    EXPECT_EQ(members->source_file, "QRPGLESRC");
    EXPECT_EQ(members->paths, (std::vector<std::string>{"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR",
                                                        "/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/ORDERS.MBR"}));
    EXPECT_EQ(members->relative_paths, (std::vector<std::string>{"src/HELLO.rpgle", "lib\\QRPGLESRC\\ORDERS.rpgle"}));
    EXPECT_EQ(members->host, "127.0.0.1");
    EXPECT_EQ(members->ticket, "") << "a selection gets its ticket when the mount keeps it";
    const std::string first = counts();
    EXPECT_NE(first, before);
    // The store holds HELLO now; the selection still asks the host.
    ASSERT_TRUE(mp::cached_entry_lookup(*context_->path_properties(), drive_test::kHello));
    ASSERT_TRUE(select({"src/HELLO.rpgle"}));
    EXPECT_NE(counts(), first) << "the first item was answered from the store";

    auto library = select({"lib"});
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->kind, "library");
    EXPECT_EQ(library->library, "DRVLIB");
    EXPECT_EQ(library->paths, std::vector<std::string>{"/QSYS.LIB/DRVLIB.LIB"});
    EXPECT_EQ(refusal({"lib", "src/HELLO.rpgle"}), "Select exactly one library");
    EXPECT_EQ(refusal({"docs/a.txt"}), "Select QSYS items to copy");
    EXPECT_EQ(refusal({"src/NOSUCH.rpgle"}), "The selected item is unavailable");

    // The refresh of the source file: its own folder, and the library's
    // folder with the source file's name as the host lists it.
    voduzo::command_pipe::CommandPipeContext pipe;
    pipe.layout = context_->layout();
    pipe.items = items;
    pipe.refresh = voduzo::filesystem::notifications::mount_destination_refresh(context_);
    pipe.container_name = voduzo::command_pipe::container_name_through(items);
    auto refreshed =
        context_->runtime().block_on(voduzo::command_pipe::refresh_copy_target(pipe, "/QSYS/DRVLIB/QRPGLESRC"));
    EXPECT_EQ(boost::json::serialize(refreshed), R"({"type":"copyRefreshed","ok":true,"refreshed":true})");
    std::vector<std::string> queued;
    for (const auto& notification : context_->notification_queue()->snapshot()) queued.push_back(notification.path);
    EXPECT_EQ(queued, (std::vector<std::string>{"\\src", "\\", "\\lib\\QRPGLESRC", "\\lib"}));
    // What the drive kept about its mount paths is gone.
    EXPECT_FALSE(mp::cached_entry_lookup(*context_->path_properties(), drive_test::kHello));
}

// IFS items for the command pipe's actions, described from host-sim's
// entries: a plain file is one, a symbolic link is none, whether the host
// gives the link its own type or the plain file's (with the link flag set),
// and whatever the link reaches.
class SelectedIfsItemOnHost : public MetadataPipeOnHost {};

TEST_F(SelectedIfsItemOnHost, OnlyAPlainFileThatIsNoLink) {
    write_disk("docs/build.sh", "echo hi\n");
    write_disk("docs/sub/inner.txt", "x");
    std::filesystem::create_symlink("build.sh", ifs_root() / "docs" / "latest.sh");
    std::filesystem::create_symlink("sub", ifs_root() / "docs" / "to-sub");
    std::filesystem::create_symlink("nowhere", ifs_root() / "docs" / "dangling");
    const mp::MetadataPipeContext items{.layout = context_->layout(),
                                        .store = context_->path_properties(),
                                        .host_enrichment = mp::mount_host_enrichment(context_),
                                        .clock = &clock_};
    const struct {
        std::string path;
        bool link_file_type;
        bool described;
    } cases[] = {
        {"docs/build.sh", false, true},    {"docs/build.sh", true, true},    {"docs/latest.sh", false, false},
        {"docs/latest.sh", true, false},   {"docs/to-sub", false, false},    {"docs/to-sub", true, false},
        {"docs/dangling", false, false},   {"docs/dangling", true, false},   {"docs/sub", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.link_file_type ? " (links with the file type)" : ""));
        if (c.link_file_type) fault("link-file-type", "file", "*", std::nullopt, false);
        auto found = context_->runtime().block_on(mp::describe_selected_item(items, c.path, false));
        ASSERT_TRUE(sim_->clear_faults());
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->has_value(), c.described);
        if (!c.described) continue;
        EXPECT_EQ((*found)->object_type, "*IFS");
        EXPECT_EQ((*found)->variables.at("IFS_PATH"), "/docs/build.sh");
    }
}

}  // namespace
}  // namespace metadata_pipe_test
