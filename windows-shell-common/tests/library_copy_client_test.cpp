// The command-pipe client and the copy-selection requests against a stub
// server on the pipe's socket (in a private runtime directory): the exact
// request lines, the identity checks of replies, refusals, the records'
// readers, and the transport's limits (no answer, 16 MiB, two lines, a server
// of another user).

#include "windows-shell-common/library_copy.hpp"
#include "windows-shell-common/pipe.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/json/writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace wsc = windows_shell_common;
namespace lc = windows_shell_common::library_copy;
using namespace std::chrono_literals;

constexpr std::uint32_t kMountId = 0x1A2B;

class RuntimeDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/lcopy-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::string dir_;
};
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new RuntimeDirectory);

// What the stub does with one connection: the writes it answers the request
// line with (each one send call), then it closes, or it first waits for the
// client to close.
struct Script {
    std::function<std::vector<std::string>(const std::string& request)> writes;
    bool hold_until_client_closes = false;
};

// One listening socket where the mount's command pipe would be, serving one
// connection per `serve`.
class StubPipe {
public:
    explicit StubPipe(std::uint32_t mount_id) {
        auto directory = platform::local_pipe::runtime_directory();
        if (!directory) throw std::runtime_error(directory.error()->display());
        auto path = platform::local_pipe::socket_path_for_pipe(*directory, wsc::pipe::command_pipe_name(mount_id));
        if (!path) throw std::runtime_error(path.error()->display());
        path_ = *path;
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("stub pipe cannot listen");
    }
    ~StubPipe() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    void serve(Script script) {
        thread_ = std::thread([this, script = std::move(script)] {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string line;
            char c = 0;
            while (::recv(client, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
            request_ = line;
            for (const auto& bytes : script.writes(line)) {
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
            }
            if (script.hold_until_client_closes) {
                char sink[256];
                while (::recv(client, sink, sizeof sink, 0) > 0) {
                }
            }
            ::close(client);
        });
    }

    // The request line the stub read (without its line feed).
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::string request_;
};

std::string field(const std::string& request, const char* key) {
    const auto parsed = boost::json::parse(request).as_object();
    return std::string(parsed.at(key).as_string());
}

// A reply with the request's own identity, the given type and the rest.
std::string reply_to(const std::string& request, std::string_view type, std::string_view rest) {
    return R"({"id":")" + field(request, "id") + R"(","version":1,"zizirUr":"00001A2B","type":")" + std::string(type) +
           "\"" + std::string(rest) + "}\n";
}

constexpr std::string_view kSelectionJson =
    R"("selection":{"kind":"members","library":"SRCLIB","sourceFile":"QRPGLESRC","paths":["/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"],"relativePaths":["SRCLIB/QRPGLESRC/HELLO.RPGLE"],"host":"h1","user":"U1","ticket":"T1","extra":5})";

TEST(CommandPipeClient, PipeNamesCarryTheMountIdInEightUpperCaseDigits) {
    EXPECT_EQ(wsc::pipe::command_pipe_name(0), "\\\\.\\pipe\\VODUZO.Command.00000000");
    EXPECT_EQ(wsc::pipe::command_pipe_name(0x1A2B), "\\\\.\\pipe\\VODUZO.Command.00001A2B");
    EXPECT_EQ(wsc::pipe::mount_identity(0xFFFFFFFF), "FFFFFFFF");
}

TEST(CommandPipeClient, ACopyContextRequestIsOneCompactSortedLineAndItsSelectionIsRead) {
    StubPipe stub(kMountId);
    stub.serve({[](const std::string& request) {
        return std::vector<std::string>{reply_to(request, "copyContext", ",\"ok\":true," + std::string(kSelectionJson))};
    }});
    auto selection = lc::resolve_copy_selection(kMountId, std::nullopt, std::nullopt);
    ASSERT_TRUE(selection) << selection.error();
    const std::string sent = stub.request();
    const std::string id = field(sent, "id");
    EXPECT_EQ(sent, R"({"id":")" + id + R"(","paths":null,"ticket":null,"type":"getCopyContext","version":1,"zizirUr":"00001A2B"})");
    EXPECT_EQ(id.rfind("selection-" + std::to_string(::getpid()) + "-", 0), 0u) << id;
    EXPECT_EQ(selection->kind, "members");
    EXPECT_EQ(selection->source_file, std::optional<std::string>("QRPGLESRC"));
    EXPECT_EQ(selection->paths, std::vector<std::string>{"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"});
    EXPECT_EQ(selection->ticket, "T1");

    // The next request of the same kind takes the next number.
    StubPipe again(kMountId);
    again.serve({[](const std::string& request) {
        return std::vector<std::string>{reply_to(request, "copyContext", ",\"ok\":true," + std::string(kSelectionJson))};
    }});
    ASSERT_TRUE(lc::resolve_copy_selection(kMountId, std::vector<std::string>{"/a"}, std::string("TK")));
    const std::string second = again.request();
    const auto number = [](const std::string& text) { return std::stoull(text.substr(text.rfind('-') + 1)); };
    EXPECT_EQ(number(field(second, "id")), number(id) + 1);
    EXPECT_NE(second.find(R"("paths":["/a"],"ticket":"TK")"), std::string::npos) << second;
}

// Replies that are not this request's, and refusals, for each request kind.
TEST(CommandPipeClient, RepliesAreTakenOnlyWithTheirOwnIdentity) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& request, std::string_view type)> reply;
        const char* copy_context;     // getCopyContext's error
        const char* library_context;  // getLibraryCopyContext's error
        const char* refresh;          // refreshCopyTarget's error
    };
    const auto with = [](std::string_view id_key, std::string_view rest) {
        return [id_key = std::string(id_key), rest = std::string(rest)](const std::string& request,
                                                                        std::string_view type) {
            std::string id = id_key.empty() ? field(request, "id") : id_key;
            return R"({"id":")" + id + R"(","type":")" + std::string(type) + "\"" + rest + "}\n";
        };
    };
    const std::string good_identity = R"(,"version":1,"zizirUr":"00001A2B")";
    const std::vector<Case> cases{
        {"another request's id", with("selection-1-999", good_identity + R"(,"ok":true)"),
         "Copy selection identity mismatch", "Library selection identity mismatch",
         "Destination refresh was not confirmed"},
        {"version 1.0", with("", R"(,"version":1.0,"zizirUr":"00001A2B","ok":true,"error":"e")"),
         "Copy selection identity mismatch", "Library selection identity mismatch", "e"},
        {"version as a string", with("", R"(,"version":"1","zizirUr":"00001A2B","ok":true)"),
         "Copy selection identity mismatch", "Library selection identity mismatch",
         "Destination refresh was not confirmed"},
        {"lower-case mount identity", with("", R"(,"version":1,"zizirUr":"00001a2b","ok":true)"),
         "Copy selection identity mismatch", "Library selection identity mismatch",
         "Destination refresh was not confirmed"},
        {"no version", with("", R"(,"zizirUr":"00001A2B","ok":true)"), "Copy selection identity mismatch",
         "Library selection identity mismatch", "Destination refresh was not confirmed"},
        {"an array", [](const std::string&, std::string_view) { return std::string("[1,2]\n"); },
         "Copy selection identity mismatch", "Library selection identity mismatch",
         "Destination refresh was not confirmed"},
        {"refused with a text", with("", good_identity + R"(,"ok":false,"error":"Not this one")"), "Not this one",
         "Not this one", "Not this one"},
        {"refused with an empty text", with("", good_identity + R"(,"ok":false,"error":"")"), "", "", ""},
        // The pipe's refusal of a request it does not serve comes under its
        // own reply type; without "ok": false it is no answer of this request.
        {"refused under the pipe's own type",
         [&](const std::string& request, std::string_view) {
             return with("", good_identity + R"(,"ok":false,"error":"Copy ticket must be 32 hexadecimal digits")")(
                 request, "captureResult");
         },
         "Copy ticket must be 32 hexadecimal digits", "Copy ticket must be 32 hexadecimal digits",
         "Copy ticket must be 32 hexadecimal digits"},
        {"another type without a refusal",
         [&](const std::string& request, std::string_view) {
             return with("", good_identity + R"(,"ok":true)")(request, "captureResult");
         },
         "Copy selection identity mismatch", "Library selection identity mismatch",
         "Destination refresh was not confirmed"},
        {"refused with a number", with("", good_identity + R"(,"ok":false,"error":7)"),
         "This selection cannot be copied", "Select a library to copy", "Destination refresh was not confirmed"},
        {"ok as a string", with("", good_identity + R"(,"ok":"true")"), "This selection cannot be copied",
         "Select a library to copy", "Destination refresh was not confirmed"},
        {"no selection", with("", good_identity + R"(,"ok":true)"), "invalid type: null, expected struct CopySelection",
         "invalid type: null, expected struct Selection", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            StubPipe stub(kMountId);
            stub.serve({[&](const std::string& request) { return std::vector{c.reply(request, "copyContext")}; }});
            auto got = lc::resolve_copy_selection(kMountId, std::nullopt, std::nullopt);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.copy_context);
        }
        {
            StubPipe stub(kMountId);
            stub.serve(
                {[&](const std::string& request) { return std::vector{c.reply(request, "libraryCopyContext")}; }});
            auto got = lc::get_library_copy_context(kMountId, "/drive/SRCLIB");
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.library_context);
        }
        {
            StubPipe stub(kMountId);
            stub.serve({[&](const std::string& request) { return std::vector{c.reply(request, "copyRefreshed")}; }});
            auto got = lc::refresh_copy_target(kMountId, "/drive/DEST");
            if (c.refresh == nullptr) {
                EXPECT_TRUE(got);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error(), c.refresh);
            }
        }
    }
}

