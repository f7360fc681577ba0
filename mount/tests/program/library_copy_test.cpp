// `voduzo-mount --library-copy` as its own process: its environment and
// probes, the request lines and the exact message lines it answers, against
// two host-sim processes (127.0.0.1 and 127.0.0.2 on the same ports, with
// their own serial numbers) and a stub of the source mount's command pipe
// that the test serves in the child's runtime directory.

#include "mount/tests/program/child_process.hpp"

#include "mount/src/library_copy/session.hpp"
#include "mount/src/library_copy/tool.hpp"
#include "mount/src/tool_lines/request_lines.hpp"

#include "base/json/writer.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/regex.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

namespace json = boost::json;
using program_test::Child;

// This number appears in three forms that must agree: "beef" in the child's environment, 0000BEEF
// in the name of the command pipe and 0000BEEF in the mount table.
constexpr std::uint32_t kSourceMount = 0x0000BEEF;
// The two hosts have the same user name but different passwords, so a sign-in that mixed up the
// two sides would be refused.
constexpr std::string_view kSourcePassword = "Secret1";
constexpr std::string_view kDestinationPassword = "Secret2";

// What the stub source mount answers a request with (the parsed request in,
// the whole reply line out, line feed included); empty: close unanswered.
using Answer = std::function<std::string(const json::object& request)>;

// The source mount's command pipe, served by the test: every connection gets
// one request line and the answer of `answer`.
class SourceMountPipe {
public:
    // Does the whole set-up before it returns: directory, socket path, bind, listen, and only then
    // the thread. A child started afterwards can therefore connect at once. On failure fd_ is -1
    // and no thread runs; tests check listening() before they go on.
    SourceMountPipe(const std::string& runtime_dir, std::uint32_t mount_id, Answer answer)
        : answer_(std::move(answer)) {
        const std::string directory = runtime_dir + "/voduzo";
        ::mkdir(directory.c_str(), 0700);
        char name[64];
        // The id is padded to eight upper-case digits, so 0xBEEF gives VODUZO.Command.0000BEEF.
        // The program must build the same name from its own mount id to find this socket.
        std::snprintf(name, sizeof name, "\\\\.\\pipe\\VODUZO.Command.%08X", mount_id);
        auto path = platform::local_pipe::socket_path_for_pipe(directory, name);
        if (!path) return;
        path_ = *path;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        // listen is tried only if bind succeeded; either failure closes the socket and leaves the
        // object not listening.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // The thread comes last because serve() reads fd_ as soon as it runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag ends the loop, shutdown wakes a thread that is blocked in
    // accept4, and join waits for it. Only then is the descriptor closed, so its number cannot be
    // reused while the thread may still use it.
    ~SourceMountPipe() {
        stopping_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    // Returns a copy made under the lock, because the serving thread may be adding a request at
    // the same moment.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves one connection at a time on the pipe's own thread, so the answer function runs there
    // and not on the test's thread.
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A negative result is the normal way out, as the destructor's shutdown makes accept4
            // fail.
            if (client < 0) return;
            // The line is read byte by byte up to the line feed, which is not stored. The end of
            // the connection ends it as well, so an unfinished line is still recorded.
            std::string line;
            char c = 0;
            while (::recv(client, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
            {
                // The request is recorded before it is answered, so once the child has its reply,
                // requests() already contains the request. The lock is released before the answer
                // function runs.
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            std::string reply;
            // A line that is not a JSON object, or lacks a member the answer function reads,
            // throws. The reply then stays empty and the connection is closed unanswered, instead
            // of the exception ending the test process from this thread.
            try {
                reply = answer_(json::parse(line).as_object());
            } catch (...) {
            }
            // MSG_NOSIGNAL turns a client that has already gone into a failed send; otherwise
            // SIGPIPE would end the test process.
            if (!reply.empty()) (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    Answer answer_;
    std::string path_;
    // Stays -1 while nothing is listening; listening() and the destructor rely on it.
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The reply of a source mount to `request`: its own identity, `type`, and the
// members given.
std::string mount_reply(const json::object& request, std::string_view type, json::object members) {
    // The id and zizirUr are copied from the request, so a reply matches the request it answers. A
    // request without them makes at() throw, and serve() then closes the connection without a
    // reply.
    members["id"] = request.at("id");
    members["version"] = 1;
    members["zizirUr"] = request.at("zizirUr");
    members["type"] = type;
    return json::serialize(members) + "\n";
}

// A source mount that answers the library-copy context of a path with the
// library SRCLIB of the first host.
std::string srclib_copy_context(const json::object& request) {
    // Any other request type gets an empty reply, which closes the connection unanswered, so a
    // copy that asked for something else would not get what it needs.
    if (request.at("type") != "getLibraryCopyContext") return {};
    return mount_reply(request, "libraryCopyContext",
                       {{"ok", true},
                        {"selection", json::object{{"library", "SRCLIB"}, {"host", "127.0.0.1"}, {"user", "TESTUSER"}}}});
}

// Builds the selection a mount reports for a ticket. Host and user are fixed to those of the
// source side and relativePaths is empty. The source file is a JSON value, so that nullptr can
// stand for "none", as for a whole library.
json::object selection_json(std::string kind, std::string library, json::value source_file,
                            std::vector<std::string> paths, std::string ticket) {
    json::array path_array;
    for (auto& p : paths) path_array.emplace_back(p);
    return json::object{{"kind", kind},           {"library", library},          {"sourceFile", source_file},
                        {"paths", path_array},    {"relativePaths", json::array()}, {"host", "127.0.0.1"},
                        {"user", "TESTUSER"},     {"ticket", ticket}};
}

// The one host-sim configuration of each side.
json::object source_host_config() {
    // One library with one source file and two members of three and four lines. The copy tests
    // count on these: a whole-library copy must report two members, and the records at the
    // destination are compared with these.
    return json::parse(R"({
      "serialNumber": "SIMSRC01",
      "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG sources", "attribute": "PF-SRC", "members": [
          {"name": "HELLO", "type": "RPGLE", "text": "greets", "lines": ["**FREE", "dsply 'hello';", "return;"]},
          {"name": "WORLD", "type": "RPGLE", "text": "the world", "lines": ["**FREE", "dsply 'world';", "*inlr = *on;", "return;"]}]}]}]
    })")
        .as_object();
}

// Both simulated hosts are started once and shared by the tests of this suite, so what a copy
// leaves on the destination is still there for later tests. That is why the copying tests use
// different destination libraries: COPYLIB, DESTLIB and CANCLIB.
class LibraryCopyTool : public ::testing::Test {
public:
    // Starts the source first, because the destination needs its port numbers. If either host does
    // not start, the reason is kept and SetUp() skips each test, instead of failing where the
    // second address cannot be used.
    static void SetUpTestSuite() {
        auto source = hostsim::testing::HostSim::start(
            {.users = {{"TESTUSER", std::string(kSourcePassword)}},
             .tls = hostsim::testing::TlsIdentity::None,
             .extra = source_host_config()});
        if (!source) {
            skip_reason_ = "host-sim did not start: " + source.error();
            return;
        }
        source_ = std::move(*source);
        // The ports the source was given are handed on to the destination. options() passes just
        // one set of ports, so the two hosts may differ by address only.
        json::object ports{{"signon", source_->port("signon")},
                           {"command", source_->port("command")},
                           {"file", source_->port("file")}};
        // The destination: the same ports on 127.0.0.2, its own serial, and a
        // source file that already holds one of the members.
        json::object extra = json::parse(R"({
          "serialNumber": "SIMDST02",
          "libraries": [{"name": "DESTLIB", "text": "destination", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "attribute": "PF-SRC", "members": [
              {"name": "HELLO", "type": "RPGLE", "text": "old", "lines": ["old text"]}]}]},
            {"name": "OTHERLIB", "text": "another"}]
        })")
                                 .as_object();
        extra["listenAddress"] = "127.0.0.2";
        extra["ports"] = ports;
        auto destination = hostsim::testing::HostSim::start(
            {.users = {{"TESTUSER", std::string(kDestinationPassword)}},
             .tls = hostsim::testing::TlsIdentity::None,
             .extra = extra});
        if (!destination) {
            skip_reason_ = "a second host-sim on 127.0.0.2 did not start: " + destination.error();
            // The source is dropped too, so that no half of the pair keeps running while the tests
            // are skipped.
            source_.reset();
            return;
        }
        destination_ = std::move(*destination);
    }
    static void TearDownTestSuite() {
        destination_.reset();
        source_.reset();
    }

