// The export session in process against host-sim as its own process: the
// selection behind a ticket is given by a resolver the test controls, the
// request lines come through the mode's own queue, and every message line is
// read back from the file the writer wrote. A finished package is checked by
// unzip where it is installed.

#include "mount/src/archive_export/export_mode.hpp"
#include "mount/src/archive_export/evidence.hpp"
#include "mount/src/archive_export/mode_start.hpp"
#include "mount/src/tool_lines/request_lines.hpp"
#include "mount/src/archive_import/package/reader.hpp"

#include "base/async/runtime.hpp"
#include "base/async/core.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace voduzo::archive_export;

// A directory of the test's own, removed afterwards.
struct TempDir {
    // Stays empty when mkdtemp fails; SetUp tests for that, since joining a name to an empty path
    // would give a relative one and put the test's files in the working directory.
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the trailing X characters in place, so the template has to be a
        // writable string of its own, and afterwards it holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "archive-export-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        // The overload taking an error code is used so that a failed removal cannot throw out of
        // the destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Parses each line of the message file. A line that is not a JSON object fails the test but is
// left out of the result, so after such a failure the indexes no longer match the line numbers of
// the file.
std::vector<boost::json::object> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<boost::json::object> lines;
    for (std::string line; std::getline(in, line);) {
        // 1 << 24 is 16,777,216 bytes, well above the 65,536 allowed for request lines: that limit
        // applies to reading, and MessageWriter sets none on what it writes.
        auto value = base::json::read(line, {.max_bytes = 1 << 24, .max_depth = 64});
        if (!value || !value->is_object()) {
            ADD_FAILURE() << "not a JSON object line: " << line;
            continue;
        }
        lines.push_back(value->as_object());
    }
    return lines;
}

// Gives strings without their quotes and other values as JSON text, so a boolean compares as
// "true" and a number as its digits. The string "true" and the boolean true therefore look the
// same to a caller.
std::string str(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Temporary files are recognised by their name prefix, directly in the directory and not below it.
// Tests compare the list with an empty one, so that a failure prints the names that were left.
std::vector<std::string> leftovers(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".quovanta-")) names.push_back(name);
    }
    return names;
}