TEST(CommandPipeClient, LibraryContextAndRefreshSendTheirPathAndTakeTheirAnswer) {
    StubPipe stub(kMountId);
    stub.serve({[](const std::string& request) {
        return std::vector<std::string>{
            reply_to(request, "libraryCopyContext", R"(,"ok":true,"selection":["SRCLIB","h1","U1"])")};
    }});
    auto library = lc::get_library_copy_context(kMountId, "/drive/SRCLIB");
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(*library, (wsc::Selection{"SRCLIB", "h1", "U1"}));
    const std::string sent = stub.request();
    EXPECT_EQ(sent, R"({"id":")" + field(sent, "id") +
                        R"(","path":"/drive/SRCLIB","type":"getLibraryCopyContext","version":1,"zizirUr":"00001A2B"})");
    EXPECT_EQ(field(sent, "id").rfind("copy-", 0), 0u);

    StubPipe refresh(kMountId);
    refresh.serve({[](const std::string& request) {
        return std::vector<std::string>{reply_to(request, "copyRefreshed", R"(,"ok":true)")};
    }});
    EXPECT_TRUE(lc::refresh_copy_target(kMountId, "/drive/DEST"));
    EXPECT_EQ(field(refresh.request(), "id").rfind("refresh-", 0), 0u);
}

