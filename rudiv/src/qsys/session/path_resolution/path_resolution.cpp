/*
 * Turns an IFS path into the native QSYS path of the object it names, using one program call. The
 * coroutine builds the request, calls the host and hands the raw reply to a decoder that needs no
 * connection. The decoder first unpacks the four output parameters, then looks at the two error
 * codes, and only then trusts the name fields in the receiver. A path that names no QSYS object is
 * a successful, empty result, while host messages become errors that still carry their message ID.
 */
#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"

#include "rudiv/src/qsys/call_reply.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <unicode/utf8.h>

namespace rudiv::qsys::session::path_resolution {

namespace rp = zezuz::remote_command::protocol;
using namespace rudiv::qsys::protocol;

namespace {

constexpr std::string_view kLabel = "resolve IFS target";

// Malformed replies use the default category; a caller passes another one when the reply is well
// formed but its content is not supported.
zezuz::ZezuzError protocol_error(std::string text, zezuz::ErrorCategory category = zezuz::ErrorCategory::Protocol) {
    return zezuz::error::with_category(category, base::IoError(base::IoErrorKind::Other, std::move(text)));
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(bytes.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

// The error must hold a PathResolutionError as its source, which the decoder below boxes into it.
// The same ID reported by QZRUCLSP itself gives false, as does an error without a source.
bool is_cpfa0a7(const zezuz::ZezuzError& error) {
    const auto* source = error.source();
    const auto* p = source ? source->as<PathResolutionError>() : nullptr;
    return p && p->target_api() && p->message_id() == "CPFA0A7";
}

std::string PathResolutionError::debug() const {
    return "PathResolutionError { message_id: " + base::debug_quote(message_id_) +
           ", target_api: " + (target_api_ ? "true" : "false") + " }";
}

// The caller must ensure that offset + width lies within the receiver, because subspan does not
// check it. The name ends at the first NUL, so a field starting with NUL is an empty name; a field
// filled to its last byte without a NUL is refused.
std::expected<std::string, std::string> parse_qsys0100_name(std::span<const std::uint8_t> receiver, std::size_t offset,
                                                            std::size_t width) {
    const auto field = receiver.subspan(offset, width);
    std::size_t end = 0;
    while (end < field.size() && field[end] != 0) ++end;
    if (end == field.size()) return std::unexpected("unterminated QSYS0100 name");
    const auto bytes = field.first(end);
    if (!valid_utf8(bytes)) return std::unexpected("invalid UTF-8 in QSYS0100 name");
    return std::string(bytes.begin(), bytes.end());
}

zezuz::Result<std::optional<std::string>> resolve_qsys_object_name(std::span<const std::uint8_t> reply) {
    if (auto ok = check_call_reply(reply, kLabel); !ok) return std::unexpected(protocol_error(ok.error()));
    // Lengths of the outputs in reply order: 0 is the error code of QZRUCLSP, 2 the QSYS0100
    // receiver, 3 the error code of the procedure. Output 1 is checked for its length, but its
    // content is not used.
    constexpr std::size_t expected[] = {16, 4, 184, 16};
    std::vector<Bytes> outputs;
    std::size_t offset = 24;
    for (const auto length : expected) {
        auto ll = read_u32_at(reply, offset);
        if (!ll) return std::unexpected(protocol_error(ll.error()));
        if (auto bounds = check_field_bounds(reply, offset, *ll); !bounds)
            return std::unexpected(protocol_error(bounds.error()));
        auto code_point = read_u16_at(reply, offset + 4);
        if (!code_point) return std::unexpected(protocol_error(code_point.error()));
        auto declared = read_u32_at(reply, offset + 6);
        if (!declared) return std::unexpected(protocol_error(declared.error()));
        // Each parameter starts with 12 bytes: total length, code point, declared length and
        // usage. Requiring at least 12 here keeps the subtraction below from wrapping.
        if (*ll < 12 || *code_point != 0x1103 || *declared != length)
            return std::unexpected(protocol_error("malformed path-resolution output parameter"));
        auto usage = read_u16_at(reply, offset + 10);
        if (!usage) return std::unexpected(protocol_error(usage.error()));
        const auto data = reply.subspan(offset + 12, *ll - 12);
        // These two usages mark run-length encoded data, which has to be expanded before fixed
        // offsets mean anything.
        if (*usage == 22 || *usage == 23) {
            auto expanded = rp::rle_expand(data, length, kLabel);
            if (!expanded) return std::unexpected(protocol_error(expanded.error()));
            outputs.push_back(std::move(*expanded));
        } else {
            if (data.size() > length) return std::unexpected(protocol_error("oversized path-resolution output"));
            Bytes plain(data.begin(), data.end());
            // Data may be shorter than its declared length. Filling up with zeros, for instance 4
            // received bytes to 16, lets the code below read at fixed offsets without testing
            // bounds again.
            plain.resize(length, 0);
            outputs.push_back(std::move(plain));
        }
        offset += *ll;
    }
    if (offset != reply.size()) return std::unexpected(protocol_error("unexpected trailing path-resolution data"));

    // The error code of QZRUCLSP comes first: if the call itself failed, the procedure's own error
    // code says nothing reliable.
    for (const auto& [index, target_api] : {std::pair{0, false}, std::pair{3, true}}) {
        const auto& code = outputs[static_cast<std::size_t>(index)];
        // Zero at byte 4 means that no message was reported. Otherwise the seven characters from
        // byte 8 are the message ID.
        if (*read_u32_at(code, 4) == 0) continue;
        auto id = zezuz::ccsid::decode(std::span(code).subspan(8, 7), 37);
        if (!id) return std::unexpected(zezuz::error::from_message(id.error()));
        for (char c : *id)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return std::unexpected(protocol_error("invalid path-resolution message ID"));
        // Only the procedure can say that the path is outside QSYS. The same ID from QZRUCLSP
        // stays an error.
        if (*id == "CPFA0DB" && target_api) return std::optional<std::string>{};
        // The message id decides the category and conflict kind, and stays in the error.
        return std::unexpected(zezuz::error::from_message_id(*id, base::box<PathResolutionError>(*id, target_api)));
    }

    const auto& r = outputs[2];
    // Both the returned and the available size must be 184, the end of the last field read below
    // (156 + 28).
    if (*read_u32_at(r, 0) != 184 || *read_u32_at(r, 4) != 184)
        return std::unexpected(protocol_error("incomplete QSYS0100 target metadata"));
    // CCSID 1208 is UTF-8, which the name parser expects.
    if (*read_u32_at(r, 8) != 1208) return std::unexpected(protocol_error("unexpected QSYS0100 output CCSID"));
    std::string names[4];
    // Library, object, member and ASP names, 28 bytes each. The 20-byte object type follows its
    // name at 60 + 28 = 88, and the member type at 108 + 28 = 136.
    constexpr std::size_t offsets[] = {12, 60, 108, 156};
    for (int i = 0; i < 4; ++i) {
        auto name = parse_qsys0100_name(r, offsets[i], 28);
        if (!name) return std::unexpected(protocol_error(name.error()));
        names[i] = std::move(*name);
    }
    if (names[3] != "*SYSBAS")
        return std::unexpected(
            protocol_error("independent ASP link targets are not supported", zezuz::ErrorCategory::Unsupported));
    // A slash inside a name would add a path component, and an asterisk would let a special value
    // pass as a name.
    for (int i = 0; i < 3; ++i)
        if (names[i].find_first_of("/\\*") != std::string::npos)
            return std::unexpected(protocol_error("invalid QSYS0100 target name"));
    // Library MYLIB, object SRC of type *FILE and member A give
    // /QSYS.LIB/MYLIB.LIB/SRC.FILE/A.MBR. Empty object or member names leave out their component.
    std::string path = "/QSYS.LIB/" + names[0] + ".LIB";
    if (!names[1].empty()) {
        auto type = parse_qsys0100_name(r, 88, 20);
        if (!type) return std::unexpected(protocol_error(type.error()));
        // The type becomes a path suffix without its asterisk, so at least one letter or digit
        // must follow it.
        bool valid = type->size() >= 2 && type->front() == '*';
        for (std::size_t i = 1; valid && i < type->size(); ++i) {
            const char c = (*type)[i];
            valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }
        if (!valid) return std::unexpected(protocol_error("invalid QSYS object type"));
        path += "/" + names[1] + "." + type->substr(1);
    }
    if (!names[2].empty()) {
        auto type = parse_qsys0100_name(r, 136, 20);
        if (!type) return std::unexpected(protocol_error(type.error()));
        if (*type != "*MBR") return std::unexpected(protocol_error("invalid QSYS member type"));
        path += "/" + names[2] + ".MBR";
    }
    return std::optional<std::string>{std::move(path)};
}

boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> convert_path_to_qsys_name(
    zezuz::remote_command::RemoteCommandChannel& channel, std::string path) {
    auto request = path_resolution_request(path);
    // A path that cannot be put into a request fails as invalid input before the host is called.
    if (!request)
        co_return std::unexpected(zezuz::error::with_category(
            zezuz::ErrorCategory::InvalidInput, base::IoError(base::IoErrorKind::InvalidInput, request.error())));
    auto reply = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QZRUCLSP", *request, kLabel);
    if (!reply) co_return std::unexpected(reply.error());
    co_return resolve_qsys_object_name(*reply);
}

}  // namespace rudiv::qsys::session::path_resolution
