#pragma once
// ZID i names, the supported source types and the identity rules of source
// members (create, write, rename). Pure checks: success or one error text.

#include "rudiv/src/qsys/paths.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rudiv::qsys {

using Check = std::expected<void, std::string>;

// A text as a string literal for messages: double quotes; \" \\ \t \r \n \0
// escaped; other control characters as \u{hex}.
std::string quote_literal(std::string_view text);

// `part` is "library", "source file", "member" or "source type".
Check validate_object_name(std::string_view part, std::string_view name);
Check validate_member_names(std::string_view library, std::string_view file, std::string_view member);
Check source_type_for(std::string_view source_type);
Check validate_member_identity(std::string_view library, std::string_view file, std::string_view member,
                               std::string_view source_type);
// The destination's source type.
std::expected<std::string, std::string> validate_member_move(const QsysMemberPath& current,
                                                             const QsysMemberPath& destination);

struct MemberFileName {
    std::string name;
    std::optional<std::string> title;
    friend bool operator==(const MemberFileName&, const MemberFileName&) = default;
};
std::optional<MemberFileName> parse_member_file_name(std::string_view path);
Check member_rename_source(std::string_view path, std::string_view current_text);
Check member_rename_destination(std::string_view current_path, std::string_view destination_path);

// The embedded source-type document and its entry names in document order.
std::string_view source_type_document();

}  // namespace rudiv::qsys