TEST(CommandPipeClient, TransportFailuresAreTheSystemsErrorsAndPrefixedForTheLibraryContext) {
    // No server at all.
    // No server at all: the mount id that has none is named.
    auto copy = lc::resolve_copy_selection(0x77, std::nullopt, std::nullopt);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().rfind("No such file or directory: no mount with id 00000077 is running (command pipe ", 0), 0u)
        << copy.error();
    EXPECT_NE(copy.error().find("VODUZO.Command.00000077) (os error 2)"), std::string::npos) << copy.error();
    auto library = lc::get_library_copy_context(0x77, "/x");
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error(), "Library selection is unavailable: " + copy.error());
    // A socket a mount left behind, that nobody listens on, says the same.
    {
        auto directory = platform::local_pipe::runtime_directory();
        ASSERT_TRUE(directory);
        auto path = platform::local_pipe::socket_path_for_pipe(*directory, wsc::pipe::command_pipe_name(0x78));
        ASSERT_TRUE(path);
        ::unlink(path->c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->data(), path->size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        auto left = lc::resolve_copy_selection(0x78, std::nullopt, std::nullopt);
        ::unlink(path->c_str());
        ASSERT_FALSE(left);
        EXPECT_EQ(left.error().rfind("Connection refused: no mount with id 00000078 is running (command pipe ", 0), 0u)
            << left.error();
    }

    // A reply that is not JSON: the reader's message, without the prefix.
    StubPipe stub(kMountId);
    stub.serve({[](const std::string&) { return std::vector<std::string>{"not json\n"}; }});
    auto garbled = lc::get_library_copy_context(kMountId, "/x");
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().find("Library selection is unavailable"), std::string::npos) << garbled.error();
}

