#pragma once
// The grammar of QSYS paths as the drive spells them ('/QSYS.LIB/MYLIB.LIB/
// QRPGLESRC.FILE/HELLO-say-hello.RPGLE', '/qsys/mylib/qrpglesrc/hello.rpgle')
// and their native spelling for the host. Pure text functions: a path that does
// not fit a form gives an absent result and the caller decides what that means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::qsys {

struct QsysFilePath {
    std::string library;
    std::string file;
    friend bool operator==(const QsysFilePath&, const QsysFilePath&) = default;
};

struct QsysObjectPath {
    std::string library;
    std::string object;
    std::string object_type;  // upper case, no leading '*'
    std::string native_path;
    friend bool operator==(const QsysObjectPath&, const QsysObjectPath&) = default;
};

struct QsysMemberPath {
    std::string library;
    std::string file;
    std::string member;
    std::string native_path;
    std::optional<std::string> source_type;  // upper case
    friend bool operator==(const QsysMemberPath&, const QsysMemberPath&) = default;
};

inline constexpr std::uint16_t kContainerKind = 1;
inline constexpr std::uint16_t kNonContainerKind = 3;

// The non-empty pieces between '/' (backslashes read as slashes).
std::vector<std::string> path_components(std::string_view path);

bool is_qsys_root_component(std::string_view component);
bool is_qsys_path(std::string_view path);
bool path_starts_in_qsys(std::string_view path);
bool is_qsys_root_path(std::string_view path);

// `extension` is ".LIB" or ".FILE".
std::optional<std::string> split_typed_component(std::string_view component, std::string_view extension);

std::optional<std::string> parse_library_path(std::string_view path);
std::optional<QsysObjectPath> library_object_identity(std::string_view path);
std::optional<QsysFilePath> parse_file_path(std::string_view path);
std::optional<QsysObjectPath> parse_object_path(std::string_view path);
std::optional<QsysMemberPath> parse_native_path(std::string_view path);
// Whether two members belong to one source file (library and file, in any
// letter case).
bool in_same_source_file(const QsysMemberPath& a, const QsysMemberPath& b);
std::string native_path_for(std::string_view path);

// Æ/æ -> '#', Ø/ø -> '@', Å/å -> '$'.
std::string map_national_name_characters(std::string_view name);
std::optional<std::string> slugify_title(std::string_view text);
std::uint16_t component_kind(std::string_view name);

// ASCII helpers used across the QSYS code.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_iends_with(std::string_view text, std::string_view suffix);
// An object type as the file service and listings name it: "*PGM" -> "PGM".
std::string_view bare_object_type(std::string_view type);

}  // namespace rudiv::qsys