protected:
    void SetUp() override {
        // Skipping in SetUp() keeps the test body from running, and the bodies use both hosts
        // without a null check.
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    }

    // Describes the source host only. The destination's address, user and password reach the child
    // through copy_environment().
    std::vector<std::string> options() const {
        return {"--library-copy", "--host", "127.0.0.1", "--user", "TESTUSER",
                "--signon-port", std::to_string(source_->port("signon")),
                "--command-port", std::to_string(source_->port("command")),
                "--file-port", std::to_string(source_->port("file"))};
    }
    // Supplies what a copy needs besides the options. The mount id is written in lower case and
    // without padding, so its parsing as a hexadecimal number is used by each copy as well. Tests
    // add a ticket or a path to choose how the source is named.
    std::map<std::string, std::string> copy_environment(const std::string& runtime_dir) const {
        return {{"XDG_RUNTIME_DIR", runtime_dir},
                {"VODUZO_COPY_SOURCE_MOUNT_ID", "beef"},
                {"ZEZUZ_PASSWORD", std::string(kSourcePassword)},
                {"VODUZO_COPY_DESTINATION_PASSWORD", std::string(kDestinationPassword)},
                {"VODUZO_COPY_DESTINATION_HOST", "127.0.0.2"},
                {"VODUZO_COPY_DESTINATION_USER", "TESTUSER"}};
    }
    std::unique_ptr<Child> start(const std::map<std::string, std::string>& variables) const {
        return Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), options(), variables);
    }

    // The next whole line of standard output after `from` (a position kept
    // by the caller); empty when none came.
    static std::string next_line(Child& child, std::size_t& from) {
        // Moves the caller's position past the line feed. With output "ab\ncd\n" and position 0 it
        // returns "ab" and leaves 3, so the next call returns "cd". Loops over messages end on the
        // empty result, and the position stays where it was if no line came.
        if (!child.wait_for_output_line(from)) return {};
        const auto end = child.out().find('\n', from);
        std::string line = child.out().substr(from, end - from);
        from = end + 1;
        return line;
    }

    static json::array member_records(hostsim::testing::HostSim& sim, const std::string& library,
                                      const std::string& file, const std::string& member) {
        auto answer = sim.control(json::object{
            {"memberRecords", json::object{{"library", library}, {"file", file}, {"member", member}}}});
        // A refused query is a test failure as well as an empty array. Without it, two failed
        // queries would compare as equal and a broken copy could pass.
        if (!answer) {
            ADD_FAILURE() << "memberRecords: " << answer.error() << " port " << sim.control_port() << " pid " << sim.pid();
            return {};
        }
        return answer->at("records").as_array();
    }

    // The member's records, or none when the host has no such member.
    static json::array member_records_or_none(hostsim::testing::HostSim& sim, const std::string& library,
                                              const std::string& file, const std::string& member) {
        // Any failed query counts as "no such member" here and is no test failure, so this is for
        // members that are expected to be absent.
        auto answer = sim.control(json::object{
            {"memberRecords", json::object{{"library", library}, {"file", file}, {"member", member}}}});
        return answer ? answer->at("records").as_array() : json::array();
    }

    static inline std::unique_ptr<hostsim::testing::HostSim> source_;
    static inline std::unique_ptr<hostsim::testing::HostSim> destination_;
    static inline std::string skip_reason_;
};

// A mount table (the form of /proc/self/mountinfo) in which this user's drive
// of the stub source mount is mounted at /home/u/drive and another of theirs
// at /home/u/other.
std::string drive_table() {
    // The entries must carry the id of the user who runs the test, since the program is to find
    // this user's drives.
    const auto me = std::to_string(::geteuid());
    // The source column holds the mount id, 0000BEEF for the stub's drive and 0000CAFE for the
    // other. That lets a test tell a path in the right drive from one in another drive of the same
    // user.
    return "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
           "40 22 0:45 / /home/u/drive rw,nosuid shared:2 - fuse.voduzo VODUZO:0000BEEF:source rw,user_id=" + me +
           "\n"
           "41 22 0:46 / /home/u/other rw,nosuid shared:3 - fuse.voduzo VODUZO:0000CAFE:other rw,user_id=" + me + "\n";
}

// The table written into `directory`; its path.
std::string write_drive_table(const std::string& directory) {
    const std::string path = directory + "/mountinfo";
    // The stream is a temporary and is closed at the end of the statement, so the table is
    // complete before a child is started that reads it.
    std::ofstream(path) << drive_table();
    return path;
}

// The operation id of a message line.
std::string operation_id_of(const std::string& line) {
    // Throws if the line is not an object or has no operationId, which ends the test with a
    // failure. Callers check first that the line is not empty.
    return std::string(json::parse(line).as_object().at("operationId").as_string());
}