TEST(CommandPipeClient, TheTransportKeepsItsLimits) {
    const std::string big(wsc::pipe::kMaxReplyBytes, 'x');
    struct Case {
        const char* name;
        Script script;
        std::chrono::milliseconds limit;
        std::optional<std::string> reply;  // or the error's text
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"two lines in one write", {[](const std::string&) { return std::vector<std::string>{"one\ntwo\n"}; }},
                     10s, "one", ""});
    cases.push_back({"a line in many small writes",
                     {[](const std::string&) {
                         std::vector<std::string> writes;
                         for (char c : std::string("split-reply")) writes.emplace_back(1, c);
                         writes.emplace_back("\n");
                         return writes;
                     }},
                     10s, "split-reply", ""});
    cases.push_back({"exactly 16 MiB", {[&](const std::string&) { return std::vector<std::string>{big + "\n"}; }}, 60s,
                     big, ""});
    cases.push_back({"16 MiB and one byte",
                     {[&](const std::string&) { return std::vector<std::string>{big + "y\n"}; }, true}, 60s,
                     std::nullopt, "Bad message (os error 74)"});
    cases.push_back({"closed before the line end", {[](const std::string&) { return std::vector<std::string>{"half"}; }},
                     10s, std::nullopt, "Bad message (os error 74)"});
    cases.push_back({"no answer", {[](const std::string&) { return std::vector<std::string>{}; }, true}, 150ms,
                     std::nullopt, "Connection timed out (os error 110)"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubPipe stub(kMountId);
        stub.serve(std::move(c.script));
        auto got = wsc::pipe::send_pipe_request(kMountId, "{\"q\":1}", c.limit);
        if (c.reply) {
            ASSERT_TRUE(got) << got.error()->display();
            EXPECT_EQ(got->size(), c.reply->size());
            EXPECT_TRUE(*got == *c.reply);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error()->display(), c.error);
        }
        EXPECT_EQ(stub.request(), "{\"q\":1}");
    }
}

