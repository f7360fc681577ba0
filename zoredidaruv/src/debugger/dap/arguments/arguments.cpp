#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/decimal.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/discovered.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/varchar.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "rudiv/src/qsys/library_list.hpp"

#include <boost/json/array.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace zoredidaruv::debugger::dap::arguments {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 11> kDefinitionKeys = {
    "name",  "type",    "scale",    "ccsid",      "usage",        "digits",
    "passing", "position", "byteLength", "capacityBytes", "lengthPrefixBytes"};

bool only_keys(const json::object& object, std::initializer_list<std::string_view> keys) {
    for (const auto& member : object) {
        bool known = false;
        for (auto key : keys) known = known || member.key() == key;
        if (!known) return false;
    }
    return true;
}

bool is_string(const json::value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

bool is_null_or_absent(const json::value* v) { return !v || v->is_null(); }

std::optional<std::uint64_t> non_negative(const json::value* v) {
    auto i = integer_value(v);
    if (!i || *i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
}

// 1 to 128 bytes of letters, digits (any script) and _ @ $ # &.
bool is_display_name(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        if (c == '_' || c == '@' || c == '$' || c == '#' || c == '&') continue;
        const auto type = u_charType(c);
        const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !numeric) return false;
    }
    return true;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool has_control_character(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    }
    return false;
}

// One encoded argument: its bytes, or the deferred character.
struct Encoded {
    base::SecureBuffer bytes;
    std::optional<DeferredCharacterArgument> deferred;
};

Result<Encoded> encode_char(const json::object& d, std::string_view value, bool allow_deferred) {
    const auto width = non_negative(d.if_contains("byteLength"));
    const auto* scale = d.if_contains("scale");
    if (!width || *width < 1 || *width > 4096 || !scale || !scale->is_null() || d.contains("digits") ||
        d.contains("capacityBytes") || d.contains("lengthPrefixBytes"))
        return std::unexpected(invalid_input_error("invalid fixed character width or scale"));
    const auto* ccsid_value = d.if_contains("ccsid");
    if (allow_deferred && is_null_or_absent(ccsid_value)) {
        if (character_count(value) > *width || has_control_character(value))
            return std::unexpected(
                data_error("character value exceeds its declared width or contains unsupported control characters"));
        return Encoded{{}, DeferredCharacterArgument{base::SecureString(value), *width}};
    }
    const auto ccsid = integer_value(ccsid_value);
    if (!ccsid || *ccsid < 1 || *ccsid > 65534)
        return std::unexpected(invalid_input_error("fixed character parameters require a resolved numeric CCSID"));
    const auto code = static_cast<std::uint16_t>(*ccsid);
    if (!native::encoding::is_supported_ccsid(code))
        return std::unexpected(unsupported_error("fixed character CCSID is unsupported"));
    const auto too_long = [] {
        return std::unexpected(data_error("fixed character argument exceeds its declared byte width"));
    };
    if (character_count(value) > *width) return too_long();
    auto converted = encode_wiped(value, code);
    if (!converted) return std::unexpected(data_error("fixed character argument is not representable in its CCSID"));
    if (converted->size() > *width) return too_long();
    auto blank = encode_wiped(" ", code);
    if (!blank) return std::unexpected(data_error("fixed character padding is unavailable"));
    if (blank->size() != 1)
        return std::unexpected(unsupported_error("fixed character encoding requires single-byte padding"));
    base::SecureBuffer bytes(static_cast<std::size_t>(*width));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < converted->size() ? (*converted)[i] : (*blank)[0];
    return Encoded{std::move(bytes), std::nullopt};
}

