#include "mount/src/debug_pipe/dap_session.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <cstring>

namespace voduzo::dap {

namespace json = boost::json;

namespace {

base::BoxedError invalid(std::string message) { return base::io_error(base::IoErrorKind::InvalidData, std::move(message)); }

std::string_view text_member(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return {};
    return value->get_string();
}

bool all_ascii(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    return true;
}

}  // namespace

base::Result<void> check_limits(const DapSessionLimits& limits) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const bool ok = limits.max_message_bytes >= 1024 && limits.max_message_bytes <= 16 * kMiB &&
                    limits.input_queue_capacity >= 1 && limits.input_queue_capacity <= 256 &&
                    limits.output_queue_capacity >= 1 && limits.output_queue_capacity <= 256 &&
                    limits.coordination_timeout > base::async::Duration::zero() &&
                    limits.coordination_timeout <= std::chrono::seconds(120) &&
                    limits.max_message_bytes * (limits.input_queue_capacity + limits.output_queue_capacity) <= 64 * kMiB;
    if (!ok) return std::unexpected(base::io_error(base::IoErrorKind::InvalidInput, "invalid DAP queue, size or coordination limits"));
    return {};
}

std::string_view DapMessage::type() const { return text_member(body, "type"); }
std::string_view DapMessage::command() const { return text_member(body, "command"); }
bool DapMessage::success() const {
    const auto* value = body.if_contains("success");
    return value && value->is_bool() && value->get_bool();
}

base::Result<DapMessage> decode_body(std::string_view body) {
    if (body.size() > kMaxDecodedBody) return std::unexpected(invalid("DAP JSON body exceeds its byte limit"));
    auto value = base::json::read(body, base::json::ReadLimits{.max_bytes = kMaxDecodedBody, .max_depth = 128});
    if (!value) return std::unexpected(invalid("invalid DAP JSON body"));
    if (!value->is_object()) return std::unexpected(invalid("invalid DAP JSON body"));
    DapMessage message;
    message.body = std::move(value->get_object());
    const auto* seq = message.body.if_contains("seq");
    if (!seq || !seq->is_int64() || seq->get_int64() <= 0 || seq->get_int64() > INT32_MAX)
        return std::unexpected(invalid("DAP sequence numbers must be positive int32 values"));
    message.seq = static_cast<std::int32_t>(seq->get_int64());
    const auto type = message.type();
    if (type == "request" || type == "response") {
        if (message.command().empty()) return std::unexpected(invalid("missing DAP command/event name"));
    } else if (type == "event") {
        if (text_member(message.body, "event").empty()) return std::unexpected(invalid("missing DAP command/event name"));
    } else {
        return std::unexpected(invalid("invalid DAP message type"));
    }
    return message;
}

base::Result<void> encode_message_into(const DapMessage& message, std::string& out) {
    json::serializer writer;
    writer.reset(&message.body);
    // Into the memory `out` already has, growing it only when full; the room
    // is not filled before the writer fills it.
    std::size_t used = 0;
    while (!writer.done()) {
        const std::size_t room = std::max(out.capacity(), used + 4096);
        out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
            return used + writer.read(data + used, size - used).size();
        });
        used = out.size();
    }
    // Text a session built may hold bytes that are not UTF-8; pure ASCII (the
    // common case, checked eight bytes at a time) needs no closer look.
    if (!all_ascii(out) && !base::json::is_valid_utf8(out))
        return std::unexpected(invalid("could not serialize outgoing DAP message"));
    return {};
}

base::Result<std::string> encode_message(const DapMessage& message) {
    std::string out;
    if (auto encoded = encode_message_into(message, out); !encoded) return std::unexpected(encoded.error());
    return out;
}

bool is_stop_request(const DapMessage& message) {
    if (message.type() != "request" || message.command() != "disconnect") return false;
    const auto* arguments = message.body.if_contains("arguments");
    if (!arguments) return true;
    if (!arguments->is_object()) return false;
    for (std::string_view key : {"restart", "terminateDebuggee", "suspendDebuggee"}) {
        const auto* value = arguments->get_object().if_contains(key);
        if (value && !(value->is_bool() && !value->get_bool())) return false;
    }
    return true;
}

}  // namespace voduzo::dap