// Runs the program once per case and compares its single output line byte for byte. The cases
// cover the mount id's checks, the two probes and their order, and the step into the copy itself,
// where the first thing missed is the source password.
TEST_F(LibraryCopyTool, TheEnvironmentAndTheProbesAnswerWithExactLines) {
    program_test::PrivateRuntimeDirectory runtime;
    SourceMountPipe pipe(runtime.path(), kSourceMount, [](const json::object& request) -> std::string {
        const std::string type(request.at("type").as_string());
        if (type == "refreshCopyTarget") return mount_reply(request, "copyRefreshed", {{"ok", true}});
        // The ticket in the reply is the one from the request, so the expected TICKET1 in the
        // output proves that the child sent its ticket along.
        if (type == "getCopyContext")
            return mount_reply(request, "copyContext",
                               {{"ok", true},
                                {"selection", selection_json("library", "SRCLIB", nullptr, {"/QSYS/SRCLIB"},
                                                             std::string(request.at("ticket").as_string()))}});
        return {};
    });
    ASSERT_TRUE(pipe.listening());
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string line;  // the one line on standard output
        int exit_code;
    };
    const std::string dir = runtime.path();
    // The refresh case also sets the inspect variable, and the refresh must win. Its id
    // "+0000bEeF" has a sign, leading zeros and mixed case and still means 0xBEEF. The last case
    // names mount 1, for which no socket exists, so its error quotes the socket path.
    const std::vector<Case> cases{
        {"no mount id", {{"XDG_RUNTIME_DIR", dir}},
         R"({"category":"Unknown","error":"Missing VODUZO_COPY_SOURCE_MOUNT_ID","type":"libraryCopyError"})", 1},
        {"an empty mount id", {{"XDG_RUNTIME_DIR", dir}, {"VODUZO_COPY_SOURCE_MOUNT_ID", ""}},
         R"({"category":"Unknown","error":"Missing VODUZO_COPY_SOURCE_MOUNT_ID","type":"libraryCopyError"})", 1},
        {"a negative mount id", {{"XDG_RUNTIME_DIR", dir}, {"VODUZO_COPY_SOURCE_MOUNT_ID", "-1"}},
         R"({"category":"Unknown","error":"invalid digit found in string","type":"libraryCopyError"})", 1},
        {"nine digits", {{"XDG_RUNTIME_DIR", dir}, {"VODUZO_COPY_SOURCE_MOUNT_ID", "FFFFFFFFF"}},
         R"({"category":"Unknown","error":"number too large to fit in target type","type":"libraryCopyError"})", 1},
        {"the refresh probe (before the inspect probe)",
         {{"XDG_RUNTIME_DIR", dir},
          {"VODUZO_COPY_SOURCE_MOUNT_ID", "+0000bEeF"},
          {"VODUZO_COPY_REFRESH_TARGET", "/drive/DEST"},
          {"VODUZO_COPY_INSPECT_SELECTION", "1"}},
         R"({"ok":true,"type":"copyRefreshed"})", 0},
        {"the inspect probe",
         {{"XDG_RUNTIME_DIR", dir},
          {"VODUZO_COPY_SOURCE_MOUNT_ID", "BEEF"},
          {"VODUZO_COPY_SELECTION_TICKET", "TICKET1"},
          {"VODUZO_COPY_INSPECT_SELECTION", "1"}},
         R"({"selection":{"host":"127.0.0.1","kind":"library","library":"SRCLIB","paths":["/QSYS/SRCLIB"],)"
         R"("relativePaths":[],"sourceFile":null,"ticket":"TICKET1","user":"TESTUSER"},"type":"copySelection"})",
         0},
        {"an inspect value other than 1 goes on to the copy",
         {{"XDG_RUNTIME_DIR", dir}, {"VODUZO_COPY_SOURCE_MOUNT_ID", "BEEF"}, {"VODUZO_COPY_INSPECT_SELECTION", "01"}},
         R"({"category":"Unknown","error":"Missing ZEZUZ_PASSWORD","type":"libraryCopyError"})", 1},
        {"a probe of a mount that does not run",
         {{"XDG_RUNTIME_DIR", dir}, {"VODUZO_COPY_SOURCE_MOUNT_ID", "1"}, {"VODUZO_COPY_INSPECT_SELECTION", "1"}},
         R"x({"category":"RemotePath","error":"No such file or directory: no mount with id 00000001 is running )x"
         R"x((command pipe )x" + dir + R"x(/voduzo/VODUZO.Command.00000001) (os error 2)","type":"libraryCopyError"})x",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = start(c.variables);
        ASSERT_TRUE(child);
        child->close_input();
        EXPECT_EQ(child->wait_exit(), c.exit_code);
        // Comparing the whole output also rules out a second line before or after the expected
        // one.
        EXPECT_EQ(child->out(), c.line + "\n");
        // A failure is told twice: as JSON on standard output and as plain text with the prefix
        // "Error: " on standard error. Both must carry the same message, so the second is derived
        // from the first.
        if (c.exit_code != 0) {
            const auto error = json::parse(c.line).as_object().at("error").as_string();
            EXPECT_EQ(child->err(), "Error: " + std::string(error) + "\n");
        }
    }
    // The refresh probe named its target; each probe sent one request.
    const auto sent = pipe.requests();
    // The cases run one after another and each child is waited for, so the order of requests is
    // the order of the cases. The size is asserted because the next two lines use the first two
    // elements.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0]).as_object().at("path"), "/drive/DEST");
    EXPECT_EQ(json::parse(sent[1]).as_object().at("ticket"), "TICKET1");
}

// The first request and the source host options, before any host is asked.
TEST_F(LibraryCopyTool, ASessionStartsWithAPreviewOrABrowse) {
    program_test::PrivateRuntimeDirectory runtime;
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> drop_options;  // options left out
        std::string error;
    };
    // A preview without its fields counts as no preview at all. In the last case both the input
    // and the host are missing, and the host's error must come out, so that check is made before a
    // request is demanded.
    const std::vector<Case> cases{
        {"close first", "{\"type\":\"close\",\"ignored\":1}\n", {}, "A preview request is required before execution"},
        {"no input", "", {}, "A preview request is required before execution"},
        {"an invalid line", "{\"type\":\"preview\"}\n", {}, "A preview request is required before execution"},
        {"execute first", "{\"type\":\"execute\",\"operationId\":\"x\"}\n", {},
         "A preview request is required before execution"},
        {"no source host", "", {"--host"}, "Source host is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto arguments = options();
        for (const auto& drop : c.drop_options) {
            // Removes the option together with its value, two neighbouring elements. Each name in
            // drop_options must therefore be one that options() contains.
            auto at = std::find(arguments.begin(), arguments.end(), drop);
            arguments.erase(at, at + 2);
        }
        // Started directly because the start() helper passes the full options and has no way to
        // leave one out.
        auto child =
            Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), arguments, copy_environment(runtime.path()));
        ASSERT_TRUE(child);
        child->write_input(c.input);
        child->close_input();
        EXPECT_EQ(child->wait_exit(), 1);
        EXPECT_EQ(child->out(), R"({"category":"Unknown","error":")" + c.error + R"(","type":"libraryCopyError"})" + "\n");
    }
}