Result<Encoded> encode_integer(const json::object& d, std::string_view type, std::string_view value) {
    const std::uint64_t size = type == "int16" ? 2 : 4;
    const auto* scale = d.if_contains("scale");
    if (non_negative(d.if_contains("byteLength")) != size || !is_null_or_absent(d.if_contains("ccsid")) ||
        integer_value(scale) != 0 || d.contains("digits") || d.contains("capacityBytes") ||
        d.contains("lengthPrefixBytes"))
        return std::unexpected(invalid_input_error("invalid integer parameter descriptor"));
    // A signed 32-bit decimal: an optional sign, then digits.
    std::string_view digits = value;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const bool parsed = !digits.empty() && digits.front() >= '0' && digits.front() <= '9' && ec == std::errc() &&
                        end == digits.data() + digits.size();
    if (!parsed || magnitude > (negative ? 2147483648u : 2147483647u))
        return std::unexpected(invalid_input_error("parameter value is outside canonical signed integer range"));
    const auto number = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                                            : static_cast<std::int64_t>(magnitude));
    if (std::to_string(number) != value)
        return std::unexpected(invalid_input_error("parameter value must be canonical signed decimal"));
    if (size == 2 && (number < -32768 || number > 32767))
        return std::unexpected(invalid_input_error("parameter value is outside int16 range"));
    base::SecureBuffer bytes(size);
    const auto u = static_cast<std::uint32_t>(number);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(u >> (8 * (size - 1 - i)));
    return Encoded{std::move(bytes), std::nullopt};
}

Result<Encoded> encode_varchar_argument(const json::object& d, std::string_view value) {
    const auto capacity = integer_value(d.if_contains("capacityBytes"));
    const auto prefix = integer_value(d.if_contains("lengthPrefixBytes"));
    if (!capacity || !prefix)
        return std::unexpected(invalid_input_error("VARCHAR requires explicit byte capacity and prefix width"));
    const auto width = integer_value(d.if_contains("byteLength"));
    const auto* scale = d.if_contains("scale");
    if (!width || *width != *capacity + *prefix || !scale || !scale->is_null() || d.contains("digits"))
        return std::unexpected(invalid_input_error("invalid VARCHAR parameter descriptor"));
    const auto ccsid = integer_value(d.if_contains("ccsid"));
    if (!ccsid || *ccsid < 1 || *ccsid > 65534)
        return std::unexpected(invalid_input_error("VARCHAR requires a resolved numeric CCSID"));
    auto bytes = varchar::encode_varchar(value, *capacity, *prefix, static_cast<std::uint16_t>(*ccsid));
    if (!bytes) return std::unexpected(bytes.error());
    return Encoded{std::move(*bytes), std::nullopt};
}

Result<Encoded> encode_decimal_argument(const json::object& d, std::string_view type, std::string_view value) {
    const auto digits = integer_value(d.if_contains("digits"));
    const auto scale = integer_value(d.if_contains("scale"));
    if (!digits || !scale)
        return std::unexpected(invalid_input_error("decimal parameters require explicit digits and scale"));
    const std::int64_t expected = type == "zonedDecimal" ? *digits : *digits / 2 + 1;
    if (integer_value(d.if_contains("byteLength")) != expected || !is_null_or_absent(d.if_contains("ccsid")) ||
        d.contains("capacityBytes") || d.contains("lengthPrefixBytes"))
        return std::unexpected(invalid_input_error("invalid decimal parameter descriptor"));
    auto bytes = decimal::encode_decimal(type, *digits, *scale, value);
    if (!bytes) return std::unexpected(bytes.error());
    return Encoded{std::move(*bytes), std::nullopt};
}

Result<Encoded> encode_argument(const json::object& d, std::string_view value, bool allow_deferred) {
    const auto* type = d.if_contains("type");
    if (!type || !type->is_string() ||
        std::find(kParameterTypeNames.begin(), kParameterTypeNames.end(), std::string_view(type->as_string())) ==
            kParameterTypeNames.end())
        return std::unexpected(invalid_input_error("unsupported parameter type"));
    const std::string_view name = type->as_string();
    if (name == "char") return encode_char(d, value, allow_deferred);
    if (name == "varchar") return encode_varchar_argument(d, value);
    if (name == "int16" || name == "int32") return encode_integer(d, name, value);
    return encode_decimal_argument(d, name, value);
}

