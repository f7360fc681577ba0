// The language server as Debian's neovim meets it on the files people have:
// its built-in client over socat to a local socket served by the transport
// (a scripted SQL owner authorizes the documents), scripts of 250, 1,000 and
// 5,000 lines formatted twice with the editor's own command, a diagnostic in
// the middle of 5,000 lines, and a document over the message bound opened
// beside a small one. Skipped where neovim or socat is missing.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"

#include "DEVORO/src/lsp/io/transport.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"
#include "DEVORO/tests/support/sql_scripts.hpp"
#include "harness.hpp"

namespace devoro::lsp::testing {
namespace {

namespace fs = std::filesystem;

bool installed(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Accepts connections on a socket in `folder` and serves each as one session
// on the shared owner table, until destroyed.
class SocketServer {
public:
    SocketServer(const fs::path& folder, std::shared_ptr<DocumentOwnerTable> owners)
        : path_((folder / "lsp.sock").string()), owners_(std::move(owners)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        acceptor_ = std::thread([this] {
            while (true) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                // Pushed diagnostics at once: no delay to wait for in a test.
                sessions_.push_back(runtime_.spawn(io::serve_lsp_connection(
                    fd, fd, owners_, {.push_delay = std::chrono::milliseconds(0)})));
            }
        });
    }
    ~SocketServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& session : sessions_) session.abort();
    }
    const std::string& path() const { return path_; }

private:
    base::async::Runtime runtime_{{.worker_threads = 2}};
    std::string path_;
    std::shared_ptr<DocumentOwnerTable> owners_;
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<base::async::JoinHandle<base::Result<void>>> sessions_;
};

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "devoro-nvim-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return path / name;
    }
};

TEST(LspStockEditor, LargeFilesInNeovim) {
    for (const char* tool : {"nvim", "socat"}) {
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs neovim and socat)";
    }
    const Folder folder;
    auto owners = std::make_shared<DocumentOwnerTable>();
    auto owner = std::make_shared<ScriptedOwner>();
    const auto authorize = [&](const fs::path& file) {
        ASSERT_TRUE(owner::authorize_document(*owners, "file://" + file.string(), owner));
    };

    // Each script and the text the formatter makes of it in process.
    std::string format_list;
    for (const std::size_t lines : {250, 1'000, 5'000}) {
        const auto text = devoro::test_support::ordinary_script(lines);
        const auto expected = formatting::test_support::format_text(text);
        ASSERT_TRUE(expected.has_value());
        const auto name = "script" + std::to_string(lines);
        const auto file = folder.write(name + ".sql", text);
        const auto expected_file = folder.write(name + ".expected", *expected);
        authorize(file);
        format_list += (format_list.empty() ? "" : ";") + file.string() + ":" + expected_file.string();
    }
    auto diagnosed = devoro::test_support::ordinary_script(5'000);
    std::size_t middle = 0;
    for (int line = 0; line < 2'504; ++line) middle = diagnosed.find('\n', middle) + 1;
    diagnosed.insert(middle, "select count(* from demolib.orders;\n");
    const auto diagnosed_file = folder.write("diagnosed.sql", diagnosed);
    authorize(diagnosed_file);
    const auto big_file = folder.write("big.sql", std::string(1'153'434, '-') + "\n");
    authorize(big_file);
    const auto small_file = folder.write("small.sql", "select a,  from demolib.orders;\n");
    authorize(small_file);

    const SocketServer server(folder.path, owners);
    const auto results = folder.path / "results.txt";
    const std::string script = base::testing::build_path(DEVORO_NVIM_LARGE_FILES_CHECK);
    // `timeout` only guards against a hang.
    const std::string command = "cd '" + folder.path.string() + "' && QV_LSP_SOCKET='" + server.path() +
                                "' QV_FOLDER='" + folder.path.string() + "' QV_FORMAT='" + format_list +
                                "' QV_DIAGNOSED='" + diagnosed_file.string() + ":2504:DEVORO005' QV_BIG='" +
                                big_file.string() + "' QV_SMALL='" + small_file.string() + ":0:DEVORO006' QV_RESULTS='" +
                                results.string() + "' timeout 240 nvim --headless --clean -n -c 'luafile " + script +
                                "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    const std::string report = fs::exists(results) ? base::testing::read_file(results) : std::string();
    EXPECT_EQ(status, 0) << output << report;
    EXPECT_NE(report.find(" passed, 0 failed"), std::string::npos) << report << output;
    EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
}

}  // namespace
}  // namespace devoro::lsp::testing
