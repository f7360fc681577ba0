#include "desktop/src/system/subsystem/manifest.hpp"

#include "product-mcp/src/json/decode.hpp"

#include <array>
#include <limits>

namespace quovanta::system {

namespace json = mcp::json;

namespace {

json::DecodeResult read_u32(const json::Value& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (v.kind() == json::Kind::Unsigned) {
        wide = v.as_unsigned();
        if (wide > std::numeric_limits<std::uint32_t>::max())
            return "invalid value: " + json::describe(v) + ", expected u32";
        out = static_cast<std::uint32_t>(wide);
        return std::nullopt;
    }
    if (v.kind() == json::Kind::Signed) return "invalid value: " + json::describe(v) + ", expected u32";
    return json::invalid_type(v, "u32");
}

}  // namespace

bool valid_subsystem_id(std::string_view id) {
    if (id.empty()) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
    if (text.size() > kMaxManifestBytes) return std::unexpected("manifest larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    auto value = json::read(text, json::ReadOptions{.max_bytes = kMaxManifestBytes, .max_depth = 64});
    if (!value) return std::unexpected(value.error());
    Manifest m;
    auto read_strings = [](const json::Value& v, std::vector<std::string>& out) {
        return json::read_list(v, [&](const json::Value& item) -> json::DecodeResult {
            std::string s;
            if (auto err = json::read_text(item, s)) return err;
            out.push_back(std::move(s));
            return std::nullopt;
        });
    };
    auto read_environment = [](const json::Value& v, std::vector<std::pair<std::string, std::string>>& out) -> json::DecodeResult {
        if (!v.is_object()) return json::invalid_type(v, "a map");
        // A repeated name keeps its later value (the object holds it so).
        for (const auto& member : v.as_object()) {
            if (!member.value.is_string()) return json::invalid_type(member.value, "a string");
            out.emplace_back(member.key, member.value.as_string());
        }
        return std::nullopt;
    };
    const std::array<json::Field, 15> fields{{
        {"id", json::Presence::Required, [&](const json::Value& v) { return json::read_text(v, m.id); }},
        {"name", json::Presence::Required, [&](const json::Value& v) { return json::read_text(v, m.name); }},
        {"version", json::Presence::Required, [&](const json::Value& v) { return json::read_text(v, m.version); }},
        {"protocolVersion", json::Presence::Required, [&](const json::Value& v) { return read_u32(v, m.protocol_version); }},
        {"executable", json::Presence::Required, [&](const json::Value& v) { return json::read_text(v, m.executable); }},
        {"enabled", json::Presence::Default, [&](const json::Value& v) { return json::read_bool(v, m.enabled); }},
        {"required", json::Presence::Default, [&](const json::Value& v) { return json::read_bool(v, m.required); }},
        {"messaging", json::Presence::Default, [&](const json::Value& v) { return json::read_bool(v, m.messaging); }},
        {"drainBeforeApplications", json::Presence::Default,
         [&](const json::Value& v) { return json::read_bool(v, m.drain_before_applications); }},
        {"drainTimeoutMs", json::Presence::Optional,
         [&](const json::Value& v) {
             std::uint64_t n = 0;
             auto err = json::read_u64(v, n);
             if (!err) m.drain_timeout_ms = n;
             return err;
         }},
        {"arguments", json::Presence::Default, [&](const json::Value& v) { return read_strings(v, m.arguments); }},
        {"environment", json::Presence::Default, [&](const json::Value& v) { return read_environment(v, m.environment); }},
        {"startupTimeoutMs", json::Presence::Default, [&](const json::Value& v) { return json::read_u64(v, m.startup_timeout_ms); }},
        {"stopTimeoutMs", json::Presence::Default, [&](const json::Value& v) { return json::read_u64(v, m.stop_timeout_ms); }},
        {"build", json::Presence::Optional, [](const json::Value&) -> json::DecodeResult { return std::nullopt; }},
    }};
    if (auto err = json::decode_record(*value, {.name = "Manifest", .min_array = 5}, fields)) return std::unexpected(*err);
    return m;
}

}  // namespace quovanta::system
