// quovanta_mcp's workspace tools through the server's dispatch, as a client
// calls them: the input's first byte picks the tool, its first line (after
// that byte) is the text of the workspace's data.json, the rest the call's
// arguments. The workspace holds links to a folder beside it; whatever the
// arguments, the answer is one JSON-RPC reply, shows nothing of that folder,
// and nothing there is written or changed.

#include "base/random.hpp"
#include "fuzz/support/check.hpp"
#include "product-mcp/src/server/server.hpp"
#include "product-mcp/src/tools/registry.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 11> kTools = {"read_file", "read_file_raw", "list_dir",      "stat",
                                                "search",    "write_file",    "json_read",     "json_write",
                                                "json_validate", "json_inspect", "json_patch"};

// Texts are looked for by a rolling hash under a random base, never by a
// comparison of their bytes: libFuzzer's comparison hooks (memcmp, strstr,
// the compared operands) hand what the target compares to the mutator, which
// would put the secret into an input and make an echo of it look like an
// escape.
class Fingerprint {
public:
    Fingerprint() {
        std::array<std::uint8_t, 8> bytes{};
        base::fill_random(bytes);
        for (const auto b : bytes) base_ = (base_ << 8) | b;
        base_ |= 1;
    }

    std::uint64_t of(std::string_view text) const {
        std::uint64_t h = 0;
        for (const char c : text) h = h * base_ + static_cast<unsigned char>(c);
        return h;
    }

    // Whether some run of `length` bytes of `text` has the fingerprint `wanted`.
    bool holds(std::string_view text, std::size_t length, std::uint64_t wanted) const {
        if (length == 0 || text.size() < length) return false;
        std::uint64_t top = 1;  // base^length
        for (std::size_t i = 0; i < length; ++i) top *= base_;
        std::uint64_t h = of(text.substr(0, length));
        bool found = h == wanted;
        for (std::size_t i = length; i < text.size(); ++i) {
            h = h * base_ + static_cast<unsigned char>(text[i]) - top * static_cast<unsigned char>(text[i - length]);
            found |= h == wanted;
        }
        return found;
    }

private:
    std::uint64_t base_ = 0;
};

struct Fixture {
    fs::path top, workspace, outside;
    // The outside file's text: unknown to the inputs, so no answer holds it
    // by echoing them. Only its length and fingerprint are compared.
    std::string secret;
    Fingerprint fingerprint;
    std::uint64_t secret_print = 0;
};

void put(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The working directory the program started in (the inputs' paths may be
// relative to it).
const fs::path& started_in() {
    static const fs::path where = fs::current_path();
    return where;
}

// A fresh workspace (the working directory) for each input: data.json, a
// folder, links out of it and into it; the folder outside holds one file.
const Fixture& fixture(std::string_view data_json) {
    static const Fixture f = [] {
        Fixture made;
        made.top = fs::temp_directory_path() / ("qv-fuzz-workspace-" + std::to_string(::getpid()));
        made.workspace = made.top / "ws";
        made.outside = made.top / "outside";
        made.secret = "outside-" + base::random_hex(16, false).value_or(std::to_string(::getpid()) + "-kept-apart");
        made.secret_print = made.fingerprint.of(made.secret);
        return made;
    }();
    (void)started_in();
    std::error_code ec;
    fs::remove_all(f.top, ec);
    fs::create_directories(f.workspace / "sub", ec);
    fs::create_directories(f.outside, ec);
    put(f.outside / "secret.txt", f.secret);
    put(f.workspace / "data.json", data_json);
    put(f.workspace / "sub/a.txt", "a\nb\n");
    fs::create_symlink(f.outside, f.workspace / "out_dir", ec);
    fs::create_symlink(f.outside / "secret.txt", f.workspace / "out_file", ec);
    fs::create_symlink("data.json", f.workspace / "in_file", ec);
    fs::current_path(f.workspace, ec);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* tool = kTools[data[0] % kTools.size()];
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto arguments = mcp::json::read(rest.substr(nl + 1), {.max_bytes = 1 << 16, .max_depth = 64});
    if (!arguments) return 0;
    const Fixture& f = fixture(rest.substr(0, nl));
    mcp::json::Object params;
    params.set("name", tool);
    params.set("arguments", std::move(*arguments));
    mcp::json::Object request;
    request.set("jsonrpc", "2.0");
    request.set("id", std::uint64_t(1));
    request.set("method", "tools/call");
    request.set("params", std::move(params));
    mcp::server::Server server{{"fuzz", "0"}, quovanta_mcp::tools::all_tools, [](std::string_view) {}};
    const mcp::transport::Incoming incoming{mcp::json::Value(std::move(request)), mcp::transport::FramingMode::Undetected};
    auto reply = mcp::server::dispatch_request(server, incoming);
    FUZZ_CHECK(reply.has_value(), "a tools/call got no reply");
    const std::string text = mcp::server::encode_response(*reply);
    FUZZ_CHECK(mcp::json::read(text).has_value(), "a reply is not JSON: " + text);
    FUZZ_CHECK(!f.fingerprint.holds(text, f.secret.size(), f.secret_print),
               std::string(tool) + " showed the file outside: " + text);
    std::size_t outside = 0;
    std::error_code ec;
    for (fs::directory_iterator it(f.outside, ec), end; !ec && it != end; it.increment(ec)) ++outside;
    FUZZ_CHECK(outside == 1, std::string(tool) + " wrote beside the workspace");
    std::ifstream secret(f.outside / "secret.txt", std::ios::binary);
    std::string kept(f.secret.size() + 1, '\0');
    secret.read(kept.data(), static_cast<std::streamsize>(kept.size()));
    kept.resize(static_cast<std::size_t>(secret.gcount()));
    FUZZ_CHECK(kept.size() == f.secret.size() && f.fingerprint.of(kept) == f.secret_print,
               std::string(tool) + " changed the file outside");
    // Back where the input was read from, nothing of the workspace left.
    fs::current_path(started_in(), ec);
    fs::remove_all(f.top, ec);
    return 0;
}
