/*
 * Runs fuzz bytes through a simulated host inside the current process, with client and server as
 * coroutines on one io_context. The first call of `instance` builds the host, its scratch folder
 * and its in-memory database; later conversations reuse all three, so what one input changes in
 * the host is still there for the next. `converse` joins a socket pair through the acceptor,
 * optionally signs on with frames from `request`, then sends the input. Each conversation drains
 * the io_context and restarts it before returning, because the coroutines hold references to its
 * locals.
 */
#include "fuzz/support/host_session.hpp"

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/state/seed.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <optional>
#include <vector>

namespace fuzz {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
// Completions yield the error code as a value instead of throwing, so a dropped connection is
// handled by a plain test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kUser = "FUZZ";
constexpr std::string_view kPassword = "Fuzz-Pass-1";
constexpr std::uint32_t kMaxReply = 16 * 1024 * 1024;

// High byte first: 0x7001 is appended as 70 01.
void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& b, std::uint32_t v) {
    put_u16(b, static_cast<std::uint16_t>(v >> 16));
    put_u16(b, static_cast<std::uint16_t>(v));
}

// A request frame: header, template, items (each LL, CP, data).
Bytes request(std::uint16_t server_id, std::uint16_t request_id, const Bytes& templ,
              std::initializer_list<std::pair<std::uint16_t, Bytes>> items = {}) {
    // The fixed header takes 4+2+2+4+4+2+2 = 20 bytes. Its first four stay zero until the frame is
    // complete, since the items decide the length.
    Bytes b;
    put_u32(b, 0);
    put_u16(b, 0);
    put_u16(b, server_id);
    put_u32(b, 0);
    put_u32(b, 1);
    put_u16(b, static_cast<std::uint16_t>(templ.size()));
    put_u16(b, request_id);
    b.insert(b.end(), templ.begin(), templ.end());
    for (const auto& [cp, data] : items) {
        // LL counts itself and the CP as well as the data, so 8 data bytes give an LL of 14.
        put_u32(b, static_cast<std::uint32_t>(6 + data.size()));
        put_u16(b, cp);
        b.insert(b.end(), data.begin(), data.end());
    }
    // The total includes the length field itself: the seed request, with its 8-byte template, is
    // 20 + 8 = 28 bytes and starts 00 00 00 1C.
    const auto n = static_cast<std::uint32_t>(b.size());
    b[0] = static_cast<std::uint8_t>(n >> 24);
    b[1] = static_cast<std::uint8_t>(n >> 16);
    b[2] = static_cast<std::uint8_t>(n >> 8);
    b[3] = static_cast<std::uint8_t>(n);
    return b;
}

std::uint16_t server_id_of(std::string_view server) {
    if (server == "signon") return hostsim::wire::kServerSignon;
    if (server == "command") return hostsim::wire::kServerCommand;
    if (server == "database") return hostsim::wire::kServerDatabase;
    return hostsim::wire::kServerFile;
}

// Gives nullopt alike for end of stream, a read error and a length out of range; callers cannot
// tell these apart.
asio::awaitable<std::optional<Bytes>> read_frame(tcp::socket& socket) {
    Bytes frame(4);
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(frame), use_tuple);
    if (error) co_return std::nullopt;
    const std::uint32_t length =
        (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) | (std::uint32_t{frame[2]} << 8) | frame[3];
    // Checked before the resize, so a wrong length cannot cause a huge allocation, and `length -
    // 4` below cannot wrap around.
    if (length < 20 || length > kMaxReply) co_return std::nullopt;
    frame.resize(length);
    auto [body_error, m] = co_await asio::async_read(socket, asio::buffer(frame.data() + 4, length - 4), use_tuple);
    if (body_error) co_return std::nullopt;
    co_return frame;
}

// The seed exchange and the start-server request of the user FUZZ.
asio::awaitable<bool> sign_on(tcp::socket& socket, std::uint16_t server_id, int password_level) {
    const hostsim::auth::Seed client_seed = {1, 2, 3, 4, 5, 6, 7, 8};
    auto seeds = request(server_id, 0x7001, Bytes(client_seed.begin(), client_seed.end()));
    if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(seeds), use_tuple); e) co_return false;
    auto reply = co_await read_frame(socket);
    // The server's seed is taken from offsets 24 to 31, so a reply shorter than 32 bytes cannot
    // hold it.
    if (!reply || reply->size() < 32) co_return false;
    hostsim::auth::Seed server_seed{};
    std::copy(reply->begin() + 24, reply->begin() + 32, server_seed.begin());
    auto substitute = hostsim::auth::expected_substitute(password_level, kUser, kPassword, client_seed, server_seed);
    if (!substitute) co_return false;
    const std::uint8_t encryption = password_level <= 1 ? 1 : 3;
    auto start = request(server_id, 0x7002, Bytes{encryption, 1},
                         {{0x1104, hostsim::auth::user_id_field(kUser)}, {0x1105, *substitute}});
    if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(start), use_tuple); e) co_return false;
    auto started = co_await read_frame(socket);
    // Success means the four bytes after the 20-byte header are all zero; the size test comes
    // first to keep those reads inside the frame.
    co_return started && started->size() >= 24 && (*started)[20] == 0 && (*started)[21] == 0 && (*started)[22] == 0 &&
        (*started)[23] == 0;
}

}  // namespace

