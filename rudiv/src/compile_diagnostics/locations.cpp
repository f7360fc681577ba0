#include "rudiv/src/compile_diagnostics/locations.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace rudiv::compile_diagnostics {

namespace {

bool native_simple_name(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool first = (c >= 'A' && c <= 'Z') || c == '#' || c == '$' || c == '@' || c == '_';
        if (!first && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

constexpr std::string_view kNotDecoded = "Compiler event records cannot be decoded by this build.";

}  // namespace

bool is_native(const MemberIdentity& member) {
    return native_simple_name(member.library) && native_simple_name(member.file) && native_simple_name(member.member);
}

std::string member_qualified_name(const MemberIdentity& member) {
    return member.library + "/" + member.file + "(" + member.member + ")";
}

std::expected<std::string, std::string> decode_fixed_event_record(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t ccsid) {
    if (ccsid != 277) return std::unexpected("fixed event records must be in CCSID 277, not " + std::to_string(ccsid));
    if (bytes.size() % kEventRecordLength != 0 || bytes.size() > kMaxEventBytes)
        return std::unexpected("fixed event records must be whole 400-byte records of at most 262144 bytes");
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += kEventRecordLength) {
        auto line = zezuz::ccsid::decode(bytes.subspan(at, kEventRecordLength), 277);
        if (!line) return std::unexpected("fixed event record could not be decoded: " + line.error());
        std::size_t characters = 0;
        for (unsigned char c : *line) characters += (c & 0xC0) != 0x80;
        if (characters != kEventRecordLength || line->find_first_of("\r\n") != std::string::npos)
            return std::unexpected("fixed event record is not one line of 400 characters");
        text += *line;
        text += '\n';
    }
    if (text.size() >= kMaxEventBytes) return std::unexpected("decoded event records exceed 262144 bytes");
    return text;
}

const EventDecoders& built_in_decoders() {
    static const EventDecoders decoders{
        [](const DecodeInput&) -> std::expected<DiagnosticLocations, std::string> {
            return std::unexpected(std::string(kNotDecoded));
        },
        [](const DecodeInput&) -> std::expected<DiagnosticLocations, std::string> {
            return std::unexpected(std::string(kNotDecoded));
        },
        [](const std::string&) -> std::expected<CollectedRecords, std::string> {
            return std::unexpected(std::string(kNotDecoded));
        },
        [](const DecodeInput&, const std::optional<GeneratedInput>&)
            -> std::expected<DiagnosticLocations, std::string> { return std::unexpected(std::string(kNotDecoded)); },
    };
    return decoders;
}

}  // namespace rudiv::compile_diagnostics