// One host-sim process serves the whole suite, while googletest builds a new fixture object for
// each test, so every test has its own directory. State a test leaves in the simulator would be
// seen by the tests after it.
class ExportSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.extra = boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
              {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]},
              {"name": "BYE", "type": "RPGLE", "lines": ["**FREE", "return;"]}]}]}]
        })")
                            .as_object();
        auto sim = hostsim::testing::HostSim::start(std::move(options));
        // The reason is kept rather than asserted here, so that SetUp can fail each test with it;
        // sim_ stays null, which is the sign of a failed start.
        if (!sim) {
            start_error_ = sim.error();
            return;
        }
        sim_ = std::move(*sim);
    }
    // Destroys the simulator when the suite ends instead of leaving it to the destruction of
    // static objects after main.
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        if (!sim_) GTEST_FAIL() << "host-sim did not start: " << start_error_;
        ASSERT_FALSE(dir_.path.empty());
    }

    // The ports are asked of the running simulator for each session. The user is in lower case
    // here and in upper case in member_selection(), and the sessions that succeed show that the
    // two count as the same profile.
    SourceConnection source() const {
        SourceConnection c;
        c.host = "127.0.0.1";
        c.user = "testuser";
        c.password = base::SecureString(std::string_view("Secret1"));
        c.ports.signon_port = sim_->port("signon");
        c.ports.command_port = sim_->port("command");
        c.ports.file_port = sim_->port("file");
        return c;
    }

    // paths and relative_paths run in parallel, one entry per member, so a test that changes one
    // must change the other. The order HELLO, BYE matters too: the manifest is expected to keep
    // it.
    static CopySelection member_selection() {
        return CopySelection{.kind = "members",
                             .library = "SRCLIB",
                             .source_file = "QRPGLESRC",
                             .paths = {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR",
                                       "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/BYE.MBR"},
                             .relative_paths = {"QRPGLESRC.FILE/HELLO.MBR", "QRPGLESRC.FILE/BYE.MBR"},
                             .host = "127.0.0.1",
                             .user = "TESTUSER",
                             .ticket = "T1"};
    }

    // result is what the session itself returned, and lines is what it wrote. A cancelled export
    // shows why both are needed: result is a success while the last line says ok is false.
    struct Outcome {
        base::Result<void> result;
        std::vector<boost::json::object> lines;
    };

    // Runs one session: `requests` are queued before it starts, and the
    // input ends there unless `input_stays_open`; `second` is what the
    // resolver answers after the first call, once `wait_for_cancel` (when
    // set) has seen the flag set.
    Outcome run_session(const std::vector<std::string>& requests, CopySelection first,
                        std::optional<CopySelection> second = std::nullopt, bool wait_for_cancel = false,
                        bool input_stays_open = false) {
        // The queue is filled on this thread before a consumer exists, and push waits while the
        // queue is full, so more requests than the capacity would block here for good. 64 leaves
        // ample room.
        auto queue = std::make_shared<RequestQueue>(64);
        // The line feed is added because the real reader hands each line over with its line feed
        // included.
        for (const auto& line : requests) queue->push(parse_input(line + "\n"));
        // After close, the consumer gets the remaining items and then nullopt. Without it, a
        // session that asks for one more request waits, so it has to end for a reason other than
        // the end of input.
        if (!input_stays_open) queue->close();
        rudiv::transfer::CancelFlag cancel;
        const fs::path out = dir_.path / "messages.jsonl";
        // Truncation matters because a test may run several sessions over the same file; each run
        // has to start empty, or the lines of the previous case would be read again.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // An ASSERT macro returns without a value, which does not compile in a function that
        // returns an Outcome, so the check is an EXPECT.
        EXPECT_GE(fd, 0);
        voduzo::tool_lines::MessageWriter writer(fd);
        // Has to come before the resolver is built, because its [=] capture copies the flag as it
        // is at that moment. The session receives the same flag through its inputs, and the
        // resolver's wait ends only once its own copy shows the cancellation.
        cancel = rudiv::transfer::new_cancel_flag();
        // Held by a shared pointer so that copies of the resolver count together, and so that a
        // lambda that is not mutable can still raise the number.
        auto calls = std::make_shared<int>(0);
        // A coroutine lambda reaches its captures through the lambda object, so that object has to
        // outlive every call still in progress. The local copy here lives until the session has
        // ended.
        SelectionResolver resolve = [=](std::uint32_t mount_id,
                                        std::string ticket) -> base::async::Awaitable<base::Result<CopySelection>> {
            // Only EXPECT works here: the plain return inside an ASSERT macro is not allowed in a
            // coroutine.
            EXPECT_EQ(mount_id, 0x1234ABCDu);
            EXPECT_EQ(ticket, "T1");
            // The count is read before it is raised: the first call sees 0 and gets `first`, later
            // calls see 1 or more and go on to the second answer.
            if ((*calls)++ == 0) co_return first;
            // Holds the second answer back until the session has acted on the queued cancel or
            // close line, which makes the cancellation tests independent of timing. Yielding gives
            // the thread back so that the session can read that line; if the flag were never set,
            // the test would hang here.
            if (wait_for_cancel) {
                while (!rudiv::transfer::is_cancelled(cancel)) co_await base::async::yield_now();
            }
            // Without a second selection the answer stays the same, which the session takes as an
            // unchanged source.
            co_return second.value_or(first);
        };
        // Declared after the queue and the writer, so it is destroyed before them; the inputs hold
        // plain pointers to both, and work on the runtime must not outlive what they point to.
        base::async::Runtime runtime({.worker_threads = 2});
        SessionInputs inputs{.requests = queue.get(),
                             .source_mount_id = 0x1234ABCDu,
                             .ticket = "T1",
                             .source = source(),
                             .resolve = resolve,
                             .writer = &writer,
                             .mount_table = {},
                             .cancel = cancel};
        // block_on keeps this thread until the session has ended; the lines start empty and are
        // filled from the file afterwards.
        Outcome outcome{runtime.block_on(voduzo::archive_export::run_session(std::move(inputs))), {}};
        ::close(fd);
        // MessageWriter writes straight to the descriptor without a buffer of its own, so the
        // lines of the finished session are already in the file.
        outcome.lines = lines_of(out);
        return outcome;
    }

    // The size limit of 1 << 24 matches the one the first test gives the package reader, so a
    // package made from this request can be opened again.
    std::string export_line(const fs::path& path, bool overwrite = false) const {
        boost::json::object request{{"type", "export"},
                                    {"outputPath", path.string()},
                                    {"maximumArchiveBytes", 1 << 24},
                                    {"targetRelease", "*CURRENT"}};
        // The field is left out rather than sent as false, so ordinary requests also cover the
        // default, which is to refuse an existing destination.
        if (overwrite) request["overwrite"] = true;
        return boost::json::serialize(request);
    }

    static inline std::unique_ptr<hostsim::testing::HostSim> sim_;
    static inline std::string start_error_;
    TempDir dir_;
};

