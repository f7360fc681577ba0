#include "DEVORO/editor/src/editor/session/refusals.hpp"

#include "DEVORO/editor/src/editor/session/run/run.hpp"

#include "base/json/writer.hpp"

#include <boost/json/parse.hpp>

namespace devoro::editor {

namespace {

constexpr std::size_t kMaxSnapshotText = 1'048'576;

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text after leading white space (ASCII and the Unicode spaces in UTF-8).
std::string_view skip_white(std::string_view text) {
    for (;;) {
        if (!text.empty() && is_white(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
            continue;
        }
        // U+0085, U+00A0
        if (text.starts_with("\xC2\x85") || text.starts_with("\xC2\xA0")) {
            text.remove_prefix(2);
            continue;
        }
        // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        if (text.size() >= 3) {
            const auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]),
                       b2 = static_cast<unsigned char>(text[2]);
            const bool space = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                               (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                               (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
            if (space) {
                text.remove_prefix(3);
                continue;
            }
        }
        return text;
    }
}

}  // namespace

std::optional<std::uint32_t> probe_version(std::string_view snapshot_text) {
    if (snapshot_text.size() > kMaxSnapshotText) return std::nullopt;
    const auto rest = skip_white(snapshot_text);
    if (rest.empty() || rest.front() != '{') return std::nullopt;
    auto version = read_version_probe(snapshot_text);
    if (!version) return std::nullopt;
    return *version;
}

bool stamp_in_bounds(const StampDto& stamp) {
    for (const std::string* t :
         {&stamp.documentId, &stamp.documentRevision, &stamp.requestId, &stamp.contextId, &stamp.contextRevision})
        if (t->empty() || t->size() > 256 || t->find('\0') != std::string::npos) return false;
    return true;
}

namespace {

void append_key(std::string& out, std::string_view key) {
    base::json::append_string(out, key);
    out += ':';
}

void append_stamp(std::string& out, const StampDto& s) {
    out += '{';
    append_key(out, "documentId");
    base::json::append_string(out, s.documentId);
    out += ',';
    append_key(out, "documentRevision");
    base::json::append_string(out, s.documentRevision);
    out += ',';
    append_key(out, "requestId");
    base::json::append_string(out, s.requestId);
    out += ',';
    append_key(out, "contextId");
    base::json::append_string(out, s.contextId);
    out += ',';
    append_key(out, "contextRevision");
    base::json::append_string(out, s.contextRevision);
    out += ',';
    append_key(out, "cursor");
    out += "{\"line\":" + std::to_string(s.cursor.line) + ",\"character\":" + std::to_string(s.cursor.character) + "}";
    out += '}';
}

}  // namespace

std::optional<std::string> write_completion_error(const std::optional<StampDto>& stamp, LspStatus status,
                                                  std::uint8_t version_index) {
    if (stamp && !stamp_in_bounds(*stamp)) return std::nullopt;
    std::string out = "{\"version\":" + std::to_string(unsigned(version_index) + 1) + ",\"status\":\"error\",\"stamp\":";
    if (stamp) append_stamp(out, *stamp);
    else out += "null";
    out += ",\"error\":{\"code\":";
    base::json::append_string(out, to_string(status));
    out += "}}";
    return out;
}

boost::json::object stamp_to_json(const StampDto& s) {
    return boost::json::object{{"documentId", s.documentId},
                               {"documentRevision", s.documentRevision},
                               {"requestId", s.requestId},
                               {"contextId", s.contextId},
                               {"contextRevision", s.contextRevision},
                               {"cursor", boost::json::object{{"line", s.cursor.line},
                                                              {"character", s.cursor.character}}}};
}

namespace session {

boost::json::object completion_answer(const std::optional<StampDto>& stamp, LspStatus status,
                                      boost::json::value native, std::uint8_t version_index) {
    boost::json::object answer{{"ok", false}, {"code", to_string(status)}, {"native", std::move(native)}};
    // Callers pass checked stamps only; a stamp out of bounds is left out rather than failing.
    auto text = write_completion_error(stamp, status, version_index);
    if (!text) text = write_completion_error(std::nullopt, status, version_index);
    answer["completion"] = boost::json::parse(*text);
    return answer;
}

boost::json::object refused_complete_answer(const std::optional<std::string>& snapshot_text, LspStatus status) {
    std::optional<StampDto> stamp;
    std::uint8_t index = 0;
    if (snapshot_text) {
        if (auto v = probe_version(*snapshot_text); v && *v >= 1 && *v <= 4) index = static_cast<std::uint8_t>(*v - 1);
        if (snapshot_text->size() <= kMaxSnapshotText)
            if (auto dto = read_snapshot_dto(*snapshot_text); dto && stamp_in_bounds(dto->stamp)) stamp = dto->stamp;
    }
    return completion_answer(stamp, status, nullptr, index);
}

boost::json::object refused_run_answer(const std::optional<std::string>& snapshot_text, LspStatus status) {
    std::uint32_t version = 1;
    boost::json::value stamp = nullptr;
    if (snapshot_text) {
        if (auto v = probe_version(*snapshot_text); v && *v >= 1 && *v <= 5) version = *v;
        if (auto statement = read_statement(*snapshot_text)) stamp = stamp_to_json(statement->stamp);
    }
    return boost::json::object{{"ok", false},
                               {"code", to_string(status)},
                               {"executionVersion", version},
                               {"stamp", std::move(stamp)},
                               {"results", boost::json::array{}}};
}

}  // namespace session

}  // namespace devoro::editor
