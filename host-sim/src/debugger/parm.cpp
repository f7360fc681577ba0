/*
 * Turns PARM text into one byte string per parameter by having the CL parser read it as part of a
 * CALL command and then encoding each parsed value by its kind. entry_parameters drives this and
 * leaves hexadecimal and character values to the helpers above it. The first value that fails ends
 * the conversion, so a caller gets either the whole list or one error. undouble_quotes stands
 * apart and is not called here.
 */
#include "host-sim/src/debugger/parm.hpp"

#include "host-sim/src/cl/parser.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace hostsim::debugger {
namespace {

// Short character literals reach a called program padded to 32 bytes.
constexpr std::size_t kLiteralPad = 32;

ParmError parm_error(std::string detail) {
    return ParmError{"CPD0084", "Value for parameter PARM not valid: " + std::move(detail) + "."};
}

// UTF-16 (1200) gives way to 37 just as an unsupported CCSID does, so a blank normally encodes to
// the single byte that the padding in text_bytes needs.
std::uint32_t text_ccsid(std::uint32_t ccsid) { return wire::ccsid_supported(ccsid) && ccsid != 1200 ? ccsid : 37; }

// The width counts encoded bytes, not characters, so it is checked after the conversion.
std::expected<wire::Bytes, ParmError> text_bytes(const std::string& text, std::uint32_t ccsid, std::size_t width) {
    const auto c = text_ccsid(ccsid);
    auto bytes = wire::encode(text, c);
    if (!bytes) return std::unexpected(parm_error("text not representable in the job's CCSID"));
    if (bytes->size() > width) return std::unexpected(parm_error("text longer than its declared length"));
    auto blank = wire::encode(" ", c);
    // 0x40 is the EBCDIC blank, used when the CCSID yields no one-byte blank.
    bytes->resize(width, blank && blank->size() == 1 ? (*blank)[0] : 0x40);
    return *bytes;
}

std::expected<wire::Bytes, ParmError> hex_bytes(const std::string& h) {
    if (h.size() % 2 != 0) return std::unexpected(parm_error("hexadecimal value of odd length"));
    wire::Bytes out;
    for (std::size_t i = 0; i < h.size(); i += 2) {
        unsigned value = 0;
        auto pair = h.substr(i, 2);
        // The digits are checked first because sscanf alone would take a pair such as "+5" or "1G"
        // and read only part of it.
        if (pair.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos ||
            std::sscanf(pair.c_str(), "%2x", &value) != 1) {
            return std::unexpected(parm_error("not a hexadecimal value"));
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace

// Copies the second apostrophe of each pair: it''s becomes it's, while it's fails, as does an
// apostrophe at the very end.
std::expected<std::string, ParmError> undouble_quotes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            if (i + 1 >= text.size() || text[i + 1] != '\'') {
                return std::unexpected(ParmError{"CPD0020", "Character ' not valid following string."});
            }
            ++i;
        }
        out += text[i];
    }
    return out;
}

std::expected<std::vector<wire::Bytes>, ParmError> entry_parameters(std::string_view parm_text, std::uint32_t ccsid) {
    std::vector<wire::Bytes> out;
    // Blank text means a call without parameters, which is not an error.
    if (parm_text.find_first_not_of(' ') == std::string_view::npos) return out;
    // The program name only completes the command for the parser; nothing below reads it.
    auto parsed = cl::parse(fmt::format("CALL PGM(QTEMP/X) PARM({})", parm_text));
    if (!parsed) return std::unexpected(ParmError{parsed.error().message_id, parsed.error().text});
    // Points into parsed, which has to stay alive through the loop.
    const cl::Value* parm = nullptr;
    for (const auto& p : parsed->parameters) {
        if (p.keyword == "PARM") parm = &p.value;
    }
    if (!parm) return out;
    // A single value does not arrive as a list, so it is wrapped in one and the loop sees one
    // shape.
    const auto& items = parm->kind == cl::Value::Kind::List ? parm->items : std::vector<cl::Value>{*parm};
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& v = items[i];
        // X'C1' arrives as two items, the word X and a string, and the increment below consumes
        // the second. An X without a string after it falls through to the later branches.
        if (v.kind == cl::Value::Kind::Word && v.text == "X" && i + 1 < items.size() &&
            items[i + 1].kind == cl::Value::Kind::String) {
            auto b = hex_bytes(items[++i].text);
            if (!b) return std::unexpected(b.error());
            out.push_back(std::move(*b));
        } else if (v.kind == cl::Value::Kind::String) {
            // Quoted values are tested before numbers, so '12' travels as text and 12 as packed
            // decimal.
            auto b = text_bytes(v.text, ccsid, std::max(kLiteralPad, v.text.size()));
            if (!b) return std::unexpected(b.error());
            // A literal longer than 32 bytes goes as long as it is.
            auto exact = wire::encode(v.text, text_ccsid(ccsid));
            // The width above came from the UTF-8 length, which can exceed the encoded one: 40
            // accented letters of two bytes each are padded to 80, then cut back here to 40 in a
            // single-byte CCSID.
            if (exact && exact->size() > kLiteralPad) b = *exact;
            out.push_back(std::move(*b));
        } else if (v.kind == cl::Value::Kind::List) {
            // ('text' (*CHAR n)): a character value of a declared length.
            if (v.items.size() != 2 || v.items[0].kind != cl::Value::Kind::String ||
                v.items[1].kind != cl::Value::Kind::List || v.items[1].items.size() != 2 ||
                v.items[1].items[0].text != "*CHAR") {
                return std::unexpected(parm_error("a typed value must be ('text' (*CHAR length))"));
            }
            auto width = cl::whole_number(v.items[1].items[1].text);
            if (!width || *width < 1 || *width > 32767) return std::unexpected(parm_error("length not valid"));
            auto b = text_bytes(v.items[0].text, ccsid, static_cast<std::size_t>(*width));
            if (!b) return std::unexpected(b.error());
            out.push_back(std::move(*b));
        } else if (auto n = cl::whole_number(v.text)) {
            // 15 digits, 5 of them decimals, then the sign nibble.
            auto digits = fmt::format("{:015}", std::labs(*n) * 100000L);
            // 12 becomes the digits 000000001200000 and the sign F, hence the bytes 00 00 00 00 12
            // 00 00 0F; -12 ends in 0D instead.
            digits.push_back(*n < 0 ? 'D' : 'F');
            wire::Bytes b;
            for (std::size_t k = 0; k < digits.size(); k += 2) {
                b.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(k, 2), nullptr, 16)));
            }
            out.push_back(std::move(b));
        } else {
            auto b = text_bytes(v.as_written.empty() ? v.text : v.text, ccsid, std::max(kLiteralPad, v.text.size()));
            if (!b) return std::unexpected(b.error());
            out.push_back(std::move(*b));
        }
    }
    return out;
}

}  // namespace hostsim::debugger
