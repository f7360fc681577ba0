#include "host-sim/src/rmtcmd/messages.hpp"

#include "host-sim/src/state/state.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <ctime>

namespace hostsim::rmtcmd {
namespace {

// Text in the job CCSID; a character it lacks becomes '?' rather than
// losing the whole message.
wire::Bytes job_text(const std::string& text, std::uint32_t ccsid) {
    if (auto b = wire::encode(text, ccsid)) return *b;
    std::string safe;
    for (unsigned char c : text) safe.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    if (auto b = wire::encode(safe, ccsid)) return *b;
    return {};
}

void lp(wire::Writer& w, const wire::Bytes& b) {
    w.u32(static_cast<std::uint32_t>(b.size()));
    w.bytes(b);
}

}  // namespace

HostMessage completion(std::string id, std::string text) {
    return HostMessage{std::move(id), MessageType::Completion, 0, std::move(text)};
}
HostMessage diagnostic(std::string id, std::string text, std::uint16_t severity) {
    return HostMessage{std::move(id), MessageType::Diagnostic, severity, std::move(text)};
}
HostMessage escape(std::string id, std::string text, std::uint16_t severity) {
    return HostMessage{std::move(id), MessageType::Escape, severity, std::move(text)};
}
HostMessage informational(std::string id, std::string text) {
    return HostMessage{std::move(id), MessageType::Informational, 0, std::move(text)};
}

std::uint16_t message_code_point(std::uint8_t option) {
    if (option >= 6) return kMessageDetailed;
    if (option >= 4) return kMessageLengths;
    return kMessageBasic;
}

wire::Bytes message_item(const HostMessage& m, std::uint16_t cp, std::uint32_t ccsid) {
    auto id = wire::name_field(m.id, 7, ccsid);
    auto text = job_text(m.text, ccsid);
    auto file = wire::name_field(m.file, 10, ccsid);
    auto library = wire::name_field(m.library, 10, ccsid);
    auto type = static_cast<std::uint16_t>(m.type);
    wire::Writer w;
    w.u32(0);
    w.u16(cp);
    if (cp == kMessageBasic) {
        w.bytes(id);
        w.u16(type);
        w.u16(m.severity);
        w.bytes(file);
        w.bytes(library);
        w.u16(0);  // no substitution data
        w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF)));
        w.bytes(wire::ByteView(text).first(std::min<std::size_t>(text.size(), 0xFFFF)));
    } else if (cp == kMessageLengths) {
        w.u32(ccsid);  // CCSID of the text
        w.u32(ccsid);  // CCSID of the substitution data
        w.u16(m.severity);
        w.u32(2);
        w.u16(type);
        lp(w, id);
        lp(w, file);
        lp(w, library);
        lp(w, text);
        lp(w, {});  // substitution data
        lp(w, {});  // help text
    } else {
        wire::Writer sev;
        sev.u32(m.severity);
        auto type_digits = job_text(fmt::format("{:02}", type), ccsid);
        std::time_t now = static_cast<std::time_t>(state::now_seconds());
        std::tm tm{};
        gmtime_r(&now, &tm);
        auto date = fmt::format("1{:02}{:02}{:02}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
        auto time = fmt::format("{:02}{:02}{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        lp(w, sev.buffer());                 // 1 severity
        lp(w, id);                           // 2 message id
        lp(w, type_digits);                  // 3 message type
        lp(w, {});                           // 4 message key
        lp(w, file);                         // 5 message file
        lp(w, library);                      // 6 message file library specified
        lp(w, library);                      // 7 message file library used
        lp(w, job_text("QZRCSRVS", ccsid));  // 8 sending job
        lp(w, job_text("QUSER", ccsid));     // 9 sending job user
        lp(w, job_text("000000", ccsid));    // 10 sending job number
        lp(w, job_text("QZRCSRVS", ccsid));  // 11 sending program
        lp(w, {});                           // 12 sending instruction
        lp(w, job_text(date, ccsid));        // 13 date sent
        lp(w, job_text(time, ccsid));        // 14 time sent
        lp(w, {});                           // 15 receiving program
        lp(w, {});                           // 16 receiving instruction
        lp(w, {});                           // 17 sending type
        lp(w, {});                           // 18 receiving type
        lp(w, {});                           // 19 text CCSID status
        lp(w, {});                           // 20 data CCSID status
        lp(w, {});                           // 21 alert option
        wire::Writer c1, c2;
        c1.u32(ccsid);
        c2.u32(ccsid);
        lp(w, c1.buffer());  // 22 text CCSID
        lp(w, c2.buffer());  // 23 data CCSID
        lp(w, {});           // 24 substitution data
        lp(w, text);         // 25 message text
        lp(w, {});           // 26 help text
    }
    w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
    return w.take();
}

}  // namespace hostsim::rmtcmd
