// A library exported from one host-sim into a package and imported from that
// package into a new library of a second host-sim (its own address and
// serial number): open, preview, execute, and every member found equal on
// both hosts. The session runs on its own thread; the test writes request
// lines into its queue and reads its message lines from a pipe as they come.

#include "mount/src/archive_export/export_mode.hpp"
#include "mount/src/archive_import/import_mode.hpp"

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ImportDir {
    fs::path path;
    ImportDir() {
        std::string pattern = (fs::temp_directory_path() / "archive-import-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~ImportDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string text(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

// Reads whole lines from a pipe as the session writes them.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line as an object; none at the end of the pipe.
    std::optional<boost::json::object> next() {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto value = base::json::read(line, {.max_bytes = 1 << 24, .max_depth = 64});
                if (!value || !value->is_object()) {
                    ADD_FAILURE() << "not a JSON object line: " << line;
                    return std::nullopt;
                }
                seen_.push_back(line);
                return value->as_object();
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    const std::vector<std::string>& seen() const { return seen_; }

private:
    int fd_;
    std::string buffer_;
    std::vector<std::string> seen_;
};

// One import session on its own thread.
class RunningImport {
public:
    RunningImport(const hostsim::testing::HostSim& sim, const fs::path& temp) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        writer_ = std::make_unique<voduzo::tool_lines::MessageWriter>(write_fd_);
        voduzo::archive_import::SessionInputs inputs;
        inputs.requests = &queue_;
        inputs.destination.host = "127.0.0.2";
        inputs.destination.user = "testuser";
        inputs.destination.password = base::SecureString(std::string_view("Secret1"));
        inputs.destination.ports.signon_port = sim.port("signon");
        inputs.destination.ports.command_port = sim.port("command");
        inputs.destination.ports.file_port = sim.port("file");
        inputs.writer = writer_.get();
        inputs.temp_directory = temp;
        thread_ = std::thread([this, inputs = std::move(inputs)]() mutable {
            base::async::Runtime runtime({.worker_threads = 2});
            result_ = runtime.block_on(voduzo::archive_import::run_session(std::move(inputs)));
            ::close(write_fd_);
        });
        reader_ = std::make_unique<LineReader>(read_fd_);
    }
    ~RunningImport() {
        queue_.close();
        if (thread_.joinable()) thread_.join();
        ::close(read_fd_);
    }
    void send(const boost::json::object& request) {
        queue_.push(voduzo::archive_import::parse_input(boost::json::serialize(request) + "\n"));
    }
    void end_input() { queue_.close(); }
    std::optional<boost::json::object> next() { return reader_->next(); }
    base::Result<void> finish() {
        queue_.close();
        thread_.join();
        return result_;
    }

private:
    voduzo::archive_import::RequestQueue queue_{64};
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::unique_ptr<voduzo::tool_lines::MessageWriter> writer_;
    std::unique_ptr<LineReader> reader_;
    base::Result<void> result_;
    std::thread thread_;
};

class ArchiveRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto library = boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG sources", "members": [
              {"name": "HELLO", "type": "RPGLE", "text": "says hello", "lines": ["**FREE", "dsply 'hello';", "return;"]},
              {"name": "BYE", "type": "SQLRPGLE", "text": "says bye", "lines": ["**FREE", "return;"]}]}]}]
        })")
                                 .as_object();
        for (int i = 0; i < 2; ++i) {
            hostsim::testing::Options options;
            options.tls = hostsim::testing::TlsIdentity::None;
            options.extra = i == 0 ? library : boost::json::object{{"ifsRoot", "ifs"}};
            options.extra["serialNumber"] = i == 0 ? "SIMA0001" : "SIMB0002";
            if (i == 1) options.extra["listenAddress"] = "127.0.0.2";
            auto sim = hostsim::testing::HostSim::start(std::move(options));
            if (!sim) {
                start_error_ = sim.error();
                return;
            }
            (i == 0 ? source_ : destination_) = std::move(*sim);
        }
    }
    static void TearDownTestSuite() {
        source_.reset();
        destination_.reset();
    }
    void SetUp() override {
        if (!source_ || !destination_) GTEST_SKIP() << "two host-sims (one on 127.0.0.2) did not start: " << start_error_;
        ASSERT_FALSE(dir_.path.empty());
    }

    // SRCLIB of the first host exported into `package`.
    void export_library(const fs::path& package) {
        voduzo::archive_export::RequestQueue queue(8);
        queue.push(voduzo::archive_export::parse_input(
            R"({"type":"export","outputPath":")" + package.string() +
            R"(","maximumArchiveBytes":16777216,"targetRelease":"*CURRENT"})" "\n"));
        const fs::path out = dir_.path / "export.jsonl";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        voduzo::tool_lines::MessageWriter writer(fd);
        voduzo::archive_export::CopySelection selection;
        selection.kind = "library";
        selection.library = "SRCLIB";
        selection.paths = {"/QSYS.LIB/SRCLIB.LIB"};
        selection.relative_paths = {""};
        selection.host = "127.0.0.1";
        selection.user = "TESTUSER";
        selection.ticket = "T";
        voduzo::archive_export::SessionInputs inputs;
        inputs.requests = &queue;
        inputs.ticket = "T";
        inputs.source.host = "127.0.0.1";
        inputs.source.user = "testuser";
        inputs.source.password = base::SecureString(std::string_view("Secret1"));
        inputs.source.ports.signon_port = source_->port("signon");
        inputs.source.ports.command_port = source_->port("command");
        inputs.source.ports.file_port = source_->port("file");
        inputs.resolve = [selection](std::uint32_t,
                                     std::string) -> base::async::Awaitable<base::Result<voduzo::archive_export::CopySelection>> {
            co_return selection;
        };
        inputs.writer = &writer;
        base::async::Runtime runtime({.worker_threads = 2});
        auto done = runtime.block_on(voduzo::archive_export::run_session(std::move(inputs)));
        ::close(fd);
        ASSERT_TRUE(done) << done.error()->display();
        std::ifstream lines(out);
        std::string last, line;
        while (std::getline(lines, line)) last = line;
        ASSERT_NE(last.find(R"("ok":true)"), std::string::npos) << last;
    }

    static boost::json::object member_records(hostsim::testing::HostSim& sim, const std::string& library,
                                              const std::string& member) {
        auto records = sim.control(boost::json::object{
            {"memberRecords", boost::json::object{{"library", library}, {"file", "QRPGLESRC"}, {"member", member}}}});
        if (!records) {
            ADD_FAILURE() << records.error();
            return {};
        }
        records->erase("changed");
        records->erase("ok");
        return *records;
    }

    boost::json::object preview_request(const fs::path& package, const std::string& id, const std::string& library) {
        return {{"type", "preview"},
                {"path", package.string()},
                {"expectedPackageId", id},
                {"destination", library},
                {"maximumArchiveBytes", 16777216},
                {"libraryCreationPolicy", "createIfMissing"}};
    }

    static inline std::unique_ptr<hostsim::testing::HostSim> source_;
    static inline std::unique_ptr<hostsim::testing::HostSim> destination_;
    static inline std::string start_error_;
    ImportDir dir_;
};

