// The sign-on server (0xE009): exchanges attributes and seeds, then checks a
// user id and password substitute and answers with a sign-on return code.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>

namespace hostsim::signon {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kServer = "signon";
constexpr std::uint16_t kExchangeAttributes = 0x7003;
constexpr std::uint16_t kSignonInfo = 0x7004;
// The end-job request every host server takes: no reply, the job ends.
constexpr std::uint16_t kEndJob = 0x7006;
constexpr std::uint32_t kServerVersion = 0x00070500;

struct Session {
    std::optional<auth::Seed> client_seed;
    std::optional<auth::Seed> server_seed;
    // The sign-on server job serving this connection, numbered like every
    // other server job of the host.
    std::uint32_t job_number = 0;
};

// The server job name item: its CCSID, then "number/user/name".
wire::Bytes job_name_item(const Session& s) {
    wire::Writer w;
    w.u32(37);
    auto name = wire::encode(fmt::format("{:06}/QUSER/QZSOSIGN", s.job_number), 37);
    w.bytes(name ? *name : wire::Bytes{});
    return w.take();
}

wire::Bytes attributes_reply(Host& host, const wire::Header& req, Session& s, std::uint32_t return_code) {
    wire::ReplyBuilder b(wire::kServerSignon, 0xF003, &req);
    if (auto f = host.faults.take(kServer, "exchange-attributes", "return-code")) {
        return_code = static_cast<std::uint32_t>(f->value.value_or(1));
    }
    b.templ().u32(return_code);
    b.end_template();
    // Server version first, then the datastream level, whose value lands at
    // offset 40 where clients read it.
    b.item_u32(0x1101, kServerVersion);
    std::uint16_t level = host.config.signon_datastream_level;
    if (auto f = host.faults.take(kServer, "exchange-attributes", "datastream-level")) {
        level = static_cast<std::uint16_t>(f->value.value_or(0));
    }
    b.item_u16(0x1102, level);
    if (return_code == 0) {
        s.server_seed = host.new_seed();
        if (host.faults.take(kServer, "exchange-attributes", "short-seed")) {
            b.item(0x1103, wire::ByteView(s.server_seed->data(), 4));
        } else if (!host.faults.take(kServer, "exchange-attributes", "omit-seed")) {
            b.item(0x1103, *s.server_seed);
        }
        if (!host.faults.take(kServer, "exchange-attributes", "omit-password-level")) {
            auto level_fault = host.faults.take(kServer, "exchange-attributes", "password-level");
            b.item_u8(0x1119, static_cast<std::uint8_t>(level_fault ? level_fault->value.value_or(4)
                                                                    : host.config.password_level));
        }
        b.item(0x111F, job_name_item(s));
    }
    return b.finish();
}

std::uint32_t exchange_attributes(const wire::Request& req, Session& s) {
    auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
    if (!items) {
        spdlog::info("signon: malformed exchange-attributes request: {}", items.error());
        return rc::kRequestDataError;
    }
    for (const auto& item : *items) {
        // Client version 0x1101 and level 0x1102 are informational; other
        // clients add items of their own, which are skipped.
        if (item.cp == 0x1103) {
            if (item.data.size() != 8) return rc::kRequestDataError;
            auth::Seed seed{};
            std::copy(item.data.begin(), item.data.end(), seed.begin());
            s.client_seed = seed;
        }
    }
    if (!s.client_seed) return rc::kRequestDataError;
    return rc::kSuccess;
}

// Checks the sign-on information request; `user` receives the user id it
// names, when it names one.
std::uint32_t signon_info(Host& host, const wire::Request& req, Session& s, std::string& user_name) {
    if (!s.client_seed || !s.server_seed) return rc::kRequestNotValid;
    if (req.header.template_length < 1) return rc::kRequestDataError;
    std::uint8_t encryption = req.frame[wire::kHeaderSize];
    auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
    if (!items) {
        spdlog::info("signon: malformed sign-on request: {}", items.error());
        return rc::kRequestDataError;
    }
    std::optional<wire::ByteView> substitute;
    std::optional<std::string> user;
    for (const auto& item : *items) {
        if (item.cp == 0x1105) substitute = item.data;
        if (item.cp == 0x1104) {
            if (item.data.size() != 10) return rc::kRequestDataError;
            user = wire::name_from_field(item.data, 37);
        }
    }
    if (!substitute || !user || user->empty()) return rc::kRequestDataError;
    user_name = *user;
    int level = host.config.password_level;
    bool des = level <= 1;
    if ((des && (encryption != 1 || substitute->size() != 8)) ||
        (!des && (encryption != 3 || substitute->size() != 20))) {
        return rc::kPasswordIncorrect;
    }
    auto check = host.users.check(*user, level, *s.client_seed, *s.server_seed, *substitute);
    spdlog::info("signon: user {} return code {:08X}", *user, check.return_code);
    return check.return_code;
}

wire::Bytes signon_reply(Host& host, const wire::Header& req, std::uint32_t return_code, const std::string& user) {
    wire::ReplyBuilder b(wire::kServerSignon, 0xF004, &req);
    b.templ().u32(return_code);
    b.end_template();
    const auto* u = host.users.find(user);
    b.item_u32(0x1114, u && u->job_ccsid ? *u->job_ccsid : host.config.job_ccsid);
    return b.finish();
}

asio::awaitable<void> serve(Host& host, net::Connection& conn) {
    Session session;
    session.job_number = host.jobs.next_number();
    for (;;) {
        // Every sign-on request belongs to the handshake.
        auto req = co_await conn.next_request(wire::kServerSignon, "signon", wire::kMaxHandshakeFrame);
        if (!req) co_return;
        wire::Bytes reply;
        std::string_view point;
        std::size_t first_item = 24;
        if (req->header.request_id == kExchangeAttributes) {
            point = "exchange-attributes";
            first_item = 42;
            auto code = exchange_attributes(*req, session);
            reply = attributes_reply(host, req->header, session, code);
        } else if (req->header.request_id == kSignonInfo) {
            point = "signon-info";
            std::string user;
            auto code = signon_info(host, *req, session, user);
            if (auto f = host.faults.take(kServer, point, "return-code")) {
                code = static_cast<std::uint32_t>(f->value.value_or(rc::kPasswordIncorrect));
            }
            reply = signon_reply(host, req->header, code, user);
            if (code == rc::kSuccess) conn.admit();
        } else if (req->header.request_id == kEndJob) {
            spdlog::info("signon: {} ends its job", conn.peer());
            conn.close();
            co_return;
        } else {
            spdlog::info("signon: dropping {}: request id {:04X}", conn.peer(), req->header.request_id);
            conn.close();
            co_return;
        }
        auto delivery = host.faults.shape(kServer, point, std::move(reply), first_item);
        if (!co_await conn.deliver(std::move(delivery))) co_return;
    }
}

const ServerRegistrar registrar{ServerDef{"signon", serve}};

}  // namespace
}  // namespace hostsim::signon