// A server of another user is never told the request (needs root to start
// one; setpriv runs a small python3 server as uid 65534).
TEST(CommandPipeClient, AServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a server as another uid needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const char* python = nullptr;
    for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (::access(candidate, X_OK) == 0) python = candidate;
    if (python == nullptr) GTEST_SKIP() << "python3 is missing";

    char pattern[] = "/tmp/lcopy-foreign-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ::chmod(dir.c_str(), 0777);
    const std::string socket_path = dir + "/pipe";
    const std::string ready_path = dir + "/ready";
    // Serves one connection: reports how many bytes it received before the
    // client closed.
    const std::string program =
        "import socket,sys,os\n"
        "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);os.chmod(sys.argv[1],0o777);s.listen(1)\n"
        "open(sys.argv[2],'w').close()\n"
        "c,_=s.accept();n=0\n"
        "while True:\n"
        "  b=c.recv(4096)\n"
        "  if not b: break\n"
        "  n+=len(b)\n"
        "print(n,flush=True)\n";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python,
                                  "-c", program, socket_path, ready_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The server is ready once it has written its marker (after listen).
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready_path); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(ready_path));

    auto got = wsc::pipe::send_request_on_socket(socket_path, "{\"secret\":1}", 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error()->display(), "the command pipe is served by another user (uid 65534) (os error 13)");
    std::string received;
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(received, "0\n");
    std::filesystem::remove_all(dir);
}

TEST(CopySelectionRecords, ReadersTakeObjectsAndArraysAndNameTheFirstFault) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: read
    };
    const std::vector<Case> copy_cases{
        {R"({"kind":"library","library":"L","paths":[],"relativePaths":[],"host":"h","user":"u","ticket":""})", nullptr},
        {R"({"kind":"library","library":"L","sourceFile":null,"paths":[],"relativePaths":[],"host":"h","user":"u","ticket":"","x":1})",
         nullptr},
        {R"(["objects","L",null,["/a"],["a"],"h","u","t"])", nullptr},
        {R"({"kind":"library","library":"L","paths":[],"relativePaths":[],"host":"h","user":"u"})",
         "missing field `ticket`"},
        {R"({"library":"L","paths":[],"host":"h","user":"u"})", "missing field `kind`"},
        {R"({"Kind":"library","library":"L","paths":[],"relativePaths":[],"host":"h","user":"u","ticket":""})",
         "missing field `kind`"},
        {R"({"kind":null,"library":"L","paths":[],"relativePaths":[],"host":"h","user":"u","ticket":""})",
         "invalid type: null, expected a string"},
        {R"({"kind":"k","library":"L","paths":null,"relativePaths":[],"host":"h","user":"u","ticket":""})",
         "invalid type: null, expected a sequence"},
        {R"({"kind":"k","library":"L","paths":[3],"relativePaths":[],"host":"h","user":"u","ticket":""})",
         "invalid type: integer `3`, expected a string"},
        {R"({"kind":"k","library":"L","sourceFile":true,"paths":[],"relativePaths":[],"host":"h","user":"u","ticket":""})",
         "invalid type: boolean `true`, expected a string"},
        {R"(["objects","L",null,["/a"],["a"],"h","u"])", "invalid length 7, expected struct CopySelection with 8 elements"},
        {R"(["objects","L",null,["/a"],["a"],"h","u","t","x"])", "invalid length 9, expected fewer elements in array"},
        {R"("text")", "invalid type: string \"text\", expected struct CopySelection"},
    };
    for (const auto& c : copy_cases) {
        SCOPED_TRACE(c.json);
        auto got = lc::read_copy_selection(boost::json::parse(c.json));
        if (c.error == nullptr) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
    const std::vector<Case> library_cases{
        {R"({"library":"L","host":"h","user":"u","more":[]})", nullptr},
        {R"(["L","h","u"])", nullptr},
        {R"({"library":"L","user":"u"})", "missing field `host`"},
        {R"(["L","h"])", "invalid length 2, expected struct Selection with 3 elements"},
        {R"(["L","h",1.5])", "invalid type: floating point `1.5`, expected a string"},
        {R"(12)", "invalid type: integer `12`, expected struct Selection"},
    };
    for (const auto& c : library_cases) {
        SCOPED_TRACE(c.json);
        auto got = lc::read_library_selection(boost::json::parse(c.json));
        if (c.error == nullptr) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(CopySelectionRecords, TheWriterGivesAllEightKeys) {
    wsc::CopySelection selection{"library", "L", std::nullopt, {"/QSYS/L"}, {"L"}, "h", "u", ""};
    EXPECT_EQ(base::json::write_sorted(selection.serialize()).value(),
              R"({"host":"h","kind":"library","library":"L","paths":["/QSYS/L"],"relativePaths":["L"],)"
              R"("sourceFile":null,"ticket":"","user":"u"})");
    const auto object = selection.serialize();
    EXPECT_EQ(object.size(), 8u);
    EXPECT_TRUE(object.at("sourceFile").is_null());
    auto back = lc::read_copy_selection(object);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, selection);
}

}  // namespace

