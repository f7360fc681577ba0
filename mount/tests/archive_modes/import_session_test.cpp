// A library exported from one host-sim into a package and imported from that
// package into a new library of a second host-sim (its own address and
// serial number): open, preview, execute, and every member found equal on
// both hosts; objects and members packages; a change between preview and
// execute; cancel and close at each stage; the browse. The session runs on
// its own thread; the test writes request lines into its queue and reads its
// message lines from a pipe as they come.

#include "mount/src/archive_export/export_mode.hpp"
#include "mount/src/archive_import/import_mode.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A temporary directory for one test, made with a unique name and removed with its contents by the
// destructor. If mkdtemp fails, path stays empty, and the fixture's SetUp() stops the test on that
// before anything is written.
struct ImportDir {
    fs::path path;
    ImportDir() {
        // mkdtemp replaces the six X characters in place with the name it chose, so the pattern
        // has to be a writable string, and it is copied into path after the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "archive-import-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~ImportDir() {
        // The error_code form of remove_all reports a failure instead of throwing, as an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Gives a JSON string without its quotes and any other value in its serialized form, so one
// comparison style serves both: the boolean true becomes "true", and so does the string "true".
std::string text(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

// Reads whole lines from a pipe as the session writes them.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line as an object; none at the end of the pipe.
    std::optional<boost::json::object> next() {
        // The buffer is searched before the pipe is read, because one read can bring several lines
        // or a part of one. With "a\nb\nc" buffered, two calls return the first two lines without
        // reading, and "c" stays until its newline arrives.
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                // A line may hold 16 MiB (1 << 24 bytes) and nest 64 levels deep; beyond either
                // limit the reader gives no value and the line counts as a failure below.
                auto value = base::json::read(line, {.max_bytes = 1 << 24, .max_depth = 64});
                if (!value || !value->is_object()) {
                    // The caller gets the same empty result for a bad line as for the end of the
                    // pipe, so the recorded failure is what tells the two apart.
                    ADD_FAILURE() << "not a JSON object line: " << line;
                    return std::nullopt;
                }
                seen_.push_back(line);
                return value->as_object();
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // Zero means that the write end has been closed, which RunningImport's thread does
            // when the session has returned. A read error is treated the same way, and an
            // unfinished line left in the buffer is not handed out.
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
    // `capacity` 1 lets send_taken() know when the session took a request.
    RunningImport(const hostsim::testing::HostSim& sim, const fs::path& temp, std::size_t capacity = 64)
        : queue_(capacity) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of child processes. A child holding a copy of the write
        // end would keep the pipe open, and next() would wait for an end that does not come.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        writer_ = std::make_unique<voduzo::tool_lines::MessageWriter>(write_fd_);
        voduzo::archive_import::SessionInputs inputs;
        // The session gets plain pointers to queue_ and, below, to writer_. Both belong to this
        // object, so the thread has to be joined before the members are destroyed; the destructor
        // does that in its body.
        inputs.requests = &queue_;
        inputs.destination.host = "127.0.0.2";
        inputs.destination.user = "testuser";
        inputs.destination.password = base::SecureString(std::string_view("Secret1"));
        inputs.destination.ports.signon_port = sim.port("signon");
        inputs.destination.ports.command_port = sim.port("command");
        inputs.destination.ports.file_port = sim.port("file");
        inputs.writer = writer_.get();
        inputs.temp_directory = temp;
        // The thread starts after the queue, the pipe and the writer exist. It does not touch
        // reader_, which is therefore set afterwards without any locking.
        thread_ = std::thread([this, inputs = std::move(inputs)]() mutable {
            base::async::Runtime runtime({.worker_threads = 2});
            // The result is stored before the write end is closed on the next line. That close is
            // what makes next() return empty once the remaining lines are read, so a reader can
            // see the end of the session without joining it.
            result_ = runtime.block_on(voduzo::archive_import::run_session(std::move(inputs)));
            ::close(write_fd_);
        });
        reader_ = std::make_unique<LineReader>(read_fd_);
    }
    ~RunningImport() {
        // The queue is closed before the join, because a session still waiting for a request would
        // otherwise keep the join waiting too. This path also serves tests that leave early
        // through a failed ASSERT.
        queue_.close();
        // finish() may already have joined the thread, and joining it a second time would throw.
        if (thread_.joinable()) thread_.join();
        ::close(read_fd_);
    }
    void send(const boost::json::object& request) {
        // The request takes the textual route: it is serialized, given its newline and run through
        // parse_input, so the tests exercise the parsing of request lines as well as the session.
        queue_.push(voduzo::archive_import::parse_input(boost::json::serialize(request) + "\n"));
    }
    // Ends the input without waiting for the thread, so the test can still read the lines that the
    // session writes in answer to it.
    void end_input() { queue_.close(); }
    // Sends `request` and returns once the session has taken it off the
    // queue (with a queue of one, the next push waits for that); the filler
    // behind it is never read by a session that stops reading there.
    void send_taken(const boost::json::object& request) {
        // This needs the object to be built with capacity 1. With the default of 64 the second
        // push would find room at once, and its return would say nothing about the first request.
        send(request);
        send({{"type", "browse"}, {"path", "/QSYS.LIB"}});
    }
    std::optional<boost::json::object> next() { return reader_->next(); }
    // Closes the input, waits for the session and returns what run_session returned. The join
    // requires a thread not yet joined, so this is called at most once for each object; the
    // destructor copes with either case.
    base::Result<void> finish() {
        queue_.close();
        thread_.join();
        return result_;
    }

private:
    voduzo::archive_import::RequestQueue queue_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::unique_ptr<voduzo::tool_lines::MessageWriter> writer_;
    std::unique_ptr<LineReader> reader_;
    // Written by the session's thread and read after the join in finish(). The join orders the two
    // accesses, so no lock is needed.
    base::Result<void> result_;
    std::thread thread_;
};

// The destination: a library with an empty source file, where members are
// restored, and nothing else.
boost::json::object destination_config() {
    // QRPGLESRC has the same record length (92) and CCSID (37) here as in the source host's
    // SRCLIB, so a member restored into it can be compared with the original record by record.
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [{"name": "SEEDLIB", "text": "seeded", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG sources", "members": []}]}]
    })")
        .as_object();
}

// The two hosts are started once and shared by all tests of the suite, so libraries restored by
// one test are still there for the next. For this reason the tests restore into different names
// (NEWLIB, CHGALIB, OBJLIB, STAGE1LIB and so on); a new test that expects a library to be created
// needs a name of its own.
class ArchiveRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The two members differ in source type, text and number of lines (three and two), so a
        // restore that mixed them up would show in the comparison.
        const auto library = boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG sources", "members": [
              {"name": "HELLO", "type": "RPGLE", "text": "says hello", "lines": ["**FREE", "dsply 'hello';", "return;"]},
              {"name": "BYE", "type": "SQLRPGLE", "text": "says bye", "lines": ["**FREE", "return;"]}]}]}]
        })")
                                 .as_object();
        // Round 0 starts the source with SRCLIB, round 1 the destination with SEEDLIB. If either
        // fails, the error is kept and the loop ends, which leaves at least one pointer null for
        // SetUp() to find.
        for (int i = 0; i < 2; ++i) {
            hostsim::testing::Options options;
            options.tls = hostsim::testing::TlsIdentity::None;
            options.extra = i == 0 ? library : destination_config();
            options.extra["serialNumber"] = i == 0 ? "SIMA0001" : "SIMB0002";
            // The destination listens on a second loopback address, so that the two hosts differ
            // by address as well as by serial number. The helpers that connect to it use the same
            // literal address.
            if (i == 1) options.extra["listenAddress"] = "127.0.0.2";
            auto sim = hostsim::testing::HostSim::start(std::move(options));
            if (!sim) {
                start_error_ = sim.error();
                return;
            }
            (i == 0 ? source_ : destination_) = std::move(*sim);
        }
    }
    // The hosts are held by static pointers, which would otherwise keep them running until the
    // static objects are destroyed at program exit.
    static void TearDownTestSuite() {
        source_.reset();
        destination_.reset();
    }
    void SetUp() override {
        if (!source_ || !destination_) GTEST_SKIP() << "two host-sims (one on 127.0.0.2) did not start: " << start_error_;
        ASSERT_FALSE(dir_.path.empty());
    }

    // The selection that the export's resolve callback hands back. Its ticket "T" is the one
    // export_selection() puts into the session inputs, and a selection written by hand, as in the
    // objects and members cases, carries the same value.
    static voduzo::archive_export::CopySelection library_selection() {
        voduzo::archive_export::CopySelection selection;
        selection.kind = "library";
        selection.library = "SRCLIB";
        selection.paths = {"/QSYS.LIB/SRCLIB.LIB"};
        selection.relative_paths = {""};
        selection.host = "127.0.0.1";
        selection.user = "TESTUSER";
        selection.ticket = "T";
        return selection;
    }

    // SRCLIB of the first host exported into `package`.
    void export_library(const fs::path& package) { export_selection(package, library_selection()); }

    // `selection` of the first host exported into `package`.
    void export_selection(const fs::path& package, voduzo::archive_export::CopySelection selection) {
        voduzo::archive_export::RequestQueue queue(8);
        // The request is put together as text, so the package path goes in unescaped. It must not
        // contain a quote or a backslash; the names the tests choose inside the temporary
        // directory do not add one.
        queue.push(voduzo::archive_export::parse_input(
            R"({"type":"export","outputPath":")" + package.string() +
            R"(","maximumArchiveBytes":16777216,"targetRelease":"*CURRENT"})" "\n"));
        const fs::path out = dir_.path / "export.jsonl";
        // The export runs to its end on this thread and nothing reads its output meanwhile. A file
        // takes any amount of it, whereas a full pipe would block the writer for good. O_TRUNC
        // clears the lines of an earlier export in the same test.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // An ASSERT in a helper returns from the helper and not from the test. Callers that export
        // in a loop therefore check HasFatalFailure() afterwards.
        ASSERT_GE(fd, 0);
        voduzo::tool_lines::MessageWriter writer(fd);
        voduzo::archive_export::SessionInputs inputs;
        inputs.requests = &queue;
        inputs.ticket = "T";
        inputs.source.host = "127.0.0.1";
        inputs.source.user = "testuser";
        inputs.source.password = base::SecureString(std::string_view("Secret1"));
        inputs.source.ports.signon_port = source_->port("signon");
        inputs.source.ports.command_port = source_->port("command");
        inputs.source.ports.file_port = source_->port("file");
        // Answers any ticket with the given selection, so no real lookup takes part. The selection
        // is captured by value, and the coroutine reads it from the closure held by the inputs,
        // which therefore has to live as long as the coroutine runs.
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
        // Two things are checked: that the session itself returned without an error, and that its
        // last line reports "ok":true. The earlier lines are skipped over, since the outcome of
        // the export stands in the last one.
        std::string last, line;
        while (std::getline(lines, line)) last = line;
        ASSERT_NE(last.find(R"("ok":true)"), std::string::npos) << last;
    }

    // The member's records, source type and text; empty when the host has
    // no such member.
    static boost::json::object member_records(hostsim::testing::HostSim& sim, const std::string& library,
                                              const std::string& member) {
        auto records = sim.control(boost::json::object{
            {"memberRecords", boost::json::object{{"library", library}, {"file", "QRPGLESRC"}, {"member", member}}}});
        if (!records) return {};
        // These two keys are dropped before the records are compared between hosts; what remains
        // is compared in full as serialized text. An error from the host gives an empty object, so
        // callers also check that a member they expect is not empty.
        records->erase("changed");
        records->erase("ok");
        return *records;
    }

    // Builds the preview of a package that may create its destination library. A members package
    // is previewed with memberContainerPolicy instead, so the test for those packages builds its
    // request itself.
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
    // Belongs to the single test, as the framework makes a new fixture object for each one, so
    // package names can repeat between tests.
    ImportDir dir_;
};

