/*
 * Supplies the steps around an API handler's own work: decoding name parameters, laying out
 * big-endian structures with padded text and copying them to the caller's receiver.
 * checked_receiver tests the declared length and the format name, and fill_receiver cuts the image
 * to what fits. Outcomes go through succeed or api_error, which use the error-code parameter when
 * there is one. The fault lookups tell a handler when a configured fault is to replace its normal
 * answer.
 */
#include "host-sim/src/programs/api_support.hpp"

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <ctime>

namespace hostsim::programs {

std::string name_param(const ProgramCall& call, std::size_t index, std::size_t offset, std::size_t length) {
    if (index >= call.params.size()) return {};
    const auto& d = call.params[index].data;
    if (offset >= d.size()) return {};
    // A parameter that ends inside the field gives the part present: offset 10 and length 10 in 15
    // bytes read 5.
    length = std::min(length, d.size() - offset);
    auto name = wire::name_from_field(wire::ByteView(d).subspan(offset, length), 37);
    for (auto& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

std::string host_timestamp(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // UTC, led by a century digit of 0 before 2000 and 1 from then on: tm_year 124 gives 1 and 24,
    // and 0 seconds gives 0700101000000.
    return fmt::format("{}{:02}{:02}{:02}{:02}{:02}{:02}", tm.tm_year >= 100 ? 1 : 0, tm.tm_year % 100, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

wire::Bytes name_bytes(std::string_view name, std::size_t width) { return wire::name_field(name, width, 37); }

wire::Bytes text_bytes(std::string_view text, std::size_t width, std::uint32_t ccsid) {
    auto blank = wire::encode(" ", ccsid);
    // resize below fills with a single byte, so a CCSID whose blank does not encode to exactly one
    // byte pads with 0x40.
    std::uint8_t pad = blank && blank->size() == 1 ? (*blank)[0] : 0x40;
    wire::Bytes out;
    if (auto whole = wire::encode(text, ccsid)) {
        out = std::move(*whole);
    } else {
        // Character by character, the substitute for what the CCSID lacks.
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t n = 1;
            auto c = static_cast<unsigned char>(text[i]);
            // The UTF-8 lead byte gives the character's length, so a multi-byte character is
            // encoded whole and costs one substitute; the clamp below keeps a truncated last one
            // inside the text.
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            n = std::min(n, text.size() - i);
            auto one = wire::encode(text.substr(i, n), ccsid);
            if (one) out.insert(out.end(), one->begin(), one->end());
            else out.push_back(0x3F);
            i += n;
        }
    }
    // Cuts as well as pads, so the field is exactly width bytes.
    out.resize(width, pad);
    return out;
}

void Structure::u32(std::size_t at, std::uint32_t v) {
    // High byte first: 0x00000102 is stored as 00 00 01 02. Bytes past the end are dropped,
    // whereas u16 stores both bytes or neither.
    for (int i = 0; i < 4 && at + i < data_.size(); ++i) data_[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void Structure::u16(std::size_t at, std::uint16_t v) {
    if (at + 1 < data_.size()) {
        data_[at] = static_cast<std::uint8_t>(v >> 8);
        data_[at + 1] = static_cast<std::uint8_t>(v);
    }
}

void Structure::bytes(std::size_t at, wire::ByteView v) {
    for (std::size_t i = 0; i < v.size() && at + i < data_.size(); ++i) data_[at + i] = v[i];
}

void Structure::blanks(std::size_t at, std::size_t width) { bytes(at, wire::Bytes(width, 0x40)); }

void fill_receiver(ProgramCall& call, std::size_t receiver, std::int64_t declared_length, wire::ByteView image) {
    if (receiver >= call.params.size() || declared_length <= 0) return;
    auto n = std::min<std::size_t>(
        {image.size(), static_cast<std::size_t>(declared_length), call.params[receiver].data.size()});
    call.put_bytes(receiver, 0, image.first(n));
}

std::expected<std::int32_t, bool> checked_receiver(ProgramCall& call, std::size_t receiver, std::size_t length,
                                                   std::size_t format_param, std::string_view format,
                                                   std::optional<std::size_t> error) {
    auto declared = call.int32(length);
    // The test against 8 comes before the cast, which would turn a negative length into a huge
    // one.
    if (!declared || *declared < 8 || static_cast<std::size_t>(*declared) > call.params[receiver].data.size()) {
        return std::unexpected(api_error(call, error, "CPF3C24", "Length of the receiver variable is not valid."));
    }
    auto given = name_param(call, format_param, 0, 8);
    if (given != format) {
        return std::unexpected(api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", given), given));
    }
    return *declared;
}

std::optional<std::size_t> error_param(const ProgramCall& call, std::size_t index) {
    if (index < call.params.size()) return index;
    return std::nullopt;
}

bool succeed(ProgramCall& call, std::optional<std::size_t> error) {
    if (error) {
        // The zero goes to offset 4 and so needs 8 bytes; a smaller provided length leaves the
        // error code untouched, and the call still succeeds.
        if (auto provided = call.int32(*error); provided && *provided >= 8) call.put_int32(*error, 4, 0);
    }
    return true;
}

bool api_error(ProgramCall& call, std::optional<std::size_t> error, const std::string& id, const std::string& text,
               const std::string& data) {
    if (!error) return call.fail(id, text);
    return call.error(*error, id, text, data);
}

std::optional<std::int64_t> api_fault(ProgramCall& call, std::string_view program, std::string_view fault) {
    auto f = call.host.faults.take("command", program, fault);
    if (!f) return std::nullopt;
    // A fault without a value yields -1, which keeps it apart from no fault at all.
    return f->value.value_or(-1);
}

std::optional<std::string> api_exception(ProgramCall& call, std::string_view program, std::string_view fallback) {
    auto f = call.host.faults.take("command", program, "api-exception");
    if (!f) return std::nullopt;
    if (!f->value) return std::string(fallback);
    // The low 16 bits become four hex digits: 38913 is 0x9801 and gives CPF9801.
    return fmt::format("CPF{:04X}", static_cast<std::uint32_t>(*f->value) & 0xFFFF);
}

std::optional<std::string> locate_object(ProgramCall& call, const std::string& library, const std::string& name,
                                         const std::string& type) {
    return cl::locate(call.host, call.job, library, name, type);
}

bool locked_by_other_job(ProgramCall& call, const std::string& library, const std::string& name,
                         const std::string& type, const std::string& member) {
    state::LockTarget target{library, name, type, member};
    // Tests against the shared-read state a reader would need, so locks that allow reading do not
    // count.
    return state::conflicting_holder(*call.host.state, call.job.number, target, state::LockState::SharedRead)
        .has_value();
}

std::string shown_library(const std::string& key) { return cl::shown(key); }

}  // namespace hostsim::programs