// Follows one session from preview through refusals and execution to the result, then compares the
// copied records on both hosts. No ticket is set, so the program has to ask the source mount for
// the library at the given path.
TEST_F(LibraryCopyTool, ALibraryIsCopiedDirectlyBetweenTwoHosts) {
    program_test::PrivateRuntimeDirectory runtime;
    // Without a ticket the source mount is asked for the library at the path.
    SourceMountPipe pipe(runtime.path(), kSourceMount, srclib_copy_context);
    ASSERT_TRUE(pipe.listening());
    auto variables = copy_environment(runtime.path());
    // The path as the user's shell shows it, below the drive's mount point:
    // the source mount is asked for it relative to its drive.
    variables["VODUZO_COPY_SOURCE_PATH"] = "/home/u/drive/QSYS/SRCLIB";
    // Points the child at a written mount table, so the path can be resolved without a real drive
    // being mounted.
    variables["VODUZO_TEST_MOUNT_TABLE"] = write_drive_table(runtime.path());
    auto child = start(variables);
    ASSERT_TRUE(child);
    child->write_input(
        R"({"type":"preview","sourceLibrary":"srclib","destinationLibrary":"COPYLIB","maximumArchiveBytes":67108864,"targetRelease":"*CURRENT"})"
        "\n");
    // The read position in the child's output. It is passed to next_line() throughout, so each
    // message is looked at once and in order.
    std::size_t at = 0;
    const std::string preview = next_line(*child, at);
    ASSERT_FALSE(preview.empty()) << child->err();
    const std::string id = operation_id_of(preview);
    EXPECT_TRUE(base::testing::regex_matches(id, "[0-9a-f]{32}")) << id;
    // The id differs from run to run, so it is cut out of the line first and put back into the
    // expected text. The library name "srclib" comes back in the case in which it was sent.
    EXPECT_EQ(preview,
              R"({"canExecute":true,"destinationHost":"127.0.0.2","destinationLibrary":"COPYLIB",)"
              R"("destinationLibraryPreview":{"action":"create","destination":"/QSYS.LIB/COPYLIB.LIB","exists":false,)"
              R"("policy":"createIfMissing"},"destinationPath":"COPYLIB","destinationUser":"TESTUSER","items":[],)"
              R"("kind":"library","maximumArchiveBytes":67108864,"memberContainer":null,"operationId":")" +
                  id +
                  R"(","overwrite":false,"sourceHost":"127.0.0.1","sourceLibrary":"srclib",)"
                  R"("sourcePaths":["/QSYS/SRCLIB"],"sourceUser":"TESTUSER","targetRelease":"*CURRENT",)"
                  R"("type":"libraryCopyPreview"})");
    // Neither password is in the process's environment as procfs shows it
    // (to root: the program keeps itself out of dumps, which hides its
    // environment from its own user as well).
    if (::geteuid() == 0) {
        // The file is read as binary through stream-buffer iterators, because its entries are
        // separated by zero bytes and white space must be kept.
        std::ifstream environ_file("/proc/" + std::to_string(child->pid()) + "/environ", std::ios::binary);
        const std::string environment{std::istreambuf_iterator<char>(environ_file), std::istreambuf_iterator<char>()};
        // An unreadable file would give an empty text, and the four searches below would then pass
        // without having looked at anything.
        ASSERT_FALSE(environment.empty());
        EXPECT_EQ(environment.find(kSourcePassword), std::string::npos);
        EXPECT_EQ(environment.find(kDestinationPassword), std::string::npos);
        EXPECT_EQ(environment.find("ZEZUZ_PASSWORD"), std::string::npos);
        EXPECT_EQ(environment.find("VODUZO_COPY_DESTINATION_PASSWORD"), std::string::npos);
    }
    // A request of the wrong id, or no request at all, is refused; the
    // preview stands.
    child->write_input("{\"type\":\"execute\",\"operationId\":\"" + std::string(id.size(), 'A') + "\"}\nnot json\n");
    const std::string refusal = R"({"error":"Confirm the current preview before executing","operationId":")" + id +
                                R"(","type":"libraryCopyError"})";
    EXPECT_EQ(next_line(*child, at), refusal);
    EXPECT_EQ(next_line(*child, at), refusal);
    child->write_input("{\"type\":\"execute\",\"operationId\":\"" + id + "\"}\n");
    std::string result;
    // Progress lines may come in any number, so they are only checked for the right id and passed
    // over. The first other message is taken as the result; an empty line means that the child
    // sent nothing more.
    for (std::string line = next_line(*child, at); !line.empty(); line = next_line(*child, at)) {
        const auto message = json::parse(line).as_object();
        if (message.at("type") == "libraryCopyProgress") {
            EXPECT_EQ(message.at("operationId").as_string(), id);
            continue;
        }
        result = line;
        break;
    }
    child->close_input();
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    // Nothing but the start-up code's error line ever goes to standard error.
    EXPECT_EQ(child->err(), "");
    ASSERT_FALSE(result.empty()) << child->out() << child->err();
    const auto message = json::parse(result).as_object();
    EXPECT_EQ(message.at("type"), "libraryCopyResult");
    EXPECT_EQ(message.at("ok"), true) << result;
    EXPECT_EQ(message.at("error"), nullptr);
    const auto& report = message.at("report").as_object();
    EXPECT_EQ(report.at("destinationState"), "Verified");
    EXPECT_EQ(report.at("destinationLibrary"), "COPYLIB");
    EXPECT_EQ(report.at("memberCount"), 2);
    EXPECT_EQ(report.at("remoteOutcomeUnknown"), false);
    // The clean-up ended both jobs and closed both file sessions: nothing
    // is left to close, and nothing to warn of.
    EXPECT_EQ(json::serialize(report.at("cleanupWarnings")), "[]") << result;
    // Only the requests for the copy context carry the path. /home/u/drive/QSYS/SRCLIB must have
    // become QSYS/SRCLIB, without the mount point and without a leading slash.
    for (const auto& request : pipe.requests()) {
        if (request.find("getLibraryCopyContext") == std::string::npos) continue;
        EXPECT_NE(request.find(R"("path":"QSYS/SRCLIB")"), std::string::npos) << request;
    }
    // Every member arrived with its records, numbers and dates.
    for (const char* member : {"HELLO", "WORLD"}) {
        const auto copied = member_records(*destination_, "COPYLIB", "QRPGLESRC", member);
        // Needed beside the comparison, since two empty arrays would also be equal.
        EXPECT_FALSE(copied.empty()) << member;
        EXPECT_EQ(copied, member_records(*source_, "SRCLIB", "QRPGLESRC", member)) << member;
    }
}