Result<LaunchParameters> parse_manual(const json::object& confirmation, bool allow_deferred) {
    const auto* mode = confirmation.if_contains("mode");
    if (!is_string(mode, "manual") || !only_keys(confirmation, {"mode", "definitions", "values"}))
        return std::unexpected(invalid_input_error("unsupported parameter mode or fields"));
    const auto* definitions = confirmation.if_contains("definitions");
    if (!definitions || !definitions->is_array())
        return std::unexpected(invalid_input_error("ordered parameter definitions required"));
    const auto* values = confirmation.if_contains("values");
    if (!values || !values->is_array()) return std::unexpected(invalid_input_error("ordered parameter values required"));
    const auto& defs = definitions->as_array();
    const auto& vals = values->as_array();
    if (defs.empty() || defs.size() > kMaxParameters || vals.size() != defs.size())
        return std::unexpected(invalid_input_error("invalid parameter count"));
    LaunchParameters out;
    std::set<std::string> names;
    std::uint64_t total = 0;
    bool declared = false;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const std::int64_t position = static_cast<std::int64_t>(i) + 1;
        if (!defs[i].is_object()) return std::unexpected(invalid_input_error("invalid parameter definition"));
        const auto& d = defs[i].as_object();
        if (has_unknown_definition_key(d) || integer_value(d.if_contains("position")) != position ||
            !is_string(d.if_contains("passing"), "reference") || !is_string(d.if_contains("usage"), "input"))
            return std::unexpected(
                invalid_input_error("only ordered reference input parameter definitions are supported"));
        if (const auto* name = d.if_contains("name")) {
            if (!name->is_string() || !is_display_name(name->as_string()))
                return std::unexpected(invalid_input_error("invalid parameter display name"));
            if (!names.insert(ascii_upper(name->as_string())).second)
                return std::unexpected(invalid_input_error("duplicate parameter display name"));
        }
        if (!vals[i].is_object()) return std::unexpected(invalid_input_error("invalid parameter value"));
        const auto& v = vals[i].as_object();
        if (v.size() != 2 || integer_value(v.if_contains("position")) != position)
            return std::unexpected(invalid_input_error("parameter value position mismatch"));
        const auto* value = v.if_contains("value");
        if (!value || !value->is_string()) return std::unexpected(invalid_input_error("parameter values must be strings"));
        const auto width = non_negative(d.if_contains("byteLength"));
        if (!width) return std::unexpected(invalid_input_error("invalid native parameter byte length"));
        if (*width > kMaxArgumentBytes || total + *width > kMaxArgumentBytes)
            return std::unexpected(invalid_input_error("native argument byte budget exceeded"));
        total += *width;
        auto encoded = encode_argument(d, value->as_string(), allow_deferred);
        if (!encoded) return std::unexpected(encoded.error());
        declared = declared || !is_string(d.if_contains("type"), "int32");
        out.encoded.push_back(std::move(encoded->bytes));
        out.deferred.push_back(std::move(encoded->deferred));
    }
    for (const auto& d : defs) out.definitions.push_back(d.as_object());
    out.declared = declared ? 1 : 0;
    return out;
}

constexpr char kHex[] = "0123456789ABCDEF";

ZezuzError launch_contract_error() { return invalid_input_error("invalid native entry launch contract"); }
ZezuzError unsupported_launch_option() { return unsupported_error("native entry launch options are unsupported"); }

Result<LaunchEnvironment> parse_environment(const json::value* value) {
    LaunchEnvironment environment;
    if (!value) return environment;
    if (!value->is_object()) return std::unexpected(invalid_input_error("invalid launch environment"));
    const auto& object = value->as_object();
    if (!only_keys(object, {"currentLibrary", "libraryList"}))
        return std::unexpected(invalid_input_error("unsupported launch environment field"));
    if (const auto* current = object.if_contains("currentLibrary")) {
        if (!current->is_string()) return std::unexpected(invalid_input_error("invalid current library"));
        environment.current_library = std::string(current->as_string());
    }
    if (const auto* list = object.if_contains("libraryList")) {
        if (!list->is_array()) return std::unexpected(invalid_input_error("invalid user library list"));
        std::vector<std::string> entries;
        for (const auto& entry : list->as_array()) {
            if (!entry.is_string()) return std::unexpected(invalid_input_error("invalid library list entry"));
            entries.emplace_back(entry.as_string());
        }
        environment.library_list = std::move(entries);
    }
    auto command = rudiv::qsys::library_list_command(
        rudiv::qsys::LibraryEnvironment{environment.current_library, environment.library_list});
    if (!command) return std::unexpected(std::move(command).error());
    return environment;
}