// The whole successful path: the order of the messages, the agreement between messages, report and
// file on disk, and then the package read back by the import side's reader. The request asks for
// members.zip and the package is members.savfx, so the extension is replaced, not appended.
TEST_F(ExportSession, AMemberSelectionBecomesAPackageWhoseManifestNamesWhatWasSaved) {
    const fs::path target = dir_.path / "members.zip";
    // The input is left open, so the session has to finish once its export is done, without
    // waiting for the end of input.
    auto outcome = run_session({export_line(target)}, member_selection(), std::nullopt, false, true);
    ASSERT_TRUE(outcome.result) << outcome.result.error()->display();
    // The start, packaging and result lines are the least a good run writes. Fewer would make the
    // index size() - 2 below overlap the first line or wrap around.
    ASSERT_GE(outcome.lines.size(), 3u);
    const auto& started = outcome.lines.front();
    EXPECT_EQ(str(started.at("type")), "archiveExportStarted");
    EXPECT_EQ(str(started.at("path")), (dir_.path / "members.savfx").string());
    EXPECT_EQ(started.at("operationId").as_string().size(), 32u);
    const auto& result = outcome.lines.back();
    // Fatal checks, because the fields read further down would throw if this were another message
    // or a failed result; the whole message is printed to show the host's reason.
    ASSERT_EQ(str(result.at("type")), "archiveExportResult") << boost::json::serialize(result);
    ASSERT_EQ(str(result.at("ok")), "true") << boost::json::serialize(result);
    // With five lines, index 3 is the packaging line and index 4 the result, which leaves 1 and 2
    // for the byte progress loop below. With three lines that loop does not run.
    const auto& packaging = outcome.lines[outcome.lines.size() - 2];
    // Compares the whole object, so a byte count or any other extra field on the packaging line
    // fails the test.
    EXPECT_EQ(packaging, (boost::json::object{{"type", "archiveExportProgress"}, {"phase", "Packaging"}}));
    // Byte progress only between the start and the packaging line.
    for (std::size_t i = 1; i + 2 < outcome.lines.size(); ++i) {
        EXPECT_EQ(str(outcome.lines[i].at("type")), "archiveExportProgress");
        EXPECT_TRUE(outcome.lines[i].contains("bytesCopied"));
    }
    const auto& file = result.at("file").as_object();
    const fs::path package = dir_.path / "members.savfx";
    EXPECT_EQ(str(file.at("path")), package.string());
    // packageBytes is the size of the finished file on disk, while archiveBytes, compared further
    // down with the report's bytesExported, counts the archive carried inside it.
    EXPECT_EQ(file.at("packageBytes").to_number<std::uint64_t>(), fs::file_size(package));
    const auto& report = result.at("report").as_object();
    EXPECT_EQ(str(report.at("operationId")), str(started.at("operationId")));
    EXPECT_EQ(str(report.at("bytesExported")), str(file.at("archiveBytes")));
    EXPECT_EQ(str(report.at("remoteOutcomeUnknown")), "false");
    EXPECT_FALSE(report.at("sourceJob").as_string().empty());
    bool saved = false;
    for (const auto& command : report.at("commands").as_array()) {
        const auto& c = command.as_object();
        // Exactly command, messages and returnCode. The engine's command record holds a further
        // text field, which must not appear in the report.
        EXPECT_EQ(c.size(), 3u);
        if (c.at("command").as_string().starts_with("QSYS/SAVOBJ")) saved = true;
    }
    EXPECT_TRUE(saved) << boost::json::serialize(report);
    // Checked before the package is opened, because the reader below is given this same directory
    // for its own temporary files.
    EXPECT_TRUE(leftovers(dir_.path).empty());

    // The package reads back, and its manifest names the two members.
    voduzo::archive_import::package::OpenOptions open;
    open.maximum_archive_bytes = 1 << 24;
    open.temp_directory = dir_.path;
    auto opened = voduzo::archive_import::package::open_package(package.string(), open);
    ASSERT_TRUE(opened) << opened.error()->display();
    EXPECT_EQ(opened->manifest.kind, voduzo::package::SelectionKind::Members);
    EXPECT_EQ(opened->manifest.source_file, "QRPGLESRC");
    // The manifest holds bare member names in the order of the selection, without the path or the
    // .MBR ending.
    EXPECT_EQ(opened->manifest.members, (std::vector<std::string>{"HELLO", "BYE"}));
    EXPECT_EQ(opened->manifest.archive_sha256, str(file.at("sha256")));
    const auto evidence = voduzo::archive_import::package::evidence_of(opened->manifest);
    // The inventory entry is name, object type, member and attribute. Either attribute is accepted
    // for the member, so the test fixes the entry but not which of the two is recorded.
    EXPECT_TRUE(evidence.inventory.contains({"QRPGLESRC", "*FILE", "HELLO", "RPGLE"}) ||
                evidence.inventory.contains({"QRPGLESRC", "*FILE", "HELLO", "PF"}));

    // The outside check runs only where the shell finds unzip; elsewhere the test passes on the
    // reader's checks alone.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
        // -t makes unzip read and verify every entry without extracting anything, so the directory
        // stays as it was.
        const std::string command = "unzip -t '" + package.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

// Each case starts from an existing package that the request is allowed to replace, then makes the
// export end without success. The earlier bytes have to survive, which means the new package may
// take the name only after everything has succeeded.
TEST_F(ExportSession, AFailedOrCancelledExportLeavesTheExistingPackageAndNoTemporaryFile) {
    struct Case {
        std::string what;
        std::vector<std::string> extra_lines;
        std::optional<CopySelection> second;
        bool wait_for_cancel;
        // Empty when the session is expected to return an error itself and write no result line;
        // `error` is then compared with that error instead of with the last message.
        std::string last_type;
        std::string error;
    };
    // Drops BYE from both lists so that they stay parallel, leaving a selection of HELLO alone
    // that differs from the first answer.
    auto changed = member_selection();
    changed.paths.pop_back();
    changed.relative_paths.pop_back();
    // A cancel or close ends in a result message with ok false and a session that succeeded, while
    // a changed selection ends the session with an error. The extra field on the close line shows
    // that such fields do not stop it from being read.
    const std::vector<Case> cases = {
        {"cancel during the export", {R"({"type":"cancel"})"}, std::nullopt, true, "archiveExportResult",
         "library copy cancelled"},
        {"close during the export", {R"({"type":"close","extra":1})"}, std::nullopt, true, "archiveExportResult",
         "library copy cancelled"},
        {"selection changed in the mount", {}, changed, false, "", "The source selection changed; reopen Save to file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path package = dir_.path / "kept.savfx";
        {
            // The inner scope closes the stream, so the bytes are in the file before the session
            // looks at it.
            std::ofstream existing(package, std::ios::binary);
            existing << "the earlier package";
        }
        // Without overwrite the request would be refused because the package exists, and the
        // export would not get as far as the point each case is about.
        std::vector<std::string> requests = {export_line(package, true)};
        requests.insert(requests.end(), c.extra_lines.begin(), c.extra_lines.end());
        // With the input open, the queued line is the only thing on the input side that can stop
        // the export.
        auto outcome = run_session(requests, member_selection(), c.second, c.wait_for_cancel, true);
        ASSERT_FALSE(outcome.lines.empty());
        // Written in all three cases, which shows that the failure comes after the start was
        // announced, the changed selection included.
        EXPECT_EQ(str(outcome.lines.front().at("type")), "archiveExportStarted");
        if (c.last_type.empty()) {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error()->display(), c.error);
        } else {
            ASSERT_TRUE(outcome.result) << outcome.result.error()->display();
            const auto& last = outcome.lines.back();
            EXPECT_EQ(str(last.at("type")), c.last_type);
            EXPECT_EQ(str(last.at("ok")), "false");
            EXPECT_EQ(str(last.at("error")), c.error);
            // The failure report carries the identifier of the start line, so whoever reads the
            // messages can match the two.
            EXPECT_EQ(str(last.at("report").as_object().at("operationId")), str(outcome.lines.front().at("operationId")));
        }
        EXPECT_EQ(text_of(package), "the earlier package");
        EXPECT_EQ(leftovers(dir_.path), std::vector<std::string>{});
    }
}

// Every case has to end with an error and no message at all, not even archiveExportStarted. The
// cases cover the request line, then the destination, then the selection the resolver returns.
TEST_F(ExportSession, RequestsAreCheckedBeforeAnyHostIsAsked) {
    const fs::path existing = dir_.path / "there.savfx";
    { std::ofstream(existing) << "x"; }
    // The request below names "folder" without an extension; the session adds .savfx and so meets
    // this directory. Overwrite is set there to show that permission to replace does not extend to
    // directories.
    fs::create_directory(dir_.path / "folder.savfx");
    auto other_user = member_selection();
    other_user.user = "SOMEONE";
    // Can only fail on the user name, since the rest is the valid member selection.
    auto other_case_host = member_selection();
    // Still holds the two member paths, so calling it a library breaks the rule that a library
    // selection has a single path.
    other_case_host.kind = "library";
    other_case_host.host = "127.0.0.1";
    struct Case {
        std::string what;
        std::vector<std::string> requests;
        CopySelection selection;
        std::string error;
    };
    // A missing, unreadable or different first request gives one and the same error; the parser's
    // own text is not passed on. A readable export request with a bad path gets an error about the
    // path instead.
    const std::vector<Case> cases = {
        {"no request at all", {}, member_selection(), "An export request is required"},
        {"cancel first", {R"({"type":"cancel"})"}, member_selection(), "An export request is required"},
        {"close first", {R"({"type":"close"})"}, member_selection(), "An export request is required"},
        {"not JSON", {"{export"}, member_selection(), "An export request is required"},
        {"an extra field",
         {R"({"type":"export","outputPath":"/tmp/a","maximumArchiveBytes":1,"targetRelease":"*CURRENT","x":1})"},
         member_selection(), "An export request is required"},
        {"a relative path", {R"({"type":"export","outputPath":"a.savfx","maximumArchiveBytes":1,"targetRelease":"*CURRENT"})"},
         member_selection(), "Choose an absolute save-file path"},
        {"an existing package", {export_line(existing)}, member_selection(),
         "The destination exists; confirm replacement or choose another name"},
        {"a folder in the way", {export_line(dir_.path / "folder", true)}, member_selection(),
         "The destination must be a regular file, not a directory or link"},
        {"another profile's selection", {export_line(dir_.path / "a")}, other_user,
         "Select an item on the expected source mount"},
        {"a library selection of two paths", {export_line(dir_.path / "b")}, other_case_host,
         "Select one library, objects from one library, or members from one source file"},
    };
    const auto before = text_of(existing);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The input is closed here, so the case without requests sees the end of input at once
        // instead of waiting for a line.
        auto outcome = run_session(c.requests, c.selection);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error()->display(), c.error);
        EXPECT_TRUE(outcome.lines.empty());
        EXPECT_EQ(leftovers(dir_.path), std::vector<std::string>{});
    }
    // Checked once after all cases: neither the refused replacement nor any later case may have
    // touched the file.
    EXPECT_EQ(text_of(existing), before);
}