namespace {

// A mount table of this user's drives beside other mounts: another user's
// drive, a drive under the old source form, other FUSE types.
std::string lookup_table() {
    const auto me = std::to_string(::geteuid());
    const auto other = std::to_string(::geteuid() + 1);
    return "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
           "40 22 0:45 / /home/u/drive rw,nosuid shared:2 - fuse.voduzo VODUZO:00001A2B:HOST%20A rw,user_id=" + me +
           ",group_id=0\n"
           "41 22 0:46 / /home/u/drive\\040two rw,nosuid shared:3 master:1 - fuse.voduzo VODUZO:0000ABCD:two rw,"
           "user_id=" + me + "\n"
           "42 22 0:47 / /home/u/zero rw - fuse.voduzo VODUZO:00000000:zero rw,user_id=" + me + "\n"
           "43 22 0:48 / /home/u/other rw - fuse.sshfs host:/x rw,user_id=" + me + "\n"
           "44 22 0:49 / /home/u/old rw - fuse.voduzo voduzo-00001A2B rw,user_id=" + me + "\n"
           "45 22 0:50 / /home/v/drive rw - fuse.voduzo VODUZO:00005555:theirs rw,user_id=" + other + "\n"
           "46 40 0:51 / /home/u/drive/QSYS/INNER rw - tmpfs tmpfs rw\n"
           "47 22 0:52 / /home/u/upper rw - fuse.voduzo VODUZO:0000abcd:x rw,user_id=" + me + "\n";
}

TEST(MountLookup, APathIsFoundOnItsDriveWithItsMountIdAndItsPathBelowTheRoot) {
    const auto table = lookup_table();
    using Found = std::optional<lc::MountedPath>;
    struct Case {
        const char* path;
        bool require_drive;
        Found found;
    };
    const std::vector<Case> cases{
        {"/home/u/drive/QSYS/MYLIB", true, lc::MountedPath{0x1A2B, "QSYS/MYLIB"}},
        {"/home/u/drive//QSYS/./MYLIB/", true, lc::MountedPath{0x1A2B, "QSYS/MYLIB"}},
        {"/home/u/drive", true, lc::MountedPath{0x1A2B, ""}},
        {"/home/u/drive two/QSYS", true, lc::MountedPath{0xABCD, "QSYS"}},
        {"/home/u/drive/QSYS/../x", true, std::nullopt},
        {"QSYS/MYLIB", true, std::nullopt},
        {"/home/u/driveX/QSYS", true, std::nullopt},
        {"/home/u/zero/QSYS", true, std::nullopt},
        {"/home/u/other/x", true, std::nullopt},
        {"/home/u/other/x", false, lc::MountedPath{(0u << 20) | 48u, "x"}},
        // The old source form and lower-case mount ids are no drive's.
        {"/home/u/old/x", true, std::nullopt},
        {"/home/u/upper/x", true, std::nullopt},
        // Another user's drive is not the caller's.
        {"/home/v/drive/QSYS", true, std::nullopt},
        {"/home/v/drive/QSYS", false, lc::MountedPath{50u, "QSYS"}},
        // The longest mount point decides: a mount on a drive's folder.
        {"/home/u/drive/QSYS/INNER/x", true, std::nullopt},
        {"/home/u/drive/QSYS/INNERX", true, lc::MountedPath{0x1A2B, "QSYS/INNERX"}},
        {"/etc/hosts", false, lc::MountedPath{(252u << 20) | 1u, "etc/hosts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = lc::mount_for_path(c.path, c.require_drive, table);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.found);
    }
    // A table it cannot read decides nothing: an error, not "not a mount".
    EXPECT_FALSE(lc::mount_for_path("/home/u/drive/QSYS", true, "garbage\n"));
    EXPECT_FALSE(lc::mount_for_path("/home/u/drive/QSYS", true, table + "48 22 0:53 / /x rw fuse.voduzo\n"));
}

TEST(MountLookup, LinksAreResolvedAndAnUnreadableTableIsAnError) {
    char pattern[] = "/tmp/mount-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = std::filesystem::canonical(pattern);
    std::filesystem::create_directory(dir / "drive");
    std::filesystem::create_directory_symlink(dir / "drive", dir / "link");
    const auto me = std::to_string(::geteuid());
    const std::string table = "22 1 252:1 / / rw - ext4 /dev/vda1 rw\n30 22 0:45 / " + (dir / "drive").string() +
                              " rw - fuse.voduzo VODUZO:0000BEEF:L rw,user_id=" + me + "\n";
    auto through_link = lc::mount_for_path((dir / "link" / "QSYS" / "X").string(), true, table);
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_EQ(*through_link, (lc::MountedPath{0xBEEF, "QSYS/X"}));
    // The test-only variable names the table file; a missing file is an error.
    std::filesystem::path file = dir / "mountinfo";
    {
        std::ofstream out(file);
        out << table;
    }
    ::setenv("VODUZO_TEST_MOUNT_TABLE", file.c_str(), 1);
    auto from_file = lc::mount_for_path((dir / "drive" / "A").string(), true);
    ::setenv("VODUZO_TEST_MOUNT_TABLE", (dir / "missing").c_str(), 1);
    auto missing = lc::mount_for_path((dir / "drive" / "A").string(), true);
    ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, (lc::MountedPath{0xBEEF, "A"}));
    EXPECT_FALSE(missing);
}

TEST(MountLookup, DrivesOfTheCallerAreListedInMountPointOrderWithTheirLabels) {
    // The source a drive publishes reads back to its id and label, whatever
    // the label holds.
    for (const std::string& label : {std::string(""), std::string("HOST A"), std::string("a:b,c=d\\e%f"),
                                    std::string("h\xC3\xA9te"), std::string("tab\there")}) {
        const auto source = lc::drive_source_name(0x00C0FFEE, label);
        EXPECT_TRUE(source.starts_with("VODUZO:00C0FFEE:")) << source;
        EXPECT_EQ(source.find_first_of(" ,=\\\t", 0), std::string::npos) << source;
        EXPECT_EQ(source.find(':', 16), std::string::npos) << source;
        EXPECT_EQ(lc::read_drive_source(source), (std::pair<std::uint32_t, std::string>{0x00C0FFEE, label}));
    }
    for (const char* other : {"voduzo-00001A2B", "VODUZO:1A2B:x", "VODUZO:00001A2B", "VODUZO:00001a2b:x",
                              "VODUZO:00001A2B:a%2", "VODUZO:00001A2B:a%G0", "VODUZO:00001A2B:a b"}) {
        EXPECT_EQ(lc::read_drive_source(other), std::nullopt) << other;
    }
    auto drives = lc::drive_mounts(lookup_table(), static_cast<std::uint32_t>(::geteuid()));
    ASSERT_TRUE(drives) << drives.error();
    const auto me = static_cast<std::uint32_t>(::geteuid());
    EXPECT_EQ(*drives, (std::vector<lc::DriveMount>{{"/home/u/drive", 0x1A2B, "HOST A", me},
                                                    {"/home/u/drive two", 0xABCD, "two", me},
                                                    {"/home/u/zero", 0, "zero", me}}));
    EXPECT_FALSE(lc::drive_mounts("1 2 3\n", me));
}

}  // namespace