Result<std::string> program_name(const json::object& program, std::string_view key) {
    const auto* value = program.if_contains(key);
    if (!value || !value->is_string())
        return std::unexpected(invalid_input_error("explicit program/library names are required"));
    return interface::validate_object_name(value->as_string());
}

std::int32_t request_seq_of(const json::object& request) {
    return static_cast<std::int32_t>(integer_value(request.if_contains("seq")).value_or(0));
}

}  // namespace

bool is_integer(const json::value* value) { return value && (value->is_int64() || value->is_uint64()); }

std::optional<std::int64_t> integer_value(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->as_uint64());
    return std::nullopt;
}

std::uint64_t character_count(std::string_view text) {
    std::uint64_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::optional<base::SecureBuffer> encode_wiped(std::string_view text, std::uint16_t ccsid) {
    auto converted = zezuz::ccsid::encode(text, ccsid);
    if (!converted) return std::nullopt;
    base::SecureBuffer out{std::span<const std::uint8_t>(*converted)};
    base::secure_wipe(converted->data(), converted->capacity());
    return out;
}

void wipe_value_texts(json::object& confirmation) {
    auto* values = confirmation.if_contains("values");
    if (!values || !values->is_array()) return;
    for (auto& entry : values->as_array()) {
        if (!entry.is_object()) continue;
        if (auto* value = entry.as_object().if_contains("value"); value && value->is_string()) {
            auto& text = value->as_string();
            base::secure_wipe(text.data(), text.capacity());
            text.clear();
        }
    }
}

Result<LaunchParameters> parse_launch_parameters(const json::value& confirmation, bool allow_deferred) {
    if (!confirmation.is_object()) return std::unexpected(invalid_input_error("invalid parameter confirmation"));
    const auto& object = confirmation.as_object();
    if (object.size() == 1 && is_string(object.if_contains("mode"), "confirmedNone")) return LaunchParameters{};
    return parse_manual(object, allow_deferred);
}

base::SecureString render_declared_arguments(const LaunchParameters& parameters) {
    base::SecureString out;
    for (std::size_t i = 0; i < parameters.encoded.size(); ++i) {
        if (i > 0) out.push_back(' ');
        if (i < parameters.deferred.size() && parameters.deferred[i]) {
            const auto& deferred = *parameters.deferred[i];
            out.append(std::string_view("('"));
            for (char c : deferred.text.view()) {
                out.push_back(c);
                if (c == '\'') out.push_back('\'');
            }
            out.append(std::string_view("' (*CHAR "));
            out.append(std::string_view(std::to_string(deferred.width)));
            out.append(std::string_view("))"));
            continue;
        }
        out.append(std::string_view("X'"));
        for (auto byte : parameters.encoded[i]) {
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
        out.push_back('\'');
    }
    return out;
}

Result<void> bounded_declared_arguments(const LaunchArguments& launch) {
    if (launch.parameters.discovered()) return {};
    const auto rendering = render_declared_arguments(launch.parameters);
    if (rendering.size() > kMaxRenderedArguments)
        return std::unexpected(
            invalid_input_error("combined declared arguments exceed the supported debugger launch size"));
    return {};
}

Result<LaunchArguments> parse_launch_arguments(const json::object& request) {
    if (!is_string(request.if_contains("command"), "launch"))
        return std::unexpected(invalid_input_error("native startup requires launch"));
    const auto* arguments = request.if_contains("arguments");
    if (!arguments || !arguments->is_object()) return std::unexpected(invalid_input_error("launch arguments are required"));
    const auto& args = arguments->as_object();
    if (const auto* no_debug = args.if_contains("noDebug"); no_debug && *no_debug != json::value(false))
        return std::unexpected(unsupported_launch_option());
    const auto* zezuz = args.if_contains("zezuz");
    if (!zezuz || !zezuz->is_object()) return std::unexpected(invalid_input_error("ZEZUZ launch options are required"));
    const auto& z = zezuz->as_object();
    if (!only_keys(z, {"contractVersion", "program", "module", "viewKind", "parameters", "stopOnEntry", "environment",
                       "sourceBindings"}))
        return std::unexpected(launch_contract_error());
    if (integer_value(z.if_contains("contractVersion")) != 1) return std::unexpected(launch_contract_error());
    if (const auto* stop = z.if_contains("stopOnEntry"); !stop || *stop != json::value(true))
        return std::unexpected(launch_contract_error());
    if (const auto* view = z.if_contains("viewKind"); view && !is_string(view, "source"))
        return std::unexpected(launch_contract_error());
    if (const auto* bindings = z.if_contains("sourceBindings");
        bindings && (!bindings->is_array() || !bindings->as_array().empty()))
        return std::unexpected(unsupported_launch_option());
    const auto* confirmation = z.if_contains("parameters");
    if (!confirmation || !confirmation->is_object())
        return std::unexpected(invalid_input_error("explicit parameter confirmation is required before native startup"));
    auto parameters = is_string(confirmation->as_object().if_contains("mode"), "discovered")
                          ? discovered::parse_discovered_values(*confirmation)
                          : parse_launch_parameters(*confirmation, false);
    if (!parameters) return std::unexpected(parameters.error());
    auto environment = parse_environment(z.if_contains("environment"));
    if (!environment) return std::unexpected(environment.error());
    const auto* program = z.if_contains("program");
    if (!program || !program->is_object()) return std::unexpected(invalid_input_error("explicit program identity is required"));
    const auto& p = program->as_object();
    if (first_unknown_program_key(p) || !is_string(p.if_contains("kind"), "PGM"))
        return std::unexpected(unsupported_launch_option());
    std::optional<std::string> module;
    if (const auto* m = z.if_contains("module")) {
        if (!m->is_string()) return std::unexpected(invalid_input_error("invalid native module name"));
        auto name = interface::validate_object_name(m->as_string());
        if (!name) return std::unexpected(name.error());
        module = std::move(*name);
    }
    auto library = program_name(p, "library");
    if (!library) return std::unexpected(library.error());
    auto name = program_name(p, "name");
    if (!name) return std::unexpected(name.error());
    LaunchArguments launch{.library = std::move(*library),
                           .name = std::move(*name),
                           .module = std::move(module),
                           .parameters = std::move(*parameters),
                           .environment = std::move(*environment),
                           .request_seq = request_seq_of(request)};
    if (auto bounded = bounded_declared_arguments(launch); !bounded) return std::unexpected(bounded.error());
    return launch;
}

Result<CompiledViewPreference> parse_view_preference(const json::value* view_kind) {
    if (!view_kind || is_string(view_kind, "source")) return CompiledViewPreference::Source;
    if (is_string(view_kind, "auto")) return CompiledViewPreference::Auto;
    if (is_string(view_kind, "listing")) return CompiledViewPreference::Listing;
    return std::unexpected(invalid_input_error("unsupported compiled view preference"));
}

Result<AttachArguments> parse_attach_arguments(const json::object& request) {
    if (!is_string(request.if_contains("command"), "attach"))
        return std::unexpected(invalid_input_error("existing-job startup requires attach"));
    const auto* arguments = request.if_contains("arguments");
    if (!arguments || !arguments->is_object()) return std::unexpected(invalid_input_error("attach arguments are required"));
    const auto& args = arguments->as_object();
    if (const auto* no_debug = args.if_contains("noDebug"); no_debug && *no_debug != json::value(false))
        return std::unexpected(invalid_input_error("attach requires debugging"));
    const auto* zezuz = args.if_contains("zezuz");
    if (!zezuz || !zezuz->is_object()) return std::unexpected(invalid_input_error("ZEZUZ attach options are required"));
    const auto& z = zezuz->as_object();
    if (integer_value(z.if_contains("contractVersion")) != 1)
        return std::unexpected(unsupported_error("unsupported attach contract version"));
    if (has_unknown_attach_key(z)) return std::unexpected(invalid_input_error("unsupported existing-job attach options"));
    if (const auto* bindings = z.if_contains("sourceBindings");
        bindings && (!bindings->is_array() || !bindings->as_array().empty()))
        return std::unexpected(invalid_input_error("unsupported existing-job attach options"));
    const auto* program = z.if_contains("program");
    if (!program || !program->is_object()) return std::unexpected(invalid_input_error("explicit attach program is required"));
    const auto& p = program->as_object();
    if (first_unknown_program_key(p)) return std::unexpected(invalid_input_error("invalid attach program identity"));
    const auto* kind_text = p.if_contains("kind");
    if (!kind_text || !kind_text->is_string())
        return std::unexpected(invalid_input_error("explicit attach object kind is required"));
    auto kind = native::parse_object_kind(kind_text->as_string());
    if (!kind) return std::unexpected(kind.error());
    const auto* job = z.if_contains("job");
    if (!job || !job->is_object()) return std::unexpected(invalid_input_error("fully qualified attach job is required"));
    const auto& j = job->as_object();
    if (j.size() != 3 || has_unknown_job_key(j)) return std::unexpected(qualified_job_error());
    std::string parts[3];
    const std::string_view keys[3] = {"number", "user", "name"};
    for (int k = 0; k < 3; ++k) {
        auto field = attach_job_field(j, keys[k]);
        if (!field) return std::unexpected(field.error());
        parts[k] = std::move(*field);
    }
    std::string qualified;
    for (char c : parts[0] + "/" + parts[1] + "/" + parts[2])
        qualified += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (!native::parse_owned_job_identity(qualified)) return std::unexpected(qualified_job_error());
    auto library = attach_system_name(p.if_contains("library"));
    if (!library) return std::unexpected(library.error());
    auto name = attach_system_name(p.if_contains("name"));
    if (!name) return std::unexpected(name.error());
    std::optional<std::string> module;
    if (const auto* m = z.if_contains("module")) {
        auto checked = attach_system_name(m);
        if (!checked) return std::unexpected(checked.error());
        module = std::move(*checked);
    }
    auto view = parse_view_preference(z.if_contains("viewKind"));
    if (!view) return std::unexpected(view.error());
    return AttachArguments{.library = std::move(*library),
                           .name = std::move(*name),
                           .job = std::move(qualified),
                           .module = std::move(module),
                           .request_seq = request_seq_of(request),
                           .kind = *kind,
                           .view = *view};
}

bool is_definition_key(std::string_view key) {
    return std::find(kDefinitionKeys.begin(), kDefinitionKeys.end(), key) != kDefinitionKeys.end();
}

bool has_unknown_definition_key(const json::object& definition) {
    for (const auto& member : definition)
        if (!is_definition_key(member.key())) return true;
    return false;
}

bool has_unknown_attach_key(const json::object& zezuz) {
    return !only_keys(zezuz, {"contractVersion", "job", "program", "module", "viewKind", "sourceBindings"});
}

std::optional<std::string_view> first_unknown_program_key(const json::object& program) {
    for (const auto& member : program)
        if (member.key() != "library" && member.key() != "name" && member.key() != "kind")
            return std::string_view(member.key());
    return std::nullopt;
}

bool has_unknown_job_key(const json::object& job) { return !only_keys(job, {"name", "user", "number"}); }

Result<std::string> attach_system_name(const json::value* value) {
    if (!value || !value->is_string())
        return std::unexpected(invalid_input_error("explicit attach system name is required"));
    return interface::validate_object_name(value->as_string());
}

Result<std::string> attach_job_field(const json::object& job, std::string_view key) {
    const auto* value = job.if_contains(key);
    if (!value || !value->is_string())
        return std::unexpected(invalid_input_error("attach job components must be strings"));
    return std::string(value->as_string());
}

ZezuzError qualified_job_error() { return invalid_input_error("invalid qualified attach job"); }

ZezuzError exchange_deadline_error() { return connection_error("native preparation exchange deadline exceeded"); }

}  // namespace zoredidaruv::debugger::dap::arguments
