#include "rudiv/src/qsys/session/source_files/source_text.hpp"

#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>

namespace rudiv::qsys::source_file {
namespace {

// Byte length of the UTF-8 character at `at` (1 for stray bytes).
std::size_t char_len(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    return at + n <= s.size() ? n : 1;
}

std::vector<std::string_view> chars(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < s.size();) {
        const auto n = char_len(s, at);
        out.push_back(s.substr(at, n));
        at += n;
    }
    return out;
}

}  // namespace

void clean_source_line(std::string_view line, bool fixed_format, std::string& out) {
    // Tabs and other control characters stay as they are: the member writer
    // refuses a text the member cannot hold rather than changing it.
    out += line;
    if (!fixed_format) return;
    const auto length = chars(line).size();
    if (length < 5) out.append(5 - length, ' ');
}

std::string normalize_source_text(std::string_view text) {
    const auto first_end = text.find_first_of("\r\n");
    const bool fixed = text.substr(0, first_end) != "**FREE";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t line_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\n') {
            clean_source_line(text.substr(line_start, at - line_start), fixed, out);
            out += '\n';
            line_start = ++at;
        } else if (c == '\r') {
            clean_source_line(text.substr(line_start, at - line_start), fixed, out);
            ++at;
            if (at < text.size() && text[at] == '\n') {
                out += "\r\n";
                ++at;
            } else {
                out += '\n';
            }
            line_start = at;
        } else {
            ++at;
        }
    }
    if (line_start < text.size()) clean_source_line(text.substr(line_start), fixed, out);
    return out;
}

FileKey file_key(std::string_view library, std::string_view file) {
    auto up = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    };
    return {up(library), up(file)};
}

}  // namespace rudiv::qsys::source_file

namespace rudiv::qsys::session::path_resolution {

namespace proto = zezuz::remote_command::protocol;

std::expected<std::vector<proto::ProgramParameter>, std::string> path_resolution_request(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
        path.find('*') != std::string_view::npos || path.size() > 16384)
        return std::unexpected(std::string(kPathRefusal));
    const auto encoded = zezuz::ccsid::encode_utf16be(path);
    std::vector<std::uint8_t> structure(32 + encoded.size(), 0);
    base::detail::encode_be<std::uint32_t>(1200, structure.data());
    base::detail::encode_be<std::uint32_t>(2, structure.data() + 12);
    base::detail::encode_be<std::uint32_t>(static_cast<std::uint32_t>(encoded.size()), structure.data() + 16);
    base::detail::encode_be<std::uint16_t>(0x002F, structure.data() + 20);
    std::copy(encoded.begin(), encoded.end(), structure.begin() + 32);

    auto procedure = zezuz::ccsid::encode("Qp0lCvtPathToQSYSObjName", 37);
    if (!procedure) return std::unexpected(procedure.error());
    procedure->push_back(0);

    auto u32s = [](std::initializer_list<std::uint32_t> values) {
        std::vector<std::uint8_t> out(values.size() * 4);
        std::size_t at = 0;
        for (auto v : values) {
            base::detail::encode_be(v, out.data() + at);
            at += 4;
        }
        return out;
    };
    std::vector<std::uint8_t> error_code(16, 0);
    error_code[3] = 0x10;
    const auto service = proto::encode_qualified_name("QP0LLIB2", "QSYS");
    std::vector<proto::ProgramParameter> params;
    params.push_back({std::vector<std::uint8_t>(service.begin(), service.end()), 20, proto::kUsageInput});
    params.push_back({*procedure, 25, proto::kUsageInput});
    params.push_back({std::vector<std::uint8_t>(4, 0), 4, proto::kUsageInput});
    params.push_back({u32s({2, 2, 2, 1, 1, 2}), 24, proto::kUsageInput});
    params.push_back({u32s({6}), 4, proto::kUsageInput});
    params.push_back({error_code, 16, proto::kUsageInputOutput});
    params.push_back({{}, 4, proto::kUsageOutput});
    const auto structure_size = structure.size();
    params.push_back({std::move(structure), structure_size, proto::kUsageInput});
    params.push_back({{}, 184, proto::kUsageOutput});
    params.push_back({proto::encode_name_field("QSYS0100", 8), 8, proto::kUsageInput});
    params.push_back({u32s({184}), 4, proto::kUsageInput});
    params.push_back({u32s({1208}), 4, proto::kUsageInput});
    params.push_back({error_code, 16, proto::kUsageInputOutput});
    return params;
}

}  // namespace rudiv::qsys::session::path_resolution

namespace rudiv::qsys {

std::expected<FileDescription, std::string> parse_file_description(base::ByteSpan frame) {
    auto receiver = zezuz::remote_command::protocol::parse_call_program_reply(frame, "retrieve file description", 400);
    if (!receiver) return std::unexpected(receiver.error());
    if (receiver->size() <= 305)
        return std::unexpected(std::string("file-description receiver does not contain a record length"));
    FileDescription out;
    out.is_source = ((*receiver)[8] & 0x08) != 0;
    out.record_length = base::detail::decode_be<std::uint16_t>(receiver->data() + 304);
    if (out.is_source && !rudiv::source_member::check_source_record_length(out.record_length))
        return std::unexpected(fmt::format("source file reported invalid record length {}", out.record_length));
    return out;
}

}  // namespace rudiv::qsys