TEST_F(ArchiveRoundTrip, ALibraryExportedFromOneHostIsRestoredIntoANewLibraryOfAnother) {
    const fs::path package = dir_.path / "srclib.savfx";
    export_library(package);
    // The package is expected to be a valid zip file. The check with an independent tool runs
    // where unzip is installed and is left out elsewhere, without failing the test.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
        const std::string command = "unzip -t '" + package.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // open
    std::string id;
    {
        // The opening gets a session of its own, which is over before the next one starts. The id
        // it reports and the package's path are all that the later preview is given.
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
        // The queue is still open at this point, so an empty result means that the session ended
        // by itself after answering the open request.
        EXPECT_FALSE(import.next());
        EXPECT_TRUE(import.finish());
    }
    // preview (the id in capitals), execute
    RunningImport import(*destination_, dir_.path);
    std::string upper = id;
    // The id is sent in capitals and expected back below in its first form, which shows that case
    // does not matter when it is matched. The cast to unsigned char is needed because toupper is
    // undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    import.send(preview_request(package, upper, "NEWLIB"));
    // The operation is announced before its progress and its preview.
    std::optional<boost::json::object> line = import.next();
    ASSERT_TRUE(line);
    ASSERT_EQ(text(line->at("type")), "archiveImportStarted") << boost::json::serialize(*line);
    const std::string announced = text(line->at("operationId"));
    // The loop has no body: it drops progress lines and leaves the first other line in `line`, or
    // nothing if the pipe ended, which the next assertion catches.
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
    EXPECT_EQ(operation, announced);
    import.send({{"type", "execute"}, {"operationId", std::string(32, '0')}});
    // The execute request just sent names an operation of 32 zeros, not the previewed one. It
    // brings a notice and leaves the preview valid, as the correct id is accepted afterwards in
    // the same session.
    auto notice = import.next();
    ASSERT_TRUE(notice);
    // The whole line is compared as text, so the order of the keys counts and an additional key
    // would fail the check too.
    EXPECT_EQ(boost::json::serialize(*notice),
              R"({"message":"Confirm the current executable preview before restoring","type":"archiveImportNotice"})");
    import.send({{"type", "execute"}, {"operationId", operation}});
    // Between execute and the result nothing but progress is expected. A line of another type is
    // recorded as a failure and reading goes on, so that the result is still checked.
    while ((line = import.next()) && text(line->at("type")) != "archiveImportResult") {
        EXPECT_EQ(text(line->at("type")), "archiveImportProgress") << boost::json::serialize(*line);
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

    // Records, sequence numbers, dates, source type and text as the hosts
    // hold them.
    for (const auto& [member, type, description] :
         {std::tuple{"HELLO", "RPGLE", "says hello"}, std::tuple{"BYE", "SQLRPGLE", "says bye"}}) {
        SCOPED_TRACE(member);
        const auto before = member_records(*source_, "SRCLIB", member);
        const auto after = member_records(*destination_, "NEWLIB", member);
        // Without this check two empty objects, one from each host, would compare equal and the
        // test would pass with no member at all.
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(text(before.at("type")), type);
        EXPECT_EQ(text(before.at("text")), description);
        EXPECT_EQ(boost::json::serialize(after), boost::json::serialize(before));
    }
    // Asks the destination for what the import left behind. The staging directory used for the
    // restore must be gone once the session has finished.
    auto left = destination_->control(boost::json::object{{"leftovers", true}});
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->at("directories").as_array().empty()) << boost::json::serialize(*left);
}

