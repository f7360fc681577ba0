#include "mount-sql/src/tools/definitions/arguments.hpp"

#include "base/json/reader.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/object.hpp>

#include <charconv>
#include <functional>
#include <map>
#include <set>

namespace mount_sql::tools {

namespace bj = boost::json;

namespace {

mcp::server::ToolErrorData schema_mismatch() {
    return mcp::server::tool_error("invalidArguments", "Arguments do not match the tool schema");
}

// One member's decoder: false when the value does not fit.
using MemberDecoder = std::function<bool(const bj::value&)>;

// Walks an object's members against the decoders; every required member
// must appear, no other member may.
bool decode_object(const bj::value& value, const std::map<std::string_view, MemberDecoder>& members,
                   std::initializer_list<std::string_view> required) {
    const auto* object = value.if_object();
    if (object == nullptr) return false;
    std::set<std::string_view> seen;
    for (const auto& member : *object) {
        const std::string_view key(member.key().data(), member.key().size());
        const auto decoder = members.find(key);
        if (decoder == members.end() || !seen.insert(decoder->first).second) return false;
        if (!decoder->second(member.value())) return false;
    }
    for (const auto r : required)
        if (!seen.contains(r)) return false;
    return true;
}

MemberDecoder text_into(std::string& out) {
    return [&out](const bj::value& v) {
        const auto text = json_text(v);
        if (!text) return false;
        out = std::string(*text);
        return true;
    };
}

MemberDecoder optional_text_into(std::optional<std::string>& out) {
    return [&out](const bj::value& v) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        const auto text = json_text(v);
        if (!text) return false;
        out = std::string(*text);
        return true;
    };
}

MemberDecoder uuid_into(uuid::Uuid& out) {
    return [&out](const bj::value& v) {
        const auto text = json_text(v);
        if (!text) return false;
        const auto id = uuid::parse(*text);
        if (!id) return false;
        out = *id;
        return true;
    };
}

// Digits only: a minus, a fraction or an exponent is no unsigned integer.
MemberDecoder unsigned_into(std::uint64_t& out) {
    return [&out](const bj::value& v) {
        if (v.is_uint64()) {
            out = v.get_uint64();
            return true;
        }
        if (v.is_int64() && v.get_int64() >= 0) {
            out = static_cast<std::uint64_t>(v.get_int64());
            return true;
        }
        return false;
    };
}

// "value", or {"value": null}, among the names given in order.
template <class E>
bool enum_value(const bj::value& v, std::initializer_list<std::pair<std::string_view, E>> names, E& out) {
    std::optional<std::string_view> name;
    if (const auto text = json_text(v)) {
        name = *text;
    } else if (const auto* object = v.if_object(); object && object->size() == 1 && object->begin()->value().is_null()) {
        name = std::string_view(object->begin()->key().data(), object->begin()->key().size());
    }
    if (!name) return false;
    for (const auto& [n, e] : names) {
        if (n == *name) {
            out = e;
            return true;
        }
    }
    return false;
}

bool decode_order(const bj::value& v, Order& out) {
    const auto direction = [&out](const bj::value& d) {
        return enum_value<Direction>(d, {{"asc", Direction::Asc}, {"desc", Direction::Desc}}, out.direction);
    };
    if (const auto* array = v.if_array()) {
        if (array->empty() || array->size() > 2) return false;
        if (!text_into(out.column)((*array)[0])) return false;
        return array->size() == 1 || direction((*array)[1]);
    }
    return decode_object(v, {{"column", text_into(out.column)}, {"direction", direction}}, {"column"});
}

template <class T>
Decoded<T> finish(bool ok, T record) {
    if (!ok) return std::unexpected(schema_mismatch());
    return record;
}

}  // namespace

Decoded<Connect> parse_connect_args(const bj::value& arguments) {
    Connect r;
    const bool ok = decode_object(arguments,
                                  {{"zizirUr", text_into(r.zizirUr)},
                                   {"mode",
                                    [&r](const bj::value& v) {
                                        return enum_value<Mode>(v, {{"normal", Mode::Normal}, {"manual", Mode::Manual}},
                                                                r.mode);
                                    }}},
                                  {"zizirUr"});
    return finish(ok, std::move(r));
}

Decoded<Execute> parse_execute_args(const bj::value& arguments) {
    Execute r;
    const bool ok = decode_object(arguments, {{"connectionId", uuid_into(r.connectionId)}, {"sql", text_into(r.sql)}},
                                  {"connectionId", "sql"});
    return finish(ok, std::move(r));
}

Decoded<Cancel> parse_cancel_args(const bj::value& arguments) {
    Cancel r;
    const bool ok = decode_object(
        arguments, {{"connectionId", uuid_into(r.connectionId)}, {"operationId", uuid_into(r.operationId)}},
        {"connectionId", "operationId"});
    return finish(ok, std::move(r));
}

Decoded<ConnectionId> parse_connection_id_args(const bj::value& arguments) {
    ConnectionId r;
    const bool ok = decode_object(arguments, {{"connectionId", uuid_into(r.connectionId)}}, {"connectionId"});
    return finish(ok, std::move(r));
}

Decoded<Browse> parse_browse_args(const bj::value& arguments) {
    Browse r;
    const bool ok = decode_object(
        arguments,
        {{"connectionId", uuid_into(r.connectionId)},
         {"schema", optional_text_into(r.schema)},
         {"table", optional_text_into(r.table)},
         {"columns",
          [&r](const bj::value& v) {
              const auto* array = v.if_array();
              if (array == nullptr) return false;
              r.columns.clear();
              for (const auto& item : *array) {
                  const auto text = json_text(item);
                  if (!text) return false;
                  r.columns.emplace_back(*text);
              }
              return true;
          }},
         {"page", unsigned_into(r.page)},
         {"pageSize", unsigned_into(r.pageSize)},
         {"orderBy",
          [&r](const bj::value& v) {
              const auto* array = v.if_array();
              if (array == nullptr) return false;
              r.orderBy.clear();
              for (const auto& item : *array) {
                  Order order;
                  if (!decode_order(item, order)) return false;
                  r.orderBy.push_back(std::move(order));
              }
              return true;
          }}},
        {"connectionId"});
    return finish(ok, std::move(r));
}

Decoded<RunCommand> parse_run_command_args(const bj::value& arguments) {
    RunCommand r;
    const bool ok = decode_object(arguments, {{"zizirUr", text_into(r.zizirUr)}, {"command", text_into(r.command)}},
                                  {"zizirUr", "command"});
    return finish(ok, std::move(r));
}

}  // namespace mount_sql::tools