TEST(ExportRequests, LinesReadAsTheirRecordOrTheReadersError) {
    struct Case {
        std::string line;
        std::optional<Input::Type> type;  // none: an error item
        std::string output_path;
        bool overwrite = false;
    };
    // The line ending stands in a separate literal because a raw string would keep the backslash
    // as text. A limit of 0 is read and -1 is not; CR LF is accepted as white space, while a
    // second value after the object is an error. Type names are case-sensitive, and cancel
    // tolerates unknown fields.
    const std::vector<Case> cases = {
        {R"({"type":"export","outputPath":"/x/y","maximumArchiveBytes":5,"targetRelease":"V7R4M0"})" "\n",
         Input::Type::Export, "/x/y"},
        {R"({"overwrite":true,"type":"export","outputPath":"/x","maximumArchiveBytes":0,"targetRelease":"*CURRENT"})" "\r\n",
         Input::Type::Export, "/x", true},
        {R"({"type":"export","outputPath":"/x","maximumArchiveBytes":-1,"targetRelease":"*CURRENT"})" "\n", std::nullopt},
        {R"({"type":"export","outputPath":"/x","targetRelease":"*CURRENT"})" "\n", std::nullopt},
        {R"({"type":"export","outputPath":"/x","maximumArchiveBytes":1,"targetRelease":"*CURRENT","overwrite":"yes"})" "\n",
         std::nullopt},
        {R"({"type":"cancel","anything":[1,2]})" "\n", Input::Type::Cancel},
        {R"({"type":"close"})" "\n", Input::Type::Close},
        {R"({"type":"Close"})" "\n", std::nullopt},
        {R"(["export"])" "\n", std::nullopt},
        {"\n", std::nullopt},
        {R"({"type":"close"} {})" "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto item = parse_input(c.line);
        if (!c.type) {
            ASSERT_FALSE(item);
            // Only the presence of a text is required, so the wording of the JSON reader may
            // change without breaking this test.
            EXPECT_FALSE(item.error().empty());
            continue;
        }
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item->type, *c.type);
        // For cancel and close the expected path is empty and overwrite false, so these fields
        // must keep their defaults.
        EXPECT_EQ(item->output_path, c.output_path);
        EXPECT_EQ(item->overwrite, c.overwrite);
    }
}

