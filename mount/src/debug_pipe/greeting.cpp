#include "mount/src/debug_pipe/greeting.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdio>

namespace voduzo::debug_pipe {

namespace json = boost::json;

std::string mount_id_text(std::uint32_t mount_id) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%08X", mount_id);
    return std::string(text.data(), 8);
}

std::string debug_pipe_name(std::string_view mount_text, std::string_view token) {
    std::string name(platform::local_pipe::kPipePrefix);
    name += "VODUZO.Debug.";
    name += mount_text;
    name += '.';
    name += token;
    return name;
}

std::string status_pipe_name(const DebugGreeting& greeting) {
    std::string name(platform::local_pipe::kPipePrefix);
    name += "VODUZO.DebugStatus.";
    name += greeting.zizir_ur;
    name += '.';
    name += greeting.instance_id;
    return name;
}

DebugGreeting announce(std::uint32_t mount_id, std::string token, std::uint32_t process_id) {
    DebugGreeting greeting;
    greeting.zizir_ur = mount_id_text(mount_id);
    greeting.pipe = debug_pipe_name(greeting.zizir_ur, token);
    greeting.instance_id = std::move(token);
    greeting.process_id = process_id;
    return greeting;
}

base::Result<std::string> new_token() { return platform::local_pipe::random_id(); }

std::string DebugGreeting::serialize() const {
    std::string out = "{\"version\":" + std::to_string(version) + ",\"zizirUr\":";
    base::json::append_string(out, zizir_ur);
    out += ",\"instanceId\":";
    base::json::append_string(out, instance_id);
    out += ",\"pipe\":";
    base::json::append_string(out, pipe);
    out += ",\"processId\":" + std::to_string(process_id);
    out += ",\"apiVersion\":" + std::to_string(api_version);
    out += native_execution ? ",\"nativeExecution\":true" : ",\"nativeExecution\":false";
    out += ",\"maxMessageBytes\":" + std::to_string(max_message_bytes) + "}";
    return out;
}

json::object DebugGreeting::to_json() const {
    json::object out;
    out["apiVersion"] = api_version;
    out["instanceId"] = instance_id;
    out["maxMessageBytes"] = max_message_bytes;
    out["nativeExecution"] = native_execution;
    out["pipe"] = pipe;
    out["processId"] = process_id;
    out["version"] = version;
    out["zizirUr"] = zizir_ur;
    return out;
}

namespace {

std::optional<std::uint32_t> as_u32(const json::value& value) {
    if (value.is_int64()) {
        const auto v = value.get_int64();
        if (v < 0 || v > 0xFFFFFFFFLL) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    if (value.is_uint64()) {
        const auto v = value.get_uint64();
        if (v > 0xFFFFFFFFULL) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> as_text(const json::value& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string(value.get_string());
}

std::optional<HelloMode> as_mode(const json::value& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view text = value.get_string();
    if (text == "transportOnly") return HelloMode::TransportOnly;
    if (text == "native") return HelloMode::Native;
    return std::nullopt;
}

// The values of one shape, by key (object) or by position (array).
class Fields {
public:
    explicit Fields(const json::value& value) : value_(value) {}

    // True when the value has exactly these fields.
    bool has_exactly(std::initializer_list<std::string_view> keys) const {
        if (value_.is_array()) return value_.get_array().size() == keys.size();
        if (!value_.is_object()) return false;
        const auto& object = value_.get_object();
        if (object.size() != keys.size()) return false;
        for (auto key : keys)
            if (!object.contains(key)) return false;
        return true;
    }
    const json::value& at(std::size_t index, std::string_view key) const {
        if (value_.is_array()) return value_.get_array()[index];
        return value_.get_object().at(key);
    }

private:
    const json::value& value_;
};

std::optional<LegacyHello> read_legacy(const json::value& value) {
    Fields fields(value);
    if (!fields.has_exactly({"version", "zizirUr", "instanceId"})) return std::nullopt;
    auto version = as_u32(fields.at(0, "version"));
    auto mount = as_text(fields.at(1, "zizirUr"));
    auto instance = as_text(fields.at(2, "instanceId"));
    if (!version || !mount || !instance) return std::nullopt;
    return LegacyHello{*version, std::move(*mount), std::move(*instance)};
}

std::optional<RetainedHello> read_retained(const json::value& value) {
    Fields fields(value);
    if (!fields.has_exactly({"version", "zizirUr", "instanceId", "mode", "retainedStatusVersion"})) return std::nullopt;
    auto version = as_u32(fields.at(0, "version"));
    auto mount = as_text(fields.at(1, "zizirUr"));
    auto instance = as_text(fields.at(2, "instanceId"));
    auto mode = as_mode(fields.at(3, "mode"));
    auto status_version = as_u32(fields.at(4, "retainedStatusVersion"));
    if (!version || !mount || !instance || !mode || !status_version) return std::nullopt;
    return RetainedHello{*version, std::move(*mount), std::move(*instance), *mode, *status_version};
}

}  // namespace

std::optional<Hello> parse_greeting(std::string_view body) {
    // Duplicate keys and trailing data are refused by the reader.
    auto value = base::json::read(body, base::json::ReadLimits{.max_bytes = kMaxGreetingBytes, .max_depth = 128});
    if (!value) return std::nullopt;
    if (auto legacy = read_legacy(*value)) return Hello(std::move(*legacy));
    if (auto retained = read_retained(*value)) return Hello(std::move(*retained));
    return std::nullopt;
}

base::Result<bool> check_greeting(std::string_view body, const DebugGreeting& announced) {
    auto hello = parse_greeting(body);
    if (!hello) return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, std::string(kInvalidGreeting)));
    if (const auto* legacy = std::get_if<LegacyHello>(&*hello)) {
        if (legacy->version == 1 && legacy->zizir_ur == announced.zizir_ur && legacy->instance_id == announced.instance_id)
            return false;
    } else {
        const auto& retained = std::get<RetainedHello>(*hello);
        if (retained.version == 2 && retained.retained_status_version == 1 && retained.zizir_ur == announced.zizir_ur &&
            retained.instance_id == announced.instance_id) {
            if (retained.mode == HelloMode::TransportOnly) return false;
            if (announced.native_execution) return true;
        }
    }
    return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, std::string(kGreetingMismatch)));
}

}  // namespace voduzo::debug_pipe