// Runs `command` on the destination host as another job would.
std::string run_on_destination(const hostsim::testing::HostSim& sim, std::string command) {
    zezuz::connection::ServicePorts ports;
    ports.signon_port = sim.port("signon");
    ports.command_port = sim.port("command");
    ports.file_port = sim.port("file");
    base::async::Runtime runtime({.worker_threads = 1});
    // The ports and the command are passed as parameters, which are stored in the coroutine's own
    // frame, so the coroutine does not depend on captures in the temporary lambda object.
    return runtime.block_on([](zezuz::connection::ServicePorts ports,
                               std::string command) -> base::async::Awaitable<std::string> {
        auto context = co_await zezuz::authentication::connect_signon(
            "127.0.0.2", "testuser", base::SecureString(std::string_view("Secret1")), ports);
        if (!context) co_return context.error().display();
        auto session = co_await rudiv::qsys::session::connect_command_session(*context, ports.command_port);
        if (!session) co_return session.error().display();
        // The job is ended on the next line whether or not the command worked, and the reply is
        // looked at after that, so a failed command does not leave its job open.
        auto reply = co_await rudiv::qsys::session::run_cl_command(*session, std::move(command));
        (void)co_await zezuz::remote_command::channel::end_job(std::move(session->channel));
        if (!reply) co_return reply.error().display();
        // Success is the exact word "ok"; any other outcome comes back as its error or reply text,
        // which the caller's comparison then prints.
        co_return reply->return_code == 0 ? std::string("ok") : reply->debug();
    }(ports, std::move(command)));
}