// Runs the same selection twice, without and with overwrite. HELLO is already on the destination
// and WORLD is not, so one existing member is enough to keep the preview from being executed.
TEST_F(LibraryCopyTool, MembersGoIntoAnExistingSourceFileOnlyWhenOverwriteAllowsIt) {
    program_test::PrivateRuntimeDirectory runtime;
    const std::vector<std::string> paths{"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR",
                                         "/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/WORLD.MBR"};
    // The answer function refers to paths, which is declared before the pipe and therefore still
    // exists when the pipe's thread is joined.
    SourceMountPipe pipe(runtime.path(), kSourceMount, [&](const json::object& request) -> std::string {
        if (request.at("type") != "getCopyContext") return {};
        return mount_reply(request, "copyContext",
                           {{"ok", true}, {"selection", selection_json("members", "SRCLIB", "QRPGLESRC", paths, "T-9")}});
    });
    ASSERT_TRUE(pipe.listening());
    auto variables = copy_environment(runtime.path());
    // With a ticket the program asks for the copy context instead of the library at a path, and
    // the stub answers only that request.
    variables["VODUZO_COPY_SELECTION_TICKET"] = "T-9";
    // Ends right after "overwrite": so that each run can add its own value and the closing brace.
    const std::string request_text =
        R"({"type":"preview","sourceLibrary":"SRCLIB","destinationLibrary":"/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE",)"
        R"("maximumArchiveBytes":67108864,"targetRelease":"*CURRENT","memberContainerPolicy":"existingOnly",)"
        R"("libraryCreationPolicy":null,"overwrite":)";
    const std::string items =
        R"("items":[{"destination":"/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE/HELLO.MBR","exists":true,)"
        R"("source":"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"},)"
        R"({"destination":"/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE/WORLD.MBR","exists":false,)"
        R"("source":"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/WORLD.MBR"}])";
    {
        // Without overwrite the preview cannot execute; cancel closes it.
        auto child = start(variables);
        ASSERT_TRUE(child);
        child->write_input(request_text + "false}\n");
        std::size_t at = 0;
        const std::string preview = next_line(*child, at);
        ASSERT_FALSE(preview.empty()) << child->err();
        const std::string id = operation_id_of(preview);
        EXPECT_NE(preview.find(R"({"canExecute":false,)"), std::string::npos) << preview;
        EXPECT_NE(preview.find(items), std::string::npos) << preview;
        EXPECT_NE(preview.find(R"("destinationPath":"/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE",)"), std::string::npos)
            << preview;
        EXPECT_NE(preview.find(R"("memberContainer":{"action":"reuse","destination":"/QSYS.LIB/DESTLIB.LIB/)"
                               R"(QRPGLESRC.FILE","exists":true,"policy":"existingOnly"})"),
                  std::string::npos)
            << preview;
        const std::string refusal =
            R"({"error":"Confirm the current preview before executing","operationId":")" + id + R"(","type":"libraryCopyError"})";
        // The id is the right one this time; the refusal comes from the preview itself, which
        // cannot be executed, and has the same text as for a wrong id.
        child->write_input("{\"type\":\"execute\",\"operationId\":\"" + id + "\"}\n");
        EXPECT_EQ(next_line(*child, at), refusal);
        // A line over 65,536 bytes is one refused request: the cancel at its
        // end is part of it, not a request of its own.
        child->write_input(std::string(65537, ' ') + "{\"type\":\"cancel\",\"operationId\":\"" + id + "\"}\n");
        EXPECT_EQ(next_line(*child, at), refusal);
        // Shows that the session is still open: had the cancel at the end of the long line been
        // obeyed, this request would have found it closed.
        child->write_input("{\"type\":\"execute\",\"operationId\":\"" + id + "\"}\n");
        EXPECT_EQ(next_line(*child, at), refusal);
        child->write_input("{\"type\":\"cancel\",\"operationId\":\"" + id + "\"}\n");
        EXPECT_EQ(next_line(*child, at), R"({"operationId":")" + id + R"(","type":"libraryCopyClosed"})");
        // The cancel alone ends the process with status 0; its input is still open here.
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
        // The member still has its single old record, so neither the preview nor the refused
        // requests changed the destination.
        EXPECT_EQ(member_records(*destination_, "DESTLIB", "QRPGLESRC", "HELLO").size(), 1u);
    }
    {
        // With overwrite both members are copied, the old one replaced.
        auto child = start(variables);
        // A new process with the same ticket. The preview of the first run is gone with its
        // process, so a new one must be made and its own id confirmed.
        ASSERT_TRUE(child);
        child->write_input(request_text + "true}\n");
        std::size_t at = 0;
        const std::string preview = next_line(*child, at);
        ASSERT_FALSE(preview.empty()) << child->err();
        EXPECT_NE(preview.find(R"({"canExecute":true,)"), std::string::npos) << preview;
        const std::string id = operation_id_of(preview);
        child->write_input("{\"type\":\"execute\",\"operationId\":\"" + id + "\"}\n");
        std::string result;
        for (std::string line = next_line(*child, at); !line.empty(); line = next_line(*child, at)) {
            if (line.find(R"("type":"libraryCopyResult")") != std::string::npos) {
                result = line;
                break;
            }
        }
        // The process ends by itself after the result, without its input being closed.
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
        ASSERT_FALSE(result.empty()) << child->out() << child->err();
        EXPECT_NE(result.find(R"("ok":true)"), std::string::npos) << result;
        for (const char* member : {"HELLO", "WORLD"}) {
            EXPECT_EQ(member_records(*destination_, "DESTLIB", "QRPGLESRC", member),
                      member_records(*source_, "SRCLIB", "QRPGLESRC", member))
                << member;
        }
    }
}

// A cancel while the copy runs stops it at its next check: the result says
// it was cancelled and what had been done, the destination gets nothing and
// neither host keeps staging. The destination's file server is held up (a
// throttled line) until the cancel has been acknowledged, so the copy is
// still moving the save file when it comes.
TEST_F(LibraryCopyTool, ACancelledCopyStopsAtASafePointAndReportsWhatItDid) {
    program_test::PrivateRuntimeDirectory runtime;
    SourceMountPipe pipe(runtime.path(), kSourceMount, srclib_copy_context);
    ASSERT_TRUE(pipe.listening());
    auto variables = copy_environment(runtime.path());
    // This path is already relative to the drive, so no mount table is needed, unlike in the
    // direct copy.
    variables["VODUZO_COPY_SOURCE_PATH"] = "QSYS/SRCLIB";
    auto child = start(variables);
    ASSERT_TRUE(child);
    child->write_input(
        R"({"type":"preview","sourceLibrary":"SRCLIB","destinationLibrary":"CANCLIB","maximumArchiveBytes":67108864,"targetRelease":"*CURRENT"})"
        "\n");
    std::size_t at = 0;
    const std::string preview = next_line(*child, at);
    ASSERT_FALSE(preview.empty()) << child->err();
    ASSERT_NE(preview.find(R"({"canExecute":true,)"), std::string::npos) << preview;
    const std::string id = operation_id_of(preview);
    // Holds up the destination's file server or, with 0, lets it run freely again. The assertion
    // leaves only this lambda when it fails; the test itself goes on.
    const auto throttle = [&](int rate) {
        ASSERT_TRUE(
            destination_->control(json::object{{"throttle", json::object{{"server", "file"}, {"bytesPerSecond", rate}}}}));
    };
    // Must come before the execute request, or the transfer could be over before the cancel is
    // sent.
    throttle(1);
    child->write_input("{\"type\":\"execute\",\"operationId\":\"" + id + "\"}\n");
    // The save has run and the save file is on its way when the cancel comes.
    std::string line;
    // Reads on until the first progress line of the Transferring phase. It also stops at a message
    // of another type or when nothing more comes; the assertion after the loop tells these endings
    // apart.
    for (line = next_line(*child, at);
         !line.empty() && line.find(R"("type":"libraryCopyProgress")") != std::string::npos &&
         line.find(R"("phase":"Transferring")") == std::string::npos;
         line = next_line(*child, at)) {
    }
    ASSERT_NE(line.find(R"("phase":"Transferring")"), std::string::npos) << line;
    child->write_input("{\"type\":\"cancel\",\"operationId\":\"" + id + "\"}\n");
    // Progress lines written before the child read the cancel may still be waiting, so they are
    // passed over to reach the acknowledgement.
    for (line = next_line(*child, at); !line.empty() && line.find(R"("type":"libraryCopyProgress")") != std::string::npos;
         line = next_line(*child, at)) {
    }
    EXPECT_EQ(line, R"({"operationId":")" + id + R"(","type":"libraryCopyCancelling"})");
    // Lifted only after the acknowledgement, so the copy cannot have finished before the cancel
    // was seen, yet can now reach its next check and clean up without the delay.
    throttle(0);
    std::string result;
    for (line = next_line(*child, at); !line.empty(); line = next_line(*child, at)) {
        if (line.find(R"("type":"libraryCopyResult")") != std::string::npos) {
            result = line;
            break;
        }
    }
    child->close_input();
    // A cancelled copy is still a session that ended in order: the process exits with 0, and only
    // ok and error in the result tell of the cancel.
    EXPECT_EQ(child->wait_exit(), 0) << child->err();
    ASSERT_FALSE(result.empty()) << child->out() << child->err();
    const auto message = json::parse(result).as_object();
    EXPECT_EQ(message.at("ok"), false) << result;
    EXPECT_EQ(message.at("error"), "library copy cancelled") << result;
    const auto& report = message.at("report").as_object();
    EXPECT_EQ(report.at("operationId").as_string(), id);
    EXPECT_NE(report.at("destinationState"), "Verified") << result;
    // What was done before the stop: the save on the source ran.
    bool saved = false;
    // The report lists the commands that were run, so SAVLIB among them proves that the cancel
    // came after the save and not before the work had begun.
    for (const auto& command : report.at("commands").as_array()) {
        const auto& text = command.as_object().at("command").as_string();
        saved = saved || std::string_view(text).find("SAVLIB") != std::string_view::npos;
    }
    EXPECT_TRUE(saved) << result;
    // The cancel left both transports usable: the clean-up removed
    // everything and had nothing to warn of.
    EXPECT_EQ(json::serialize(report.at("cleanupWarnings")), "[]") << result;
    EXPECT_TRUE(member_records_or_none(*destination_, "CANCLIB", "QRPGLESRC", "HELLO").empty());
    // Both hosts are asked, as the copy uses working directories on either side; none may remain
    // after a cancel.
    for (auto* sim : {source_.get(), destination_.get()}) {
        auto left = sim->control(json::object{{"leftovers", true}});
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->at("directories").as_array().empty()) << json::serialize(*left);
    }
}

