// The sign-on server (0xE009): exchanges attributes and seeds, then checks a
// user id and password substitute and answers with a sign-on return code;
// a successful sign-on's reply carries the profile's sign-on dates.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <ctime>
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

// A password lasts this long from its change (the host's password expiration
// interval); a profile's password counts as changed when the host first saw
// the profile.
constexpr std::int64_t kPasswordExpirationDays = 90;

struct SignOnDates {
    std::int64_t current = 0;     // seconds since the epoch
    std::int64_t previous = 0;    // the profile's sign-on before this one (this one on its first)
    std::int64_t expiration = 0;  // when the password expires
};

// Notes a sign-on of `user` in its profile (kept with the state) and answers
// the dates the reply carries.
SignOnDates note_sign_on(Host& host, const std::string& user) {
    SignOnDates d;
    d.current = state::now_seconds();
    auto lock = host.state->lock();
    std::int64_t changed = d.current;
    std::optional<std::int64_t> last;
    {
        state::Statement s(*host.state, "SELECT password_changed, last_signon FROM user_signons WHERE user = ?");
        s.bind(1, user);
        if (s.row()) {
            changed = s.integer(0);
            if (sqlite3_column_type(s.get(), 1) != SQLITE_NULL) last = s.integer(1);
        }
    }
    state::Statement(*host.state,
                     "INSERT INTO user_signons(user, password_changed, last_signon) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(user) DO UPDATE SET last_signon = ?3")
        .bind(1, user)
        .bind(2, changed)
        .bind(3, d.current)
        .step();
    d.previous = last.value_or(d.current);
    d.expiration = changed + kPasswordExpirationDays * 86400;
    return d;
}

// A date item's data in the host's local time: year (2 bytes), month, day,
// hour, minute, second, and a zero byte.
wire::Bytes date_field(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    wire::Writer w;
    w.u16(static_cast<std::uint16_t>(tm.tm_year + 1900));
    for (int v : {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0}) w.u8(static_cast<std::uint8_t>(v));
    return w.take();
}

wire::Bytes signon_reply(Host& host, const wire::Header& req, std::uint32_t return_code, const std::string& user) {
    wire::ReplyBuilder b(wire::kServerSignon, 0xF004, &req);
    b.templ().u32(return_code);
    b.end_template();
    if (return_code == rc::kSuccess) {
        // The profile's sign-on dates: this one, the one before, and when the
        // password expires.
        const auto dates = note_sign_on(host, user);
        b.item(0x1106, date_field(dates.current));
        b.item(0x1107, date_field(dates.previous));
        b.item(0x1108, date_field(dates.expiration));
    }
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