// The staging directories the destination holds now.
std::vector<std::string> staging_directories(hostsim::testing::HostSim& sim) {
    std::vector<std::string> out;
    auto left = sim.control(boost::json::object{{"leftovers", true}});
    if (!left) {
        // The returned list is empty in this case too, so the failure is recorded here; otherwise
        // a check that no staging is left would pass when the host could not be asked.
        ADD_FAILURE() << left.error();
        return out;
    }
    for (const auto& d : left->at("directories").as_array()) out.emplace_back(d.as_string());
    return out;
}

// Reads lines up to the first that is not progress.
std::optional<boost::json::object> next_non_progress(RunningImport& import) {
    std::optional<boost::json::object> line;
    // The line announcing the operation is skipped along with the progress, so after a preview
    // request this returns the preview, the closing line or a result. It returns nothing when the
    // session ended without one of them.
    while ((line = import.next()) && (text(line->at("type")) == "archiveImportProgress" ||
                                      text(line->at("type")) == "archiveImportStarted")) {
    }
    return line;
}

// Whatever changed between preview and execute, nothing is restored: a
// changed staged archive is a data error, a changed destination library a
// conflict that asks for a new plan.
TEST_F(ArchiveRoundTrip, AChangeBetweenPreviewAndExecuteRefusesTheRestore) {
    const fs::path package = dir_.path / "changes.savfx";
    export_library(package);
    std::string id;
    std::size_t archive_bytes = 0;
    {
        RunningImport import(*destination_, dir_.path);
        import.send({{"type", "open"}, {"path", package.string()}, {"maximumArchiveBytes", 16777216}});
        auto opened = import.next();
        ASSERT_TRUE(opened && opened->contains("package"));
        id = text(opened->at("package").as_object().at("id"));
        // The archive's length is taken from the manifest so that the first case can overwrite the
        // staged file with as many bytes. The size then stays the same, and the changed content is
        // what has to be noticed.
        archive_bytes = static_cast<std::size_t>(opened->at("package")
                                                     .as_object()
                                                     .at("manifest")
                                                     .as_object()
                                                     .at("archive")
                                                     .as_object()
                                                     .at("sizeBytes")
                                                     .to_number<std::uint64_t>());
        ASSERT_TRUE(import.finish());
    }
    const struct {
        const char* name;
        const char* library;
        // Run between preview and execute, while the session waits for its next request. The first
        // case captures archive_bytes by reference, which has its final value by then.
        std::function<void(hostsim::testing::HostSim&)> change;
        const char* error;
        const char* category;
    } cases[] = {
        {"the staged archive rewritten with other bytes of its length", "CHGALIB",
         [&](hostsim::testing::HostSim& sim) {
             const auto dirs = staging_directories(sim);
             // There has to be exactly one staging directory, the one of the preview now waiting;
             // with a second one, front() might name the wrong directory.
             ASSERT_EQ(dirs.size(), 1u);
             ASSERT_TRUE(sim.control(boost::json::object{
                 {"ifsFile", boost::json::object{{"path", dirs.front() + "/archive.savf"},
                                                 {"text", std::string(archive_bytes, 'x')}}}}));
         },
         "pinned archive changed after preview", "Data"},
        {"the destination library created by another job", "CHGBLIB",
         [](hostsim::testing::HostSim& sim) { ASSERT_EQ(run_on_destination(sim, "QSYS/CRTLIB LIB(CHGBLIB)"), "ok"); },
         "destination library changed after preview; make a new plan", "Conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningImport import(*destination_, dir_.path);
        import.send(preview_request(package, id, c.library));
        auto preview = next_non_progress(import);
        ASSERT_TRUE(preview);
        ASSERT_EQ(text(preview->at("type")), "archiveImportPreview") << boost::json::serialize(*preview);
        ASSERT_EQ(text(preview->at("canExecute")), "true");
        c.change(*destination_);
        // The assertions inside the change return from the lambda alone, so a change that did not
        // work has to stop the test here, before execute is sent.
        if (HasFatalFailure()) return;
        import.send({{"type", "execute"}, {"operationId", text(preview->at("operationId"))}});
        auto result = next_non_progress(import);
        ASSERT_TRUE(result);
        EXPECT_EQ(text(result->at("type")), "archiveImportResult");
        EXPECT_EQ(text(result->at("ok")), "false");
        EXPECT_EQ(text(result->at("error")), c.error) << boost::json::serialize(*result);
        EXPECT_EQ(text(result->at("category")), c.category);
        // The refusal is reported in the result line with its category, while the session itself
        // ends without an error.
        EXPECT_TRUE(import.finish());
        for (const std::string member : {"HELLO", "BYE"}) {
            EXPECT_TRUE(member_records(*destination_, c.library, member).empty()) << member;
        }
        EXPECT_TRUE(staging_directories(*destination_).empty());
    }
}

// Objects and members packages restore their selection, and only it.
TEST_F(ArchiveRoundTrip, ObjectsAndMembersPackagesRestoreWhatTheySelected) {
    const struct {
        const char* name;
        voduzo::archive_export::CopySelection selection;
        // The keys in which the two previews differ: the destination and the policy that fits the
        // kind of package. They are merged into the common request below.
        boost::json::object preview;
        const char* library;
        std::vector<std::string> restored;
        // Members of the source library that the package did not select. SEEDLIB starts with no
        // members, so finding BYE there would mean that more than the selection was restored.
        std::vector<std::string> absent;
    } cases[] = {
        {"objects: the source file",
         {.kind = "objects",
          .library = "SRCLIB",
          .paths = {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE"},
          .relative_paths = {"QRPGLESRC.FILE"},
          .host = "127.0.0.1",
          .user = "TESTUSER",
          .ticket = "T"},
         {{"destination", "OBJLIB"}, {"libraryCreationPolicy", "createIfMissing"}},
         "OBJLIB",
         {"HELLO", "BYE"},
         {}},
        {"members: one member into an existing source file",
         {.kind = "members",
          .library = "SRCLIB",
          .source_file = "QRPGLESRC",
          .paths = {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"},
          .relative_paths = {"QRPGLESRC.FILE/HELLO.MBR"},
          .host = "127.0.0.1",
          .user = "TESTUSER",
          .ticket = "T"},
         {{"destination", "SEEDLIB"}, {"memberContainerPolicy", "existingOnly"}},
         "SEEDLIB",
         {"HELLO"},
         {"BYE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination library names the package file, so the two cases write OBJLIB.savfx and
        // SEEDLIB.savfx and do not overwrite each other.
        const fs::path package = dir_.path / (std::string(c.library) + ".savfx");
        export_selection(package, c.selection);
        if (HasFatalFailure()) return;
        RunningImport import(*destination_, dir_.path);
        import.send({{"type", "open"}, {"path", package.string()}, {"maximumArchiveBytes", 16777216}});
        auto opened = import.next();
        ASSERT_TRUE(opened && opened->contains("package")) << (opened ? boost::json::serialize(*opened) : "");
        const std::string id = text(opened->at("package").as_object().at("id"));
        EXPECT_EQ(text(opened->at("package").as_object().at("manifest").as_object().at("selection").as_object().at(
                      "kind")),
                  c.selection.kind);
        ASSERT_TRUE(import.finish());

        // The restore needs a new session, since the one that opened the package has been
        // finished. It is given the id so that it works on the same package.
        RunningImport restore(*destination_, dir_.path);
        boost::json::object request{{"type", "preview"},
                                    {"path", package.string()},
                                    {"expectedPackageId", id},
                                    {"maximumArchiveBytes", 16777216}};
        for (const auto& [key, value] : c.preview) request[key] = value;
        restore.send(request);
        auto preview = next_non_progress(restore);
        ASSERT_TRUE(preview);
        ASSERT_EQ(text(preview->at("type")), "archiveImportPreview") << boost::json::serialize(*preview);
        ASSERT_EQ(text(preview->at("canExecute")), "true") << boost::json::serialize(*preview);
        restore.send({{"type", "execute"}, {"operationId", text(preview->at("operationId"))}});
        auto result = next_non_progress(restore);
        ASSERT_TRUE(result);
        EXPECT_EQ(text(result->at("ok")), "true") << boost::json::serialize(*result);
        EXPECT_TRUE(restore.finish());
        for (const auto& member : c.restored) {
            const auto after = member_records(*destination_, c.library, member);
            // The comparison that follows would also hold for two empty objects, so the restored
            // member is first required to exist.
            EXPECT_FALSE(after.empty()) << member;
            EXPECT_EQ(boost::json::serialize(after), boost::json::serialize(member_records(*source_, "SRCLIB", member)))
                << member;
        }
        for (const auto& member : c.absent) EXPECT_TRUE(member_records(*destination_, c.library, member).empty());
        EXPECT_TRUE(staging_directories(*destination_).empty());
    }
}

// The browse lists the destination's libraries, from its QSYS root or one
// library, and refuses any deeper path.
TEST_F(ArchiveRoundTrip, TheBrowseListsTheDestinationsLibraries) {
    // A null refusal marks a path that can be browsed. SEEDLIB is expected in the list for the
    // QSYS root but not when SEEDLIB itself is browsed; the source file below it and the path
    // outside QSYS are both refused with the same text.
    const struct {
        const char* path;
        bool seeded_listed;
        const char* refusal;
    } cases[] = {
        {"/QSYS.LIB", true, nullptr},
        {"/QSYS.LIB/SEEDLIB.LIB", false, nullptr},
        {"/QSYS.LIB/SEEDLIB.LIB/QRPGLESRC.FILE", false, "Browse QSYS or one destination library"},
        {"/home/user", false, "Browse QSYS or one destination library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RunningImport import(*destination_, dir_.path);
        import.send({{"type", "browse"}, {"path", c.path}});
        auto line = import.next();
        auto done = import.finish();
        // A refused path ends the session with an error and writes no line at all, unlike a
        // refused restore, which is reported in a result line.
        if (c.refusal) {
            EXPECT_FALSE(line);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error()->display(), c.refusal);
            continue;
        }
        ASSERT_TRUE(done) << done.error()->display();
        ASSERT_TRUE(line);
        EXPECT_EQ(text(line->at("type")), "archiveImportLibraries");
        EXPECT_EQ(boost::json::serialize(line->at("cleanupWarnings")), "[null,null]");
        EXPECT_EQ(boost::json::serialize(line->at("warnings")), "[]");
        const auto& entries = line->at("entries").as_array();
        bool seeded = false;
        for (const auto& entry : entries) {
            // The entries must be libraries: the source file inside SEEDLIB may not appear, not
            // even when that library is the path browsed.
            EXPECT_NE(text(entry), "QRPGLESRC");
            seeded = seeded || text(entry) == "SEEDLIB";
        }
        EXPECT_EQ(seeded, c.seeded_listed) << boost::json::serialize(entries);
    }
}

// `cancel`, `close` and the end of input close the operation at every
// stage of a preview: the staging goes, nothing is restored, and the last
// line says so. The host's file server is held up (a throttled line) while
// the request goes in, so the stage is the one named.
TEST_F(ArchiveRoundTrip, CancelCloseAndTheEndOfInputCloseTheOperationAtEveryStage) {
    const fs::path package = dir_.path / "stages.savfx";
    export_library(package);
    std::string id;
    {
        RunningImport import(*destination_, dir_.path);
        import.send({{"type", "open"}, {"path", package.string()}, {"maximumArchiveBytes", 16777216}});
        auto opened = import.next();
        ASSERT_TRUE(opened && opened->contains("package"));
        id = text(opened->at("package").as_object().at("id"));
        ASSERT_TRUE(import.finish());
    }
    enum class Stage { Validating, Inspecting, AwaitingExecution, Restoring };
    enum class Ending { Cancel, Close, EndOfInput };
    const struct {
        const char* name;
        Stage stage;
        Ending ending;
        // Null is used by the validating cases alone. They are checked in their own branch, which
        // ends with continue, so the code after it can build a string_view from this pointer.
        const char* last_type;  // none: the session ends with the validation's error
        // True for the three cases that end while a preview awaits execution; in the others the
        // last line must not contain an operationId.
        bool with_operation = false;  // the closing line names the previewed operation
    } cases[] = {
        {"cancel while validating", Stage::Validating, Ending::Cancel, nullptr},
        {"close while validating", Stage::Validating, Ending::Close, nullptr},
        {"cancel while inspecting", Stage::Inspecting, Ending::Cancel, "archiveImportClosed"},
        {"close while inspecting", Stage::Inspecting, Ending::Close, "archiveImportClosed"},
        {"cancel awaiting execution", Stage::AwaitingExecution, Ending::Cancel, "archiveImportClosed", true},
        {"close awaiting execution", Stage::AwaitingExecution, Ending::Close, "archiveImportClosed", true},
        {"end of input awaiting execution", Stage::AwaitingExecution, Ending::EndOfInput, "archiveImportClosed",
         true},
        {"cancel while restoring", Stage::Restoring, Ending::Cancel, "archiveImportResult"},
        {"close while restoring", Stage::Restoring, Ending::Close, "archiveImportResult"},
    };
    // Slows the file server alone, so the control requests and the other servers keep answering. A
    // rate of 1 holds the import practically still, and 0 is used to let it run again.
    const auto throttle = [&](int rate) {
        ASSERT_TRUE(destination_->control(
            boost::json::object{{"throttle", boost::json::object{{"server", "file"}, {"bytesPerSecond", rate}}}}));
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The nine cases use STAGE1LIB to STAGE9LIB, so each previews a library that no earlier
        // case has named.
        const std::string library = "STAGE" + std::to_string(++n) + "LIB";
        // The queue of one is what gives send_taken() its meaning in the lambda below.
        RunningImport import(*destination_, dir_.path, 1);
        // After cancel or close this returns once the session has taken the request, which lets
        // the caller release the held stage knowing that the request came first. The end of input
        // just closes the queue and waits for nothing.
        const auto end = [&] {
            switch (c.ending) {
            case Ending::Cancel: import.send_taken({{"type", "cancel"}}); break;
            case Ending::Close: import.send_taken({{"type", "close"}}); break;
            case Ending::EndOfInput: import.end_input(); break;
            }
        };
        std::string operation;
        if (c.stage == Stage::Validating) {
            // The validation runs on the blocking pool: while every thread of
            // the pool is held, it waits there for its turn.
            const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
            // The count has to match the size of the blocking pool. With more tasks than threads
            // the latch would not reach zero and the wait would hang; with fewer, a free thread
            // could run the validation early. On a machine with 16 hardware threads it is 16; with
            // 2, or when the number is unknown and reported as 0, it is 4.
            std::latch holding(threads);
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            for (unsigned i = 0; i < threads; ++i) {
                // The future is captured by value because a task may still be waking up when this
                // block is left. The latch can be captured by reference, as each task is done with
                // it before it starts to wait.
                boost::asio::post(base::async::blocking_pool(), [&holding, released] {
                    holding.count_down();
                    released.wait();
                });
            }
            // From here on every counted task occupies a thread, so the validation requested next
            // has to queue behind them.
            holding.wait();
            import.send(preview_request(package, id, library));
            // The order matters: the preview is sent, the ending is taken by the session, and then
            // the threads are released. Releasing them earlier would let the validation finish
            // before the ending arrived.
            end();
            release.set_value();
            // The request was taken before the validation could run; the flag
            // it sets is seen by the validation's own check (the session ends
            // with its error) or, if the validation got there first, by the
            // session once the validation is done. Never is the package
            // previewed.
            const auto line = import.next();
            auto done = import.finish();
            if (line) {
                // This closing line carries no operationId, as the import was stopped before an
                // operation was announced.
                EXPECT_EQ(boost::json::serialize(*line), R"({"cancelled":true,"type":"archiveImportClosed"})");
                EXPECT_TRUE(done);
            } else {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error()->display(), "Package validation cancelled");
            }
            EXPECT_TRUE(staging_directories(*destination_).empty());
            continue;
        }
        if (c.stage == Stage::Inspecting) {
            // Held up at the destination's file connect: its seed exchange
            // has arrived and its answer crawls.
            const auto seed_exchanges = [&]() -> std::int64_t {
                // Counts the seed exchanges that the file server has received. No entry yet counts
                // as 0, and a failed control request gives -1, which the check on `before`
                // rejects.
                auto counts = destination_->control(boost::json::object{{"requestCounts", true}});
                if (!counts) return -1;
                const auto* file = counts->at("requests").as_object().if_contains("file");
                const auto* seeds = file ? file->as_object().if_contains("exchange-seeds") : nullptr;
                return seeds ? seeds->as_int64() : 0;
            };
            // Earlier cases and tests have already raised the counter on this shared host, so the
            // wait looks for a change from this value and not for a fixed number.
            const auto before = seed_exchanges();
            ASSERT_GE(before, 0);
            // The throttle is set before the preview is sent; otherwise the connection could be
            // through before it was held up.
            throttle(1);
            import.send(preview_request(package, id, library));
            while (seed_exchanges() == before) std::this_thread::yield();
            end();
            // Lifted after the session has taken the ending, so that the closing and the removal
            // of the staging run at full speed.
            throttle(0);
        } else {
            import.send(preview_request(package, id, library));
            auto preview = next_non_progress(import);
            ASSERT_TRUE(preview);
            ASSERT_EQ(text(preview->at("type")), "archiveImportPreview") << boost::json::serialize(*preview);
            operation = text(preview->at("operationId"));
            // The preview has been read at full speed, and the throttle comes on just before
            // execute, so it is the restore that is slowed.
            if (c.stage == Stage::Restoring) {
                // The restore reads the staged archive back first.
                throttle(1);
                import.send({{"type", "execute"}, {"operationId", operation}});
                // The first progress line shows that the restore has begun. Ending the operation
                // before it came could hit the session while it was still awaiting execution.
                auto started = import.next();
                ASSERT_TRUE(started);
                EXPECT_EQ(text(started->at("type")), "archiveImportProgress") << boost::json::serialize(*started);
                end();
                throttle(0);
            } else {
                end();
            }
        }
        // Progress written before the ending took effect may still be in the pipe, so it is
        // skipped to reach the closing or result line.
        auto last = next_non_progress(import);
        ASSERT_TRUE(last);
        EXPECT_EQ(text(last->at("type")), c.last_type) << boost::json::serialize(*last);
        // Once the restore has started, an ending is answered with a failed result that names the
        // cancellation, and not with a closing line.
        if (std::string_view(c.last_type) == "archiveImportResult") {
            EXPECT_EQ(text(last->at("ok")), "false");
            EXPECT_EQ(text(last->at("error")), "library copy cancelled") << boost::json::serialize(*last);
        }
        EXPECT_EQ(last->contains("operationId"), c.with_operation) << boost::json::serialize(*last);
        if (c.with_operation) { EXPECT_EQ(text(last->at("operationId")), operation); }
        EXPECT_TRUE(last->contains("report"));
        // No further line follows, and since finish() has not yet closed the queue for the cancel
        // and close cases, the empty result shows that the session ended on the request alone.
        EXPECT_FALSE(import.next());
        EXPECT_TRUE(import.finish());
        // HELLO is in the exported package, so a restore that had gone through in spite of the
        // ending would have left it in this library.
        EXPECT_TRUE(member_records(*destination_, library, "HELLO").empty());
        EXPECT_TRUE(staging_directories(*destination_).empty());
    }
}

}  // namespace