// No source mount is served in this test, so a browse has to work with the destination host alone.
TEST_F(LibraryCopyTool, ABrowseListsTheDestinationsContainersOrRefusesOtherPaths) {
    program_test::PrivateRuntimeDirectory runtime;
    {
        auto child = start(copy_environment(runtime.path()));
        ASSERT_TRUE(child);
        // The path in the answer is repeated just as it was sent. In the entries, the .LIB endings
        // are in upper case while the library's name keeps its lower case:
        // /QSYS.LIB/destlib.LIB/QRPGLESRC.FILE.
        child->write_input("{\"type\":\"browse\",\"path\":\"/qsys.lib/destlib.lib/\"}\n");
        EXPECT_EQ(child->wait_exit(), 0) << child->err();
        EXPECT_EQ(child->out(),
                  R"({"cleanupWarnings":[null,null],"entries":[{"kind":"sourceFile",)"
                  R"("path":"/QSYS.LIB/destlib.LIB/QRPGLESRC.FILE","title":"QRPGLESRC"}],"host":"127.0.0.2",)"
                  R"("path":"/qsys.lib/destlib.lib/","type":"copyContainers","user":"TESTUSER","warnings":[]})"
                  "\n");
    }
    // A source file lies one level too deep and the other two are outside QSYS. These are refused
    // with status 1 instead of being listed as empty.
    for (const char* path : {"/QSYS.LIB/DESTLIB.LIB/QRPGLESRC.FILE", "/", "/home"}) {
        SCOPED_TRACE(path);
        auto child = start(copy_environment(runtime.path()));
        ASSERT_TRUE(child);
        child->write_input("{\"type\":\"browse\",\"path\":\"" + std::string(path) + "\"}\n");
        EXPECT_EQ(child->wait_exit(), 1);
        EXPECT_NE(child->out().find(R"("error":"Browse QSYS or a destination library")"), std::string::npos)
            << child->out();
    }
}

}  // namespace

// The mode's records without a process: request lines, the plan's policy
// rules, the mount id, the browse path rule, copy-container entries and the
// report's JSON form.
namespace {

namespace lc = voduzo::library_copy;

// Decoding is strict about missing, unknown and repeated fields and about number types. The
// exception is close, which accepts any other members beside its type.
TEST(LibraryCopyRecords, RequestLinesDecodeOnlyWithExactlyTheirFields) {
    struct Case {
        const char* line;
        bool decoded;
    };
    // Null is accepted for a creation policy but not for overwrite. The archive limit must be an
    // unsigned integer: 18446744073709551615 is the largest that fits, while "1", -1 and 1.0 are
    // refused. White space may follow the object, other text may not.
    const std::vector<Case> cases{
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":1,"targetRelease":"*CURRENT"})"
         "\n",
         true},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":18446744073709551615,"targetRelease":"V7R5M0","libraryCreationPolicy":null,"memberContainerPolicy":"createIfMissing","overwrite":true})"
         " \t\r\n",
         true},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":1,"targetRelease":"*CURRENT","overwrite":null})"
         "\n",
         false},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":"1","targetRelease":"*CURRENT"})"
         "\n",
         false},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":-1,"targetRelease":"*CURRENT"})"
         "\n",
         false},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":1.0,"targetRelease":"*CURRENT"})"
         "\n",
         false},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":1,"targetRelease":"*CURRENT","extra":1})"
         "\n",
         false},
        {R"({"type":"preview","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":1,"targetRelease":"*CURRENT","libraryCreationPolicy":"always"})"
         "\n",
         false},
        {R"({"type":"preview","sourceLibrary":"A","sourceLibrary":"A","destinationLibrary":"B","maximumArchiveBytes":1,"targetRelease":"*CURRENT"})"
         "\n",
         false},
        {R"({"type":"preview","destinationLibrary":"B","maximumArchiveBytes":1,"targetRelease":"*CURRENT"})" "\n", false},
        {R"({"type":"close","anything":[1,2]})" "\n", true},
        {R"({"type":"browse","path":"/QSYS.LIB"})" "\n", true},
        {R"({"type":"browse"})" "\n", false},
        {R"({"type":"execute","operationId":"ab"})" "\n", true},
        {R"({"type":"cancel","operationId":7})" "\n", false},
        {R"({"type":"Close"})" "\n", false},
        {R"({"operationId":"ab"})" "\n", false},
        {R"({"type":"close"} x)" "\n", false},
        {"\n", false},
        {"[]\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(lc::parse_input(c.line).has_value(), c.decoded);
    }
    // Uses the second case by its index, so a case inserted before it would change what is checked
    // here.
    auto preview = lc::parse_input(cases[1].line);
    ASSERT_TRUE(preview);
    const auto& fields = std::get<lc::PreviewRequest>(*preview);
    EXPECT_EQ(fields.maximum_archive_bytes, 18446744073709551615ull);
    EXPECT_TRUE(fields.overwrite);
    // A policy given as null ends up the same as one not given: no value.
    EXPECT_FALSE(fields.library_creation_policy);
    EXPECT_EQ(fields.member_container_policy, rudiv::transfer::CreationPolicy::CreateIfMissing);
}