TEST(ExportRequests, SelectionsBecomeExportRequestsOfOneContainer) {
    struct Case {
        CopySelection selection;
        std::string release;
        std::string error;  // empty: accepted
    };
    // Sets only the kind and the paths. The accepted members case therefore shows that the source
    // file can be taken from the path, without source_file or relative_paths.
    auto sel = [](std::string kind, std::vector<std::string> paths) {
        CopySelection selection;
        selection.kind = std::move(kind);
        selection.paths = std::move(paths);
        return selection;
    };
    // An unknown kind gets the same error as too many containers. Releases are accepted in either
    // case and come out in upper case, so "*current" becomes "*CURRENT", while "R7" is refused.
    const std::vector<Case> cases = {
        {sel("library", {"/QSYS.LIB/SRCLIB.LIB"}), "v7r4m0", ""},
        {sel("library", {"/QSYS.LIB/A.LIB", "/QSYS.LIB/B.LIB"}), "*CURRENT",
         "Select one library, objects from one library, or members from one source file"},
        {sel("file", {"/QSYS.LIB/A.LIB"}), "*CURRENT",
         "Select one library, objects from one library, or members from one source file"},
        {sel("objects", {"/QSYS.LIB/A.LIB/P.PGM", "/QSYS.LIB/A.LIB/D.DTAARA"}), "*current", ""},
        {sel("members", {"/QSYS.LIB/A.LIB/S.FILE/M.MBR"}), "*CURRENT", ""},
        {sel("library", {"/QSYS.LIB/SRCLIB.LIB"}), "R7", "<any>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection.kind + " " + c.release);
        auto request = request_from_selection(c.selection, 4096, c.release);
        if (c.error.empty()) {
            ASSERT_TRUE(request) << request.error().display();
            EXPECT_EQ(request->max_archive_bytes, 4096u);
            // Relies on v7r4m0 being the one accepted release in the table other than *CURRENT; a
            // new accepted case with another release needs its own expected value.
            EXPECT_EQ(request->target_release, c.release == "v7r4m0" ? "V7R4M0" : "*CURRENT");
        } else {
            ASSERT_FALSE(request);
            // "<any>" asks only that the request is refused and leaves the text open.
            if (c.error != "<any>") { EXPECT_EQ(request.error().display(), c.error); }
        }
    }
}

// Fills an outcome by hand and compares the complete text, so a renamed, added or missing key in
// the report fails here.
TEST(ExportRequests, AReportIsWrittenWithItsCommandsInOrder) {
    rudiv::transfer::export_::ExportOutcome outcome;
    outcome.record.operation_id = "00112233445566778899aabbccddeeff";
    outcome.record.source_job = "123456/TESTUSER/QZRCSRVS";
    outcome.record.bytes_copied = 1056;
    outcome.record.phase = rudiv::transfer::TransferPhase::CheckingArchive;
    outcome.record.cleanup_warnings = {"could not remove /tmp/x"};
    outcome.warnings = {"CPF3774: not all saved"};
    // An untouched reply has to appear as returnCode 0 with an empty messages array, not as
    // missing fields.
    outcome.record.commands.push_back({"QSYS/CHKOBJ OBJ(A/B) OBJTYPE(*PGM)", {}, "source"});
    rudiv::transfer::CommandRecord saved{"QSYS/SAVOBJ", {}, "source"};
    saved.reply.return_code = 1;
    // The last number has no counterpart in the expected text: a message is reported by id,
    // severity and text alone.
    saved.reply.messages.push_back({"CPF3774", "not all saved", 40, 0});
    outcome.record.commands.push_back(saved);
    outcome.remote_outcome_unknown = true;
    // Sorting affects the keys of objects only; the commands array keeps the order in which the
    // commands were recorded, CHKOBJ before SAVOBJ.
    const auto text = base::json::write_sorted(report_json(outcome));
    ASSERT_TRUE(text);
    // The literals need the json delimiter because the text itself contains a closing parenthesis
    // followed by a quote, after *PGM, which would end a plain raw string.
    EXPECT_EQ(*text,
              R"json({"bytesExported":1056,"cleanupWarnings":["could not remove /tmp/x"],"commands":[)json"
              R"json({"command":"QSYS/CHKOBJ OBJ(A/B) OBJTYPE(*PGM)","messages":[],"returnCode":0},)json"
              R"json({"command":"QSYS/SAVOBJ","messages":[{"id":"CPF3774","severity":40,"text":"not all saved"}],"returnCode":1}],)json"
              R"json("operationId":"00112233445566778899aabbccddeeff","phase":"CheckingArchive","remoteOutcomeUnknown":true,)json"
              R"json("sourceJob":"123456/TESTUSER/QZRCSRVS","warnings":["CPF3774: not all saved"]})json");
}

TEST(ExportRequests, MountIdsAreHexadecimalOf32BitsAtMost) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
        std::string error;
    };
    // The limit is on the value, not the length: ten digits with leading zeros give 1. "100000000"
    // reaches 0x10000000 after eight digits, and the ninth multiplies it by 16 to 0x100000000, one
    // above the largest 32-bit value. A lone "+" is an invalid digit, not an empty string.
    const std::vector<Case> cases = {
        {"1234abcd", 0x1234ABCDu, ""},
        {"1234ABCD", 0x1234ABCDu, ""},
        {"+FFFFFFFF", 0xFFFFFFFFu, ""},
        {"0000000001", 1u, ""},
        {"100000000", std::nullopt, "number too large to fit in target type"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"12 3", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = voduzo::tool_lines::parse_source_mount_id(c.text);
        if (c.value) {
            ASSERT_TRUE(id) << id.error();
            EXPECT_EQ(*id, *c.value);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error(), c.error);
        }
    }
}

