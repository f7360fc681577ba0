#include "host-sim/src/database/session_faults.hpp"

#include "host-sim/src/database/native.hpp"

#include <algorithm>

namespace hostsim::database {
namespace {

std::optional<std::int64_t> knob(faults::FaultBoard& board, std::string_view server, std::string_view point,
                                 std::string_view name, std::int64_t fallback) {
    auto f = board.take(server, point, name);
    if (!f) return std::nullopt;
    return f->value.value_or(fallback);
}

void put16_at(wire::Bytes& b, std::size_t at, std::uint16_t v) { (void)base::put_u16_at(b, at, v); }
void put32_at(wire::Bytes& b, std::size_t at, std::uint32_t v) { (void)base::put_u32_at(b, at, v); }

// The reply's LL/CP items from offset 40 (start, cp, length) of a well-formed reply.
struct ItemAt {
    std::size_t at;
    std::uint16_t cp;
    std::uint32_t ll;
};
std::vector<ItemAt> reply_items(const wire::Bytes& b) {
    std::vector<ItemAt> out;
    wire::Reader r(b);
    for (std::size_t at = 40; at + 6 <= b.size();) {
        auto ll = *r.u32(at);
        if (ll < 6 || at + ll > b.size()) break;
        out.push_back({at, *r.u16(at + 4), ll});
        at += ll;
    }
    return out;
}

void append_item(wire::Bytes& b, std::uint16_t cp, std::size_t data_size, std::uint8_t fill) {
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(6 + data_size));
    w.u16(cp);
    b.insert(b.end(), w.buffer().begin(), w.buffer().end());
    b.resize(b.size() + data_size, fill);
}

constexpr faults::FaultInfo kKnobs[] = {
    {"sql-correlation", "database: reply correlation id + `value` (default 1)"},
    {"sql-template", "database: reply template length = `value` (default 18)"},
    {"sql-ors-handle", "database: reply ORS handle = `value` (default 2)"},
    {"sql-function", "database: reply return function = `value` (default 0x1800)"},
    {"sql-compressed", "database: reply marked compressed"},
    {"sql-section", "database: reply carries a 4-byte section of code point `value` (default 0x3809)"},
    {"sql-short-sqlca", "database: SQLCA cut to `value` bytes (default 135)"},
    {"sql-frame-size", "database: reply padded to `value` bytes (default 1048577)"},
    {"sql-reply-padding", "database: `value` bytes of second-level text added to the reply (default 1000000)"},
    {"sql-sqlstate",
     "database: 1 (default) SQLCODE 0 with SQLSTATE 01000, 2 SQLSTATE not letters or digits, "
     "3 SQLCODE 100 with SQLSTATE 00000"},
    {"sql-ended-transaction", "database: SQLCA says the server ended the transaction"},
    {"sql-attribute",
     "database: attributes with 1 (default) the other naming, 2 a non-ISO date format, 3 none, "
     "4 a job identifier with a character not allowed, 5 functional level V5R2M00000"},
    {"sql-descriptor",
     "database: 1 (default) a second, Original, format beside the one sent, 2 an Extended one beside it, "
     "3 one byte too many, 4 row size + 1"},
    {"sql-row-count", "database: result data declares `value` more rows (default 1)"},
    {"sql-row-size", "database: result data row size + `value` (default 1)"},
    {"sql-indicator", "database: first indicator of the result data = `value` (default 1)"},
    {"sql-extra-row", "database: a fetch returns one row more than asked"},
    {"sql-lob-length", "database: LOB current length 1 (default) without its 2-byte width, 2 negative"},
    {"sql-lob-count", "database: LOB data declares `value` more characters (default 1)"},
    {"sql-delay", "database: the reply waits `value` milliseconds (default 1000)"},
    {"sql-end-of-data",
     "database: end of data answered 1 (default) as class 1 / return code 100, 2 as class 2 / return code 701"},
    {"sql-warning",
     "database: a successful reply carries warning SQL0445 (+445, 01004) with a message text of `value` bytes "
     "(default 200)"},
    {"sql-affected-rows", "database: SQLERRD(3) of the reply = `value` (default 2147483647, the largest it carries)"},
    {"sql-result-sets", "database: a CALL announces `value` result sets in SQLERRD(2) (default 17)"},
    {"sql-refuse",
     "database: the request is refused before it runs: 1 (default) SQL0204 42704, 2 SQL0302 22001, "
     "3 SQL30080 08001, 4 SQL30082 28000, 5 SQL0913 57033"},
    {"sql-refuse-after", "database: the request runs, then its reply is a refusal as `sql-refuse` names"},
    {"sql-cancel-late", "database: a cancel finds no request to cancel (-409), as when it came after the request ended"},
    {"sql-array-cardinality", "database: array markers are described without a maximum cardinality"},
    {"sql-slow",
     "database: the request waits before it runs until `value` milliseconds of the host's clock have passed "
     "(default 0: until it is cancelled), a slow statement"},
    {"sql-call-outputs",
     "database: a CALL's output data names 1 (default) its first output twice, 2 one output fewer than its markers"},
};

// The refusals of `sql-refuse` and `sql-refuse-after`.
Status refusal_status(std::int64_t preset) {
    switch (preset) {
        case 2:
            return Status::sql(-302, "22001", "SQL0302", "Conversion error on host variable or parameter.");
        case 3:
            return Status::sql(-30080, "08001", "SQL30080", "Communication error occurred.");
        case 4:
            return Status::sql(-30082, "28000", "SQL30082", "Authorization failure on distributed database connection attempt.");
        case 5:
            return Status::sql(-913, "57033", "SQL0913", "Row or object in use.");
        default:
            return Status::sql(-204, "42704", "SQL0204", "Object not found.");
    }
}

struct KnobRegistration {
    KnobRegistration() {
        for (const auto& k : kKnobs) faults::FaultRegistrar{k};
    }
};
const KnobRegistration knob_registration;

}  // namespace

