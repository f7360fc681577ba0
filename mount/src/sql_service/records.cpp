/*
 * Turns raw frames into typed records and builds the JSON objects sent back. Reading is strict: a
 * wrong type, a missing required member or an unknown member refuses the whole record with an
 * empty optional, and no partly filled record leaves a reader. Whether the values suit the session
 * is a separate step: a parsed Hello goes through the acceptance check before its idle time is
 * used in a greeting. For control records, an owner's numeric code becomes a refusal, the refusal
 * becomes a result object, and that object is wrapped in the reply. Nothing here keeps state
 * between calls.
 */
#include "mount/src/sql_service/records.hpp"

#include "base/json/reader.hpp"

#include <boost/json/array.hpp>

namespace voduzo::sql_service {

namespace {

namespace json = boost::json;

// A JSON integer from 0 to 4,294,967,295 (never a number with a fraction).
std::optional<std::uint32_t> as_u32(const json::value& v) {
    // Boost.JSON holds an integer as either signed or unsigned, so both kinds are tested. A value
    // held as a double, such as 5.0, matches neither and is refused. The signed branch must rule
    // out negatives before the cast, or -1 would become 4,294,967,295.
    if (v.is_int64()) {
        const auto n = v.get_int64();
        if (n < 0 || n > 0xFFFFFFFFll) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_uint64()) {
        const auto n = v.get_uint64();
        if (n > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

std::optional<json::value> read_json(std::string_view frame, std::size_t max_bytes) {
    auto parsed = base::json::read(frame, base::json::ReadLimits{.max_bytes = max_bytes, .max_depth = 64});
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<Hello> read_hello(std::string_view frame) {
    auto value = read_json(frame, kSqlFrameBudget);
    if (!value) return std::nullopt;
    const json::value* version = nullptr;
    const json::value* zizir = nullptr;
    const json::value* instance = nullptr;
    const json::value* idle = nullptr;
    if (value->is_array()) {
        const auto& a = value->get_array();
        // The size is checked before the indexing below, which relies on exactly four elements.
        if (a.size() != 4) return std::nullopt;
        version = &a[0];
        zizir = &a[1];
        instance = &a[2];
        idle = &a[3];
    } else if (value->is_object()) {
        const auto& o = value->get_object();
        // Four members plus all four names found below leaves no room for an unknown one. An
        // object with version, zizirUr, instanceId and "extra" passes this count but fails on the
        // missing idleTimeoutMinutes.
        if (o.size() != 4) return std::nullopt;  // the reader refuses repeated keys
        version = o.if_contains("version");
        zizir = o.if_contains("zizirUr");
        instance = o.if_contains("instanceId");
        idle = o.if_contains("idleTimeoutMinutes");
        if (!version || !zizir || !instance || !idle) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Both forms arrive here with four non-null pointers into `value`, so one set of type checks
    // serves both. The strings are copied into the Hello because `value` ends with this function.
    auto v = as_u32(*version);
    auto minutes = as_u32(*idle);
    if (!v || !minutes || !zizir->is_string() || !instance->is_string()) return std::nullopt;
    return Hello{.version = *v,
                 .zizir_ur = std::string(zizir->get_string()),
                 .instance_id = std::string(instance->get_string()),
                 .idle_timeout_minutes = *minutes};
}

bool hello_is_accepted(const Hello& hello, const SqlPipeSettings& settings) {
    // The reader lets through any 32-bit number of minutes, so 0 or 1441 is a well-formed Hello
    // that is refused only here.
    return hello.version == 1 && hello.zizir_ur == settings.zizir_ur && hello.instance_id == settings.instance_id &&
           hello.idle_timeout_minutes >= 1 && hello.idle_timeout_minutes <= 1440;
}

json::object greeting(const SqlPipeSettings& settings, const Hello& hello, std::string_view owner_id) {
    json::object g;
    g["access"] = settings.access;
    // The idle time is the client's own, while the identity fields come from the settings. The
    // owner id is a parameter, so `settings.owner_id` need not be set yet.
    g["idleTimeoutMinutes"] = hello.idle_timeout_minutes;
    g["instanceId"] = settings.instance_id;
    g["lsp"] = settings.lsp;
    g["zizirUr"] = settings.zizir_ur;
    g["ok"] = true;
    g["ownerId"] = owner_id;
    g["type"] = "hello";
    g["version"] = 1;
    return g;
}

std::optional<Control> read_control(std::string_view frame) {
    if (frame.size() > kControlBudget) return std::nullopt;
    auto value = read_json(frame, kControlBudget);
    if (!value || !value->is_object()) return std::nullopt;
    Control control;
    // These flags record presence, which the defaults in Control cannot show: without them a
    // record lacking "operation" would pass as Detach. An empty requestId still counts as present.
    bool have_version = false, have_type = false, have_request = false, have_operation = false;
    auto optional_text = [](const json::value& v, std::optional<std::string>& out) {
        // JSON null is read like an absent member and leaves `out` empty, whereas "" is kept as a
        // present, empty string.
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        out = std::string(v.get_string());
        return true;
    };
    for (const auto& member : value->get_object()) {
        const std::string_view key = member.key();
        const json::value& v = member.value();
        if (key == "version") {
            auto n = as_u32(v);
            if (!n) return std::nullopt;
            control.version = *n;
            have_version = true;
        } else if (key == "type") {
            if (!v.is_string()) return std::nullopt;
            control.type = std::string(v.get_string());
            have_type = true;
        } else if (key == "requestId") {
            if (!v.is_string()) return std::nullopt;
            control.request_id = std::string(v.get_string());
            have_request = true;
        } else if (key == "operation") {
            // The operation is matched exactly, including case, and an unknown word refuses the
            // record instead of leaving the default in place.
            if (!v.is_string()) return std::nullopt;
            const std::string_view op = v.get_string();
            if (op == "authorize") control.operation = ControlOperation::Authorize;
            else if (op == "releaseDocument") control.operation = ControlOperation::ReleaseDocument;
            else if (op == "detach") control.operation = ControlOperation::Detach;
            else return std::nullopt;
            have_operation = true;
        } else if (key == "documentUri") {
            if (!optional_text(v, control.document_uri)) return std::nullopt;
        } else if (key == "contextId") {
            if (!optional_text(v, control.context_id)) return std::nullopt;
        } else if (key == "contextRevision") {
            if (!optional_text(v, control.context_revision)) return std::nullopt;
        } else {
            // A new member needs its own branch above, since one unknown key makes the whole
            // record unreadable.
            return std::nullopt;
        }
    }
    if (!have_version || !have_type || !have_request || !have_operation) return std::nullopt;
    return control;
}

std::string_view reply_word(ControlRefusal refusal) {
    switch (refusal) {
        case ControlRefusal::InvalidRequest: return "invalidRequest";
        case ControlRefusal::Busy: return "busy";
        case ControlRefusal::TransactionNeedsRollback: return "transactionNeedsRollback";
        case ControlRefusal::ContextChanged: return "contextChanged";
        case ControlRefusal::Unavailable: return "unavailable";
        case ControlRefusal::Limit: return "limit";
        case ControlRefusal::TransportUnavailable: return "transportUnavailable";
    }
    // Reached only with a value outside the named enumerators, each of which returns above.
    return "unavailable";
}

ControlRefusal refusal_for_owner_code(std::uint8_t code) {
    // Codes 4 and 5 have no word of their own and share the default with values such as 0 or 7.
    switch (code) {
        case 1: return ControlRefusal::Busy;
        case 2: return ControlRefusal::TransactionNeedsRollback;
        case 3: return ControlRefusal::ContextChanged;
        case 6: return ControlRefusal::Limit;
        default: return ControlRefusal::Unavailable;
    }
}

json::object control_reply(const SqlPipeSettings& settings, const std::optional<std::string>& request_id,
                           json::object result) {
    json::object reply;
    reply["instanceId"] = settings.instance_id;
    reply["zizirUr"] = settings.zizir_ur;
    // An absent owner or request id is written as null, so the reply has the same seven keys in
    // each case.
    reply["ownerId"] = settings.owner_id ? json::value(*settings.owner_id) : json::value(nullptr);
    reply["requestId"] = request_id ? json::value(*request_id) : json::value(nullptr);
    reply["result"] = std::move(result);
    reply["type"] = "lspControl";
    reply["version"] = 1;
    return reply;
}

json::object refused_result(ControlRefusal refusal) {
    json::object result;
    result["code"] = reply_word(refusal);
    result["ok"] = false;
    return result;
}

}  // namespace voduzo::sql_service