// Builds a manifest on the export side and turns it back with the import side's functions, so a
// change to one side that the other does not follow shows up here without a host or a package
// file.
TEST(ExportRequests, TheManifestAndTheEnginesEvidenceConvertBothWays) {
    using namespace rudiv::transfer;
    struct Case {
        std::string what;
        ExportSelection selection;
    };
    // One case for each kind of selection. The object name D.X contains a dot, so a conversion
    // that splits name and type at the first dot would not give it back.
    const std::vector<Case> cases = {
        {"library", LibrarySelection{}},
        {"objects", ObjectItems{{{"P", "*PGM", ""}, {"D.X", "*DTAARA", ""}}}},
        {"members", MemberItems{"QRPGLESRC", "", {{"QRPGLESRC", "*FILE", "A"}, {"QRPGLESRC", "*FILE", "B"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        voduzo::archive_export::package::VerifiedExport done;
        done.request.source_library = "LIB";
        done.request.target_release = "V7R3M0";
        done.request.selection = c.selection;
        // The same evidence is used for all three selections, and it has to come back whole even
        // where it names objects outside the selection.
        done.evidence.inventory = {{"P", "*PGM", "", "CLP"}, {"QRPGLESRC", "*FILE", "A", "RPGLE"}};
        done.evidence.owners = {{{"P", "*PGM"}, "QPGMR"}};
        done.command_ccsid = 37;
        done.archive_bytes = 528;
        // 64 characters is the length of a SHA-256 digest in hexadecimal.
        done.archive_sha256 = std::string(64, 'a');
        // The time is passed in rather than read from the clock, so the manifest's creation time
        // can be compared exactly.
        const auto manifest = voduzo::archive_export::package::build_manifest(done, 1700000000);
        EXPECT_EQ(manifest.source_library, "LIB");
        EXPECT_EQ(manifest.requested_target_release, "V7R3M0");
        EXPECT_EQ(manifest.created_at_unix_seconds, 1700000000u);
        EXPECT_EQ(voduzo::archive_import::package::selection_of(manifest), c.selection);
        const auto evidence = voduzo::archive_import::package::evidence_of(manifest);
        EXPECT_EQ(evidence.inventory, done.evidence.inventory);
        EXPECT_EQ(evidence.owners, done.evidence.owners);
        // get_if gives null for the other two kinds, so the checks on member names and source file
        // run only for the members case.
        if (const auto* members = std::get_if<MemberItems>(&c.selection)) {
            EXPECT_EQ(manifest.members, (std::vector<std::string>{"A", "B"}));
            EXPECT_EQ(manifest.source_file, members->source_file);
        }
    }
}

}  // namespace