// A creation policy is allowed only where the selection can use it: the source-file policy for
// members, the library policy for objects or members. A plan that passes must carry the preview's
// settings over unchanged.
TEST(LibraryCopyRecords, PlansKeepThePolicyRulesAndCarryThePreviewsSettings) {
    const lc::CopySelection library{"library", "SRCLIB", std::nullopt, {"/QSYS/SRCLIB"}, {"SRCLIB"}, "h", "u", ""};
    const lc::CopySelection objects{"objects", "SRCLIB", std::nullopt, {"/QSYS.LIB/SRCLIB.LIB/P1.PGM"}, {}, "h", "u", "t"};
    const lc::CopySelection members{
        "members", "SRCLIB", "QRPGLESRC", {"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"}, {}, "h", "u", "t"};
    using rudiv::transfer::CreationPolicy;
    struct Case {
        const char* name;
        // Points at one of the three selections above, which live as long as the test.
        const lc::CopySelection* selection;
        std::string destination;
        std::optional<CreationPolicy> library_policy;
        std::optional<CreationPolicy> member_policy;
        std::string error;  // empty: a plan
    };
    // The second case breaks both rules at once and expects the source-file message, which fixes
    // the order of the two checks.
    const std::vector<Case> cases{
        {"member policy for objects", &objects, "DEST", std::nullopt, CreationPolicy::CreateIfMissing,
         "Source-file creation policy requires a members selection"},
        {"member policy for a library (before the library rule)", &library, "DEST", CreationPolicy::CreateIfMissing,
         CreationPolicy::ExistingOnly, "Source-file creation policy requires a members selection"},
        {"library policy for a library", &library, "DEST", CreationPolicy::ExistingOnly, std::nullopt,
         "Library creation policy applies to selected objects or members"},
        {"library policy for members", &members, "/QSYS.LIB/DEST.LIB/QRPGLESRC.FILE", CreationPolicy::CreateIfMissing,
         CreationPolicy::CreateIfMissing, ""},
        {"a library", &library, "dest", std::nullopt, std::nullopt, ""},
        {"objects", &objects, "/QSYS.LIB/DEST.LIB", CreationPolicy::ExistingOnly, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lc::PreviewRequest preview{"SRCLIB", c.destination, 1 << 20, "*CURRENT", true, c.library_policy,
                                   c.member_policy};
        auto plan = lc::plan_from_selection(*c.selection, preview);
        if (!c.error.empty()) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().display(), c.error);
            EXPECT_EQ(plan.error().category(), zezuz::ErrorCategory::InvalidInput);
            continue;
        }
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_TRUE(plan->request.overwrite);
        // The destination is given in three forms, "dest", "/QSYS.LIB/DEST.LIB" and the path of a
        // source file in that library; each must come down to the plain upper-case name DEST.
        EXPECT_EQ(plan->request.destination_library, "DEST");
        EXPECT_EQ(plan->request.library_creation_policy, c.library_policy);
        // The source-file policy is kept in two places, in the request and in its member
        // selection, and the two must agree.
        if (c.member_policy) {
            EXPECT_EQ(plan->request.member_container_policy, *c.member_policy);
            EXPECT_EQ(std::get<rudiv::transfer::MemberItems>(plan->request.selection).source_file_creation,
                      *c.member_policy);
        }
    }
    // A valid selection with only its kind changed, so the refusal can come from nothing else. The
    // policies are left out of the request and take their defaults.
    lc::CopySelection odd = library;
    odd.kind = "folder";
    auto refused = lc::plan_from_selection(odd, {"SRCLIB", "DEST", 1, "*CURRENT"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Unsupported copy selection");
}

// A drive path goes to the source mount as it is; a path as the shell shows
// it is taken relative to the source mount's drive, and refused anywhere else.
TEST(LibraryCopyRecords, SourcePathsAreTakenRelativeToTheSourceMountsDrive) {
    const std::string directory = ::testing::TempDir();
    // The process id keeps test processes that run at the same time from writing to the same
    // table.
    const std::string table = directory + "/library-copy-mountinfo-" + std::to_string(::getpid());
    std::ofstream(table) << drive_table();
    ::setenv("VODUZO_TEST_MOUNT_TABLE", table.c_str(), 1);
    const std::string outside(lc::kSourceOutsideMount);
    // The mount point must match whole path components, so /home/u/driveX is outside. A path with
    // ".." is refused even where it would lead back into the drive. The mount point itself gives
    // an empty path, and doubled slashes, "." and a final slash are removed.
    const struct {
        const char* path;
        std::string expected;  // the drive path, or the refusal
        bool refused;
    } cases[] = {
        {"QSYS/SRCLIB", "QSYS/SRCLIB", false},
        {"\\QSYS\\SRCLIB", "\\QSYS\\SRCLIB", false},
        {"", "", false},
        {"/home/u/drive/QSYS/SRCLIB", "QSYS/SRCLIB", false},
        {"/home/u/drive//QSYS/./SRCLIB/", "QSYS/SRCLIB", false},
        {"/home/u/drive", "", false},
        {"/home/u/other/QSYS/SRCLIB", outside, true},  // another mount's drive
        {"/home/u/drive/../drive/QSYS/SRCLIB", outside, true},
        {"/QSYS/SRCLIB", outside, true},  // not below any drive
        {"/home/u/driveX/QSYS/SRCLIB", outside, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto path = lc::drive_source_path(kSourceMount, c.path);
        if (c.refused) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), c.expected);
        } else {
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(*path, c.expected);
        }
    }
    // A table that cannot be read decides nothing: the path is refused with its message.
    ::setenv("VODUZO_TEST_MOUNT_TABLE", (directory + "/no-such-table").c_str(), 1);
    // An unreadable table must not be taken for an empty one: the message names the table, instead
    // of saying that the path is outside the drive.
    const auto undecided = lc::drive_source_path(kSourceMount, "/home/u/drive/QSYS/SRCLIB");
    ASSERT_FALSE(undecided);
    EXPECT_EQ(undecided.error(), "Mount table unreadable: " + directory + "/no-such-table");
    ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
    std::filesystem::remove(table);
}