HostSession& HostSession::instance() {
    // Never deleted, so the exit handler registered in the constructor can still use the object.
    static HostSession* session = new HostSession();
    return *session;
}

// Port 0 lets the system pick a free port, which `converse` reads back from the acceptor; parallel
// processes therefore do not collide.
HostSession::HostSession() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    spdlog::set_level(spdlog::level::off);
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "qv-fuzz-host-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `scratch_` must be set after this call.
    if (!::mkdtemp(pattern.data())) std::abort();
    scratch_ = pattern;
    std::filesystem::create_directories(scratch_ / "root" / "home");

    hostsim::config::Config config;
    config.ifs_root = (scratch_ / "root").string();
    hostsim::config::User user;
    user.name = std::string(kUser);
    user.password = std::string(kPassword);
    user.current_library = "DEMOLIB";
    user.library_list = {"DEMOLIB"};
    config.users = {user};
    hostsim::config::Library demo{"DEMOLIB", "Demo library", {}};
    demo.files.push_back({"QRPGLESRC",
                          112,
                          37,
                          "RPG sources",
                          {{"HELLO", "RPGLE", "Hello world", {"**free", "dsply 'Hello';", "*inlr = *on;"}}}});
    demo.files.push_back({"QCLSRC", 92, 37, "CL sources", {{"BUILD", "CLLE", "Build", {"PGM", "ENDPGM"}}}});
    config.libraries = {demo};
    auto state = hostsim::state::State::open(":memory:");
    if (!state || !hostsim::state::seed(**state, config)) std::abort();
    (*state)->set_ifs_root(scratch_ / "root");
    host_ = std::make_unique<hostsim::Host>(io_, config, std::move(*state));
    // Runs on a normal exit but not after an abort, so a crashing input leaves its scratch folder
    // behind.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(instance().scratch_, ignored);
    });
}

HostSession::Outcome HostSession::converse(std::string_view server, bool sign_on_first,
                                           std::span<const std::uint8_t> input, bool end_input) {
    const hostsim::ServerDef* def = nullptr;
    for (const auto& d : hostsim::registered_servers()) {
        if (d.name == server) def = &d;
    }
    if (!def) std::abort();
    // Connected and accepted through the io_context: its reactor retries a
    // call a signal interrupts (libFuzzer's timer signal lands here), where the
    // blocking connect would fail with EINTR and leave the socket half-open.
    tcp::socket client(io_);
    tcp::socket accepted(io_);
    // Empty means still pending, while a set value may hold success; the loop below needs that
    // difference.
    std::optional<boost::system::error_code> connected_ec, accepted_ec;
    client.async_connect(acceptor_.local_endpoint(), [&](const boost::system::error_code& e) { connected_ec = e; });
    acceptor_.async_accept(accepted, [&](const boost::system::error_code& e) { accepted_ec = e; });
    while (!connected_ec || !accepted_ec) io_.run_one();
    // With both handlers done the context has run out of work and stopped; without a restart the
    // later run or poll would return at once.
    io_.restart();
    if (*connected_ec || *accepted_ec) std::abort();  // loopback to our own acceptor cannot fail
    auto connection = std::make_shared<hostsim::net::Connection>(std::move(accepted));

    Outcome outcome;
    bool server_done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            co_await def->serve(*host_, *connection);
            // `converse` holds the connection until it returns, so this explicit close is what
            // ends the client's read loop.
            connection->close();
            server_done = true;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            const auto id = server_id_of(server);
            if (sign_on_first) {
                outcome.signed_on = co_await sign_on(client, id, host_->config.password_level);
                if (!outcome.signed_on) std::abort();  // the fixture itself is broken
            }
            // The result is ignored because a server may end before taking all the input, which is
            // an ordinary outcome here.
            co_await asio::async_write(client, asio::buffer(input.data(), input.size()), use_tuple);
            if (!end_input) co_return;
            boost::system::error_code ignored;
            // Closes the sending half alone: the server sees the end of input while its replies
            // can still be read.
            client.shutdown(tcp::socket::shutdown_send, ignored);
            while (co_await read_frame(client)) ++outcome.replies;
        },
        asio::detached);
    if (end_input) {
        io_.run();
    } else {
        // Runs what the bytes sent allow: loopback delivers them at once, so
        // once several polls in a row find nothing to do, the server waits.
        for (int idle = 0; idle < 3;) idle = io_.poll() == 0 ? idle + 1 : 0;
        // Must be read before the client closes, since that close makes a waiting server end too
        // and would set the flag for every input.
        outcome.closed_by_host = server_done;
        boost::system::error_code ignored;
        client.close(ignored);
        // Lets the server coroutine finish after the close, before the locals it refers to go
        // away.
        io_.run();
    }
    io_.restart();
    return outcome;
}

}  // namespace fuzz