TEST_F(ArchiveRoundTrip, ALibraryExportedFromOneHostIsRestoredIntoANewLibraryOfAnother) {
    const fs::path package = dir_.path / "srclib.savfx";
    export_library(package);
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
        const std::string command = "unzip -t '" + package.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // open
    std::string id;
    {
        RunningImport import(*destination_, dir_.path);
        import.send({{"type", "open"}, {"path", package.string()}, {"maximumArchiveBytes", 16777216}});
        auto opened = import.next();
        ASSERT_TRUE(opened);
        ASSERT_EQ(text(opened->at("type")), "archiveImportOpened") << boost::json::serialize(*opened);
        const auto& description = opened->at("package").as_object();
        id = text(description.at("id"));
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(text(description.at("manifest").as_object().at("selection").as_object().at("sourceLibrary")),
                  "SRCLIB");
        EXPECT_FALSE(import.next());
        EXPECT_TRUE(import.finish());
    }
    // preview (the id in capitals), execute
    RunningImport import(*destination_, dir_.path);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    import.send(preview_request(package, upper, "NEWLIB"));
    std::optional<boost::json::object> line;
    while ((line = import.next()) && text(line->at("type")) == "archiveImportProgress") {
    }
    ASSERT_TRUE(line);
    ASSERT_EQ(text(line->at("type")), "archiveImportPreview") << boost::json::serialize(*line);
    EXPECT_EQ(text(line->at("packageId")), id);
    EXPECT_EQ(text(line->at("canExecute")), "true");
    EXPECT_EQ(text(line->at("destinationLibrary").as_object().at("action")), "create");
    EXPECT_EQ(text(line->at("destinationLibrary").as_object().at("destination")), "/QSYS.LIB/NEWLIB.LIB");
    EXPECT_EQ(text(line->at("inspection").as_object().at("sourceLibrary")), "SRCLIB");
    const std::string operation = text(line->at("operationId"));
    import.send({{"type", "execute"}, {"operationId", std::string(32, '0')}});
    auto notice = import.next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(boost::json::serialize(*notice),
              R"({"message":"Confirm the current executable preview before restoring","type":"archiveImportNotice"})");
    import.send({{"type", "execute"}, {"operationId", operation}});
    while ((line = import.next()) && text(line->at("type")) != "archiveImportResult") {
        EXPECT_TRUE(text(line->at("type")) == "archiveImportProgress" ||
                    text(line->at("type")) == "archiveImportStarted")
            << boost::json::serialize(*line);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(text(line->at("ok")), "true") << boost::json::serialize(*line);
    // The report is the transfer report every tool mode writes: all 19 keys,
    // and each native command says on which endpoint it ran.
    const auto& report = line->at("report").as_object();
    EXPECT_EQ(report.size(), 19u) << boost::json::serialize(report);
    EXPECT_FALSE(report.at("commands").as_array().empty());
    for (const auto& command : report.at("commands").as_array()) {
        EXPECT_TRUE(command.as_object().contains("endpoint")) << boost::json::serialize(command);
    }
    EXPECT_TRUE(import.finish());

    for (const std::string member : {"HELLO", "BYE"}) {
        SCOPED_TRACE(member);
        const auto before = member_records(*source_, "SRCLIB", member);
        const auto after = member_records(*destination_, "NEWLIB", member);
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(boost::json::serialize(after), boost::json::serialize(before));
    }
    auto left = destination_->control(boost::json::object{{"leftovers", true}});
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->at("directories").as_array().empty()) << boost::json::serialize(*left);
}

}  // namespace