// The value counts, not the number of digits: seventeen characters with nine leading zeros still
// give 0xFFFFFFFF, while nine F's are too large. One plus sign is allowed; a minus, a second plus,
// a 0x prefix or a blank is an invalid digit.
TEST(LibraryCopyRecords, SourceMountIdsAreHexadecimal32BitNumbers) {
    struct Case {
        const char* text;
        std::expected<std::uint32_t, std::string> value;
    };
    const std::vector<Case> cases{
        {"1a2B", 0x1A2Bu},
        {"+FF", 0xFFu},
        {"0000000001", 1u},
        {"000000000FFFFFFFF", 0xFFFFFFFFu},
        {"FFFFFFFFF", std::unexpected("number too large to fit in target type")},
        {"-1", std::unexpected("invalid digit found in string")},
        {"+", std::unexpected("invalid digit found in string")},
        {"++1", std::unexpected("invalid digit found in string")},
        {"0x1", std::unexpected("invalid digit found in string")},
        {" 1", std::unexpected("invalid digit found in string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(voduzo::tool_lines::parse_source_mount_id(c.text), c.value);
    }
}

TEST(LibraryCopyRecords, OnlyTheQsysRootAndOneLibraryAreBrowsed) {
    struct Case {
        const char* path;
        bool browsable;
    };
    for (const auto& c : std::vector<Case>{{"/QSYS.LIB", true},
                                           {"/qsys.lib/", true},
                                           {"/QSYS.LIB/MYLIB.LIB", true},
                                           {"QSYS.LIB/MYLIB.LIB/", true},
                                           {"/QSYS.LIB/A.LIB/B.FILE", false},
                                           {"/", false},
                                           {"", false},
                                           {"/home/QSYS.LIB", false},
                                           {"/QSYS.LIBX", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lc::browsable_path(c.path), c.browsable);
    }
}

TEST(LibraryCopyRecords, ContainerEntriesAreLibrariesAndSourceFiles) {
    // Puts name and type either into the object description or into the list details, as a listing
    // may have just one of them. An entry must come out the same whichever of the two is filled.
    auto item = [](std::string display, std::string name, std::string type, std::uint16_t kind, bool described) {
        rudiv::enrichment::ListingItem out;
        out.display_name = std::move(display);
        out.entry.object_kind = kind;
        if (described) {
            out.entry.object_description = std::make_unique<rudiv::qsys::ObjectDescription>();
            out.entry.object_description->name = name;
            out.entry.object_description->object_type = type;
        } else {
            out.entry.list_details = std::make_unique<rudiv::qsys::ObjectDetails>(
                rudiv::qsys::ObjectDetails{"QSYS", name, type, "", ""});
        }
        return out;
    };
    struct Case {
        rudiv::enrichment::ListingItem item;
        const char* browsed;
        std::string entry;  // empty: none
    };
    // The items are moved in one by one, because a list in braces could only copy them.
    std::vector<Case> cases;
    // The browsed path "/QSYS/" becomes /QSYS.LIB in the entry's path, whereas "/" in the next
    // case stays the plain root.
    cases.push_back({item("MYLIB.LIB", "MYLIB", "*LIB", 1, false), "/QSYS/",
                     R"({"kind":"library","path":"/QSYS.LIB/MYLIB.LIB","title":"MYLIB"})"});
    // The type is written "**lib" here and must still be taken for a library, so neither the stars
    // nor the case may matter.
    cases.push_back({item("MYLIB.LIB", "MYLIB", "**lib", 1, true), "/",
                     R"({"kind":"library","path":"/MYLIB.LIB","title":"MYLIB"})"});
    // Two final slashes on the browsed path must not show up in the entry's path.
    cases.push_back({item("QRPGLESRC.FILE", "QRPGLESRC", "FILE", 1, false), "/QSYS.LIB/MYLIB.LIB//",
                     R"({"kind":"sourceFile","path":"/QSYS.LIB/MYLIB.LIB/QRPGLESRC.FILE","title":"QRPGLESRC"})"});
    // The type is FILE as in the case before, but the kind is 0 and not 1, so this file is no
    // container and gives no entry.
    cases.push_back({item("DATA.FILE", "DATA", "FILE", 0, false), "/QSYS.LIB/MYLIB.LIB", ""});
    cases.push_back({item("P.PGM", "P", "PGM", 0, false), "/QSYS.LIB/MYLIB.LIB", ""});
    // An item with neither a description nor details gives no entry, although its display name
    // ends in .LIB: the name alone does not decide.
    rudiv::enrichment::ListingItem bare;
    bare.display_name = "X.LIB";
    cases.push_back({std::move(bare), "/QSYS.LIB", ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.display_name);
        const auto entry = lc::container_entry(c.item, c.browsed);
        if (c.entry.empty()) {
            EXPECT_FALSE(entry);
        } else {
            ASSERT_TRUE(entry);
            EXPECT_EQ(base::json::write_sorted(*entry).value(), c.entry);
        }
    }
}

TEST(LibraryCopyRecords, TheReportHasAllItsKeysInByteOrder) {
    // A report with nothing filled in must still write each key: absent optional values as null,
    // lists as [] and texts as "". Readers can then rely on the keys being there.
    rudiv::transfer::TransferReport empty;
    EXPECT_EQ(base::json::write_sorted(lc::report_json(empty)).value(),
              R"({"archiveSha256":null,"bytesCopied":0,"cleanupWarnings":[],"commands":[],)"
              R"("createdDestinationLibrary":null,"createdMemberContainer":null,"destinationJob":"",)"
              R"("destinationLibrary":"","destinationState":"NotCreated","items":[],"memberCount":0,)"
              R"("objectCount":0,"operationId":"","phase":"Validating","recoveryPaths":[],)"
              R"("remoteOutcomeUnknown":false,"restoreWarnings":[],"sourceJob":"","sourceLibrary":""})");
    rudiv::transfer::TransferReport full;
    full.operation_id = "00ff";
    full.source_library = "SRCLIB";
    full.destination_library = "DEST";
    full.source_job = "1/QUSER/A";
    full.destination_job = "2/QUSER/B";
    // Three rows give objectCount 2 and memberCount 1: the row whose third field is filled (HELLO)
    // counts as a member, the two with an empty one as objects.
    full.rows = {{"QRPGLESRC", "*FILE", "", "PF"}, {"QRPGLESRC", "*FILE", "HELLO", ""}, {"P", "*PGM", "", ""}};
    // A message is written with its id, text and severity 40; the last number, 15, does not appear
    // in the JSON.
    full.commands = {{"QSYS/CHGJOB", {0, {}}, "source"},
                     {"QSYS/RSTLIB", {2, {{"CPF3773", "objects not restored", 40, 15}}}, "destination"}};
    full.items = {{"/a", "/b", true, true}};
    full.archive_sha256 = "ab";
    full.created_destination_library = "/QSYS.LIB/DEST.LIB";
    full.bytes_copied = 528;
    full.remote_outcome_unknown = true;
    full.destination_state = rudiv::transfer::DestinationState::Verified;
    full.phase = rudiv::transfer::TransferPhase::CleaningUp;
    full.cleanup_warnings = {"w"};
    // The keys are compared in sorted order, in the nested objects too, so a key that is added to
    // the report has to be put into its sorted place in both expected texts.
    EXPECT_EQ(base::json::write_sorted(lc::report_json(full)).value(),
              R"({"archiveSha256":"ab","bytesCopied":528,"cleanupWarnings":["w"],"commands":[)"
              R"({"command":"QSYS/CHGJOB","endpoint":"source","messages":[],"returnCode":0},)"
              R"({"command":"QSYS/RSTLIB","endpoint":"destination","messages":[{"id":"CPF3773","severity":40,)"
              R"("text":"objects not restored"}],"returnCode":2}],"createdDestinationLibrary":"/QSYS.LIB/DEST.LIB",)"
              R"("createdMemberContainer":null,"destinationJob":"2/QUSER/B","destinationLibrary":"DEST",)"
              R"("destinationState":"Verified","items":[{"attempted":true,"destination":"/b","source":"/a",)"
              R"("verified":true}],"memberCount":1,"objectCount":2,"operationId":"00ff","phase":"CleaningUp",)"
              R"("recoveryPaths":[],"remoteOutcomeUnknown":true,"restoreWarnings":[],"sourceJob":"1/QUSER/A",)"
              R"("sourceLibrary":"SRCLIB"})");
}

}  // namespace
