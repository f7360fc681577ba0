/*
 * Recognises temporary schemas and refuses metadata requests that name one or ask for a page of
 * the wrong size. A schema list names no schema, so only its page size is checked. The other
 * functions are plain conversions without shared state.
 */
#include "DEVORO/src/sql/metadata/metadata.hpp"

namespace devoro::sql::metadata {

namespace {

// Only `text` is folded, so `upper` must already be in upper case: "qtemp" matches "QTEMP".
bool equals_ascii_upper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

}  // namespace

bool is_session_schema(std::string_view name) {
    return equals_ascii_upper(name, "SESSION") || equals_ascii_upper(name, "QTEMP");
}

std::vector<std::pair<std::string, std::string>> join_source_pairs(std::span<const analysis::JoinSource> sources) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(sources.size());
    for (const auto& s : sources) pairs.emplace_back(s.schema, s.object);
    return pairs;
}

// The tag is not the variant index: indexes 0, 1 and 2 give 0, 2 and 3. Reordering the
// alternatives would change the tags.
std::uint8_t SqlMetadataRequest::tag() const {
    switch (kind.index()) {
        case 0:
            return 0;
        case 1:
            return 2;
        default:
            return 3;
    }
}

std::optional<std::string> validate_metadata_request(const SqlMetadataRequest& request) {
    if (request.page_size == 0 || request.page_size > kMaxMetadataPage) return "metadata page size must be 1–128";
    const std::string* schema = nullptr;
    if (const auto* c = std::get_if<ColumnListRequest>(&request.kind)) schema = &c->schema;
    if (const auto* t = std::get_if<TableListRequest>(&request.kind)) schema = &t->schema;
    if (schema && is_session_schema(*schema)) return "temporary catalog scopes are unsupported";
    return std::nullopt;
}

}  // namespace devoro::sql::metadata
