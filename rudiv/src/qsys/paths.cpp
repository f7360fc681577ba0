#include "rudiv/src/qsys/paths.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace rudiv::qsys {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string normalised(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string cut_at_dash(std::string_view name) {
    const auto dash = name.find('-');
    return std::string(dash == std::string_view::npos ? name : name.substr(0, dash));
}

void append_utf8(std::string& out, UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper(c);
    return out;
}

std::string_view bare_object_type(std::string_view type) {
    while (!type.empty() && type.front() == '*') type.remove_prefix(1);
    return type;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

bool in_same_source_file(const QsysMemberPath& a, const QsysMemberPath& b) {
    return ascii_iequals(a.library, b.library) && ascii_iequals(a.file, b.file);
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

bool is_qsys_root_component(std::string_view component) {
    return ascii_iequals(component, "QSYS.LIB") || ascii_iequals(component, "QSYS");
}

bool is_qsys_path(std::string_view path) {
    const auto parts = path_components(path);
    return !parts.empty() && is_qsys_root_component(parts.front());
}

bool path_starts_in_qsys(std::string_view path) { return is_qsys_path(path); }

bool is_qsys_root_path(std::string_view path) {
    const auto parts = path_components(path);
    return parts.size() == 1 && is_qsys_root_component(parts.front());
}

std::optional<std::string> split_typed_component(std::string_view component, std::string_view extension) {
    std::string_view name;
    if (ascii_iends_with(component, extension)) {
        const auto stem = component.substr(0, component.size() - extension.size());
        const auto dot = stem.find('.');
        name = dot == std::string_view::npos ? stem : stem.substr(0, dot);
    } else if (component.find('.') != std::string_view::npos) {
        return std::nullopt;
    } else {
        name = component;
    }
    auto result = cut_at_dash(name);
    if (result.empty()) return std::nullopt;
    return result;
}

std::optional<std::string> parse_library_path(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.size() != 2 || !is_qsys_root_component(parts[0])) return std::nullopt;
    return split_typed_component(parts[1], ".LIB");
}

std::optional<QsysObjectPath> library_object_identity(std::string_view path) {
    auto library = parse_library_path(path);
    if (!library) return std::nullopt;
    return QsysObjectPath{"QSYS", *library, "LIB", "/QSYS.LIB/" + *library + ".LIB"};
}

std::optional<QsysFilePath> parse_file_path(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.size() != 3 || !is_qsys_root_component(parts[0])) return std::nullopt;
    auto library = split_typed_component(parts[1], ".LIB");
    if (!library) return std::nullopt;
    auto file = split_typed_component(parts[2], ".FILE");
    if (!file) return std::nullopt;
    return QsysFilePath{std::move(*library), std::move(*file)};
}

std::optional<QsysObjectPath> parse_object_path(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.size() != 3 || !is_qsys_root_component(parts[0])) return std::nullopt;
    auto library = split_typed_component(parts[1], ".LIB");
    if (!library) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = parts[2];
    while (true) {
        const auto dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    auto object = cut_at_dash(pieces.front());
    auto type = pieces.size() >= 2 ? ascii_upper(pieces.back()) : std::string("FILE");
    if (type == "LIB" || type == "MBR") return std::nullopt;
    auto native = "/QSYS.LIB/" + *library + ".LIB/" + object + "." + type;
    return QsysObjectPath{std::move(*library), std::move(object), std::move(type), std::move(native)};
}

std::optional<QsysMemberPath> parse_native_path(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.size() != 4 || !is_qsys_root_component(parts[0])) return std::nullopt;
    const std::string_view member_part = parts[3];
    if (member_part.front() == '.') return std::nullopt;
    auto library = split_typed_component(parts[1], ".LIB");
    if (!library) return std::nullopt;
    auto file = split_typed_component(parts[2], ".FILE");
    if (!file) return std::nullopt;
    std::string_view stem;
    std::optional<std::string> source_type;
    if (ascii_iends_with(member_part, ".MBR")) {
        stem = member_part.substr(0, member_part.size() - 4);
    } else if (member_part.find('.') == std::string_view::npos) {
        stem = member_part;
    } else {
        const auto dot = member_part.rfind('.');
        stem = member_part.substr(0, dot);
        if (dot + 1 < member_part.size()) source_type = ascii_upper(member_part.substr(dot + 1));
    }
    auto member = map_national_name_characters(cut_at_dash(stem));
    if (member.empty()) return std::nullopt;
    auto native = "/QSYS.LIB/" + *library + ".LIB/" + *file + ".FILE/" + member + ".MBR";
    return QsysMemberPath{std::move(*library), std::move(*file), std::move(member), std::move(native),
                          std::move(source_type)};
}

std::string native_path_for(std::string_view path) {
    if (auto member = parse_native_path(path)) return member->native_path;
    if (auto object = parse_object_path(path)) return object->native_path;
    auto parts = path_components(normalised(path));
    if (parts.empty() || !is_qsys_root_component(parts[0])) return std::string(path);
    parts[0] = "QSYS.LIB";
    if (parts.size() >= 2) {
        if (auto name = split_typed_component(parts[1], ".LIB")) parts[1] = *name + ".LIB";
    }
    if (parts.size() >= 3 && parts[2].find('.') == std::string::npos) parts[2] += ".FILE";
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out;
}

std::string map_national_name_characters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i + 1 < name.size() && static_cast<unsigned char>(name[i]) == 0xC3) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            const char* replacement = nullptr;
            if (next == 0x86 || next == 0xA6) replacement = "#";       // Æ æ
            else if (next == 0x98 || next == 0xB8) replacement = "@";  // Ø ø
            else if (next == 0x85 || next == 0xA5) replacement = "$";  // Å å
            if (replacement) {
                out += replacement;
                ++i;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

std::optional<std::string> slugify_title(std::string_view text) {
    // The whole text is lower-cased at once: some mappings depend on the
    // neighbouring letters (a Greek capital sigma at the end of a word becomes
    // the final sigma). Invalid UTF-8 bytes are skipped.
    icu::UnicodeString source;
    {
        int32_t i = 0;
        const auto length = static_cast<int32_t>(text.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        while (i < length) {
            UChar32 c;
            U8_NEXT(bytes, i, length, c);
            if (c >= 0) source.append(c);
        }
    }
    source.toLower(icu::Locale::getRoot());

    std::string slug;
    bool pending = false;
    for (int32_t j = 0; j < source.length();) {
        const UChar32 l = source.char32At(j);
        j = source.moveIndex32(j, 1);
        const auto category = u_charType(l);
        const bool numeric =
            category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
        if (u_isUAlphabetic(l) || numeric) {
            if (pending && !slug.empty()) slug.push_back('-');
            pending = false;
            append_utf8(slug, l);
        } else if (u_isUWhiteSpace(l) || l == '_' || l == '-') {
            if (!slug.empty()) pending = true;
        }
    }
    if (slug.empty()) return std::nullopt;
    return slug;
}

std::uint16_t component_kind(std::string_view name) {
    return ascii_iends_with(name, ".LIB") ? kContainerKind : kNonContainerKind;
}

}  // namespace rudiv::qsys