SessionFaults SessionFaults::take(faults::FaultBoard& b, std::string_view s, std::string_view p) {
    SessionFaults f;
    if (!b.active(s, p)) return f;
    f.correlation_ = knob(b, s, p, "sql-correlation", 1);
    f.template_ = knob(b, s, p, "sql-template", 18);
    f.ors_handle_ = knob(b, s, p, "sql-ors-handle", 2);
    f.function_ = knob(b, s, p, "sql-function", 0x1800);
    f.compressed_ = knob(b, s, p, "sql-compressed", 1);
    f.section_ = knob(b, s, p, "sql-section", 0x3809);
    f.short_sqlca_ = knob(b, s, p, "sql-short-sqlca", 135);
    f.frame_size_ = knob(b, s, p, "sql-frame-size", 1048577);
    f.padding_ = knob(b, s, p, "sql-reply-padding", 1000000);
    f.sqlstate_ = knob(b, s, p, "sql-sqlstate", 1);
    f.ended_ = knob(b, s, p, "sql-ended-transaction", 1);
    f.attribute_ = knob(b, s, p, "sql-attribute", 1);
    f.descriptor_ = knob(b, s, p, "sql-descriptor", 1);
    f.row_count_ = knob(b, s, p, "sql-row-count", 1);
    f.row_size_ = knob(b, s, p, "sql-row-size", 1);
    f.indicator_ = knob(b, s, p, "sql-indicator", 1);
    f.extra_row_ = knob(b, s, p, "sql-extra-row", 1);
    f.lob_length_ = knob(b, s, p, "sql-lob-length", 1);
    f.lob_count_ = knob(b, s, p, "sql-lob-count", 1);
    f.return_code_ = knob(b, s, p, "return-code", -1);
    f.end_of_data_ = knob(b, s, p, "sql-end-of-data", 1);
    f.warning_ = knob(b, s, p, "sql-warning", 200);
    f.affected_rows_ = knob(b, s, p, "sql-affected-rows", 2147483647);
    f.result_sets_ = knob(b, s, p, "sql-result-sets", 17);
    f.refuse_ = knob(b, s, p, "sql-refuse", 1);
    f.refuse_after_ = knob(b, s, p, "sql-refuse-after", 1);
    f.cancel_late_ = knob(b, s, p, "sql-cancel-late", 1);
    f.no_cardinality_ = knob(b, s, p, "sql-array-cardinality", 1);
    f.call_outputs_ = knob(b, s, p, "sql-call-outputs", 1);
    f.slow_ = knob(b, s, p, "sql-slow", 0);
    return f;
}

