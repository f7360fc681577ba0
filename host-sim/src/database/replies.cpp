#include "host-sim/src/database/replies.hpp"

#include "host-sim/src/database/native.hpp"
#include "host-sim/src/wire/ccsid.hpp"

namespace hostsim::database {

Status Status::sql(std::int32_t sqlcode, std::string sqlstate, std::string message_id, std::string text) {
    Status s;
    s.error_class = sqlcode == 0 ? 0 : 1;
    s.return_code = sqlcode;
    s.sqlcode = sqlcode;
    s.sqlstate = std::move(sqlstate);
    s.message_id = std::move(message_id);
    s.text = std::move(text);
    return s;
}

Status Status::end_of_data() {
    Status s;
    s.error_class = 2;
    s.return_code = 700;
    s.sqlcode = 100;
    s.sqlstate = "02000";
    s.message_id = "SQL0100";
    s.text = "Row not found.";
    return s;
}

Status Status::request_error(std::int32_t return_code, std::string text) {
    Status s;
    s.error_class = 3;
    s.return_code = return_code;
    s.sqlcode = -901;
    s.sqlstate = "58004";
    s.message_id = "SQL0901";
    s.text = std::move(text);
    return s;
}

wire::Bytes sqlca(const Status& s, std::uint16_t ccsid) {
    wire::Writer w;
    wire::Bytes id;
    (void)encode_text("SQLCA   ", ccsid, id);
    id.resize(8, 0x40);
    w.bytes(id);
    w.u32(136);
    w.u32(static_cast<std::uint32_t>(s.sqlcode));
    // SQLERRMC: the message's first token.
    wire::Bytes tokens;
    (void)encode_text(s.text.substr(0, 70), ccsid, tokens);
    if (tokens.size() > 70) tokens.resize(70);
    w.u16(static_cast<std::uint16_t>(tokens.size()));
    w.bytes(tokens);
    w.fill(70 - tokens.size(), 0);
    wire::Bytes product;
    (void)encode_text("QSQ07050", ccsid, product);
    product.resize(8, 0);
    w.bytes(product);
    w.u32(0);                                          // SQLERRD(1)
    w.u32(static_cast<std::uint32_t>(s.result_sets));  // SQLERRD(2)
    w.u32(static_cast<std::uint32_t>(s.rows));         // SQLERRD(3)
    w.u32(0);                                          // SQLERRD(4)
    w.u32(static_cast<std::uint32_t>(s.position));     // SQLERRD(5)
    w.u32(0);                                          // SQLERRD(6)
    wire::Bytes warn;
    (void)encode_text(std::string(11, ' '), ccsid, warn);
    warn.resize(11, 0x40);
    w.bytes(warn);
    wire::Bytes state;
    (void)encode_text(s.sqlstate, ccsid, state);
    state.resize(5, 0x40);
    w.bytes(state);
    auto out = w.take();
    if (s.ended_transaction) out[6] |= 0x02;
    return out;
}

wire::Bytes text_section(std::string_view text, std::uint16_t ccsid) {
    wire::Bytes encoded;
    (void)encode_text(text, ccsid, encoded);
    wire::Writer w;
    w.u16(ccsid);
    w.u16(static_cast<std::uint16_t>(encoded.size()));
    w.bytes(encoded);
    return w.take();
}

StatementReply::StatementReply(const wire::Header& request, std::uint16_t function, std::uint16_t handle,
                               std::uint32_t ors_bits, const Status& status)
    : b_(request.server_id, 0x2800, &request) {
    auto& t = b_.templ();
    t.u32(ors_bits & ~0x00010000u);
    t.u32(0);  // compression: none
    t.u16(handle);
    t.u16(function);
    t.u16(function);
    t.u16(status.error_class);
    t.u32(static_cast<std::uint32_t>(status.return_code));
    b_.end_template();
}

void StatementReply::status_sections(const Status& s, std::uint32_t ors_bits, std::uint16_t ccsid) {
    if ((ors_bits & ors::kMessageId) && !s.message_id.empty()) {
        wire::Writer w;
        w.u16(ccsid);
        wire::Bytes id;
        (void)encode_text(s.message_id, ccsid, id);
        w.bytes(id);
        b_.item(0x3801, w.buffer());
    }
    if ((ors_bits & ors::kFirstLevelText) && !s.text.empty()) b_.item(0x3802, text_section(s.text, ccsid));
    if (ors_bits & ors::kSqlca) b_.item(0x3807, sqlca(s, ccsid));
}

}  // namespace hostsim::database