std::optional<Status> SessionFaults::refusal_before() const {
    if (!refuse_) return std::nullopt;
    return refusal_status(*refuse_);
}

void SessionFaults::status(Status& s) const {
    if (refuse_after_) {
        const std::int32_t rows = s.rows;
        s = refusal_status(*refuse_after_);
        s.rows = rows;
    }
    if (end_of_data_ && s.error_class == 2 && s.return_code == 700) {
        if (*end_of_data_ == 2) {
            s.return_code = 701;
        } else {
            s.error_class = 1;
            s.return_code = 100;
        }
    }
    if (warning_ && s.error_class == 0 && s.return_code == 0) {
        const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(*warning_, 1, 30000));
        std::string text = "Value of a column or variable was truncated.";
        while (text.size() < length) text += " Value of a column or variable was truncated.";
        text.resize(length);
        s.error_class = 1;
        s.return_code = 445;
        s.sqlcode = 445;
        s.sqlstate = "01004";
        s.message_id = "SQL0445";
        s.text = std::move(text);
    }
    if (affected_rows_) s.rows = static_cast<std::int32_t>(static_cast<std::uint32_t>(*affected_rows_));
    if (result_sets_) {
        s.result_sets = static_cast<std::int32_t>(std::clamp<std::int64_t>(*result_sets_, 0, 32767));
        if (s.result_sets > 0 && s.error_class == 0) {
            s.error_class = 1;
            s.return_code = 466;
            s.sqlcode = 466;
            s.sqlstate = "0100C";
            s.message_id = "SQL0466";
            s.text = "Result sets returned from procedure.";
        }
    }
    if (sqlstate_) {
        switch (*sqlstate_) {
            case 2:
                s.sqlstate = "0200!";
                break;
            case 3:
                s.sqlcode = 100;
                s.sqlstate = "00000";
                break;
            default:
                s.sqlcode = 0;
                s.sqlstate = "01000";
                break;
        }
    }
    if (ended_) s.ended_transaction = true;
    if (return_code_) s.return_code = static_cast<std::int32_t>(*return_code_);
}

void SessionFaults::finish(wire::Bytes& b, std::uint16_t) const {
    if (b.size() < 40) return;
    if (correlation_) put32_at(b, 12, *base::load_u32_at(b, 12) + static_cast<std::uint32_t>(*correlation_));
    if (template_) put16_at(b, 16, static_cast<std::uint16_t>(*template_));
    if (ors_handle_) put16_at(b, 28, static_cast<std::uint16_t>(*ors_handle_));
    if (function_) put16_at(b, 30, static_cast<std::uint16_t>(*function_));
    if (compressed_) put32_at(b, 24, 0x80000000u);
    if (short_sqlca_) {
        for (const auto& item : reply_items(b)) {
            if (item.cp != 0x3807) continue;
            auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(*short_sqlca_, 0, item.ll - 6));
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(item.at + 6 + keep),
                    b.begin() + static_cast<std::ptrdiff_t>(item.at + item.ll));
            put32_at(b, item.at, static_cast<std::uint32_t>(6 + keep));
            break;
        }
    }
    if (section_) append_item(b, static_cast<std::uint16_t>(*section_), 4, 0x01);
    if (padding_)
        append_item(b, 0x3803, static_cast<std::size_t>(std::clamp<std::int64_t>(*padding_, 0, 16000000)), 0x40);
    if (frame_size_) {
        auto target = static_cast<std::size_t>(std::clamp<std::int64_t>(*frame_size_, 0, 16000000));
        if (target >= b.size() + 6) append_item(b, 0x3803, target - b.size() - 6, 0x40);
    }
    put32_at(b, 0, static_cast<std::uint32_t>(b.size()));
}

void SessionFaults::markers(std::vector<Described>& fields) const {
    if (!no_cardinality_) return;
    for (auto& f : fields)
        if (f.type.array) f.type.cardinality = 0;
}

std::string SessionFaults::functional_level(std::string level) const {
    if (attribute_ && *attribute_ == 5) return "V5R2M00000";
    return level;
}

std::string SessionFaults::job_identifier(std::string id) const {
    if (attribute_ && *attribute_ == 4 && !id.empty()) id[10] = '-';
    return id;
}

void SessionFaults::attributes(wire::Bytes& block) const {
    if (!attribute_) return;
    if (*attribute_ == 1) put16_at(block, 2 + 10, static_cast<std::uint16_t>(*base::load_u16_at(block, 12) ^ 1));
    if (*attribute_ == 2) put16_at(block, 2 + 0, 1);
    if (*attribute_ == 3) block.clear();
}

void SessionFaults::descriptor(StatementReply& reply, std::uint16_t cp, wire::Bytes bytes,
                               const std::vector<Described>& fields, std::uint16_t ccsid, bool markers) const {
    if (descriptor_ && *descriptor_ == 3) bytes.push_back(0);
    if (descriptor_ && *descriptor_ == 4 && bytes.size() >= 16) {
        bool original = cp == 0x3805 || cp == 0x3808;
        if (original) put16_at(bytes, 6, static_cast<std::uint16_t>(*base::load_u16_at(bytes, 6) + 1));
        else put32_at(bytes, 12, *base::load_u32_at(bytes, 12) + 1);
    }
    reply.section(cp, bytes);
    if (descriptor_ && (*descriptor_ == 1 || *descriptor_ == 2)) {
        bool want_original = *descriptor_ == 1 ? true : (cp == 0x3805 || cp == 0x3808);
        auto form =
            want_original && !(cp == 0x3805 || cp == 0x3808) ? DescriptorForm::Original : DescriptorForm::Extended;
        std::uint16_t other =
            form == DescriptorForm::Original ? (markers ? 0x3808 : 0x3805) : (markers ? 0x380D : 0x380C);
        if (other != cp) reply.section(other, write_format(form, fields, ccsid, markers));
    }
}

std::uint32_t SessionFaults::row_count(std::uint32_t n) const {
    return row_count_ ? n + static_cast<std::uint32_t>(*row_count_) : n;
}
std::uint32_t SessionFaults::row_size(std::uint32_t n) const {
    return row_size_ ? n + static_cast<std::uint32_t>(*row_size_) : n;
}
void SessionFaults::indicators(wire::Bytes& ind) const {
    if (indicator_ && ind.size() >= 2) put16_at(ind, 0, static_cast<std::uint16_t>(*indicator_));
}

void SessionFaults::lob_length(wire::Writer& w, std::uint64_t length) const {
    // The host's form: the length's width (2 bytes, 4) and the length in
    // that many bytes (a LOB holds at most 2 GiB - 1). The faults give a
    // negative one, or the length without its width.
    if (!lob_length_ || *lob_length_ != 1) w.u16(4);
    if (lob_length_ && *lob_length_ == 2) {
        w.u32(0x80000000u);
        return;
    }
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0x7FFFFFFF)));
}

std::uint32_t SessionFaults::lob_count(std::uint32_t n) const {
    return lob_count_ ? n + static_cast<std::uint32_t>(*lob_count_) : n;
}

}  // namespace hostsim::database
