/*
 * Turns a PCML document into parameter definitions for a program's own entry. The text is checked
 * for size and DTD, parsed into a tree, and the tree is checked for a single root and for its node
 * count before it is searched. Exactly one program element must fit the requested path; its data
 * children are then converted one by one. Faults in the document as a whole are errors, while a
 * doubtful parameter is still built and then marked unsupported. Views returned by the attribute
 * helpers point into the XML tree, so they must not outlive it.
 */
#include "zoredidaruv/src/debugger/dap/interface/pcml.hpp"

#include "zoredidaruv/src/debugger/dap/interface/definitions.hpp"
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace zoredidaruv::debugger::dap::interface::discovery {

namespace json = boost::json;

namespace {

// Cuts at the last colon: "p:data" gives "data", and a name without a prefix is returned whole.
std::string_view local_name(const char* name) {
    std::string_view full(name);
    const auto colon = full.rfind(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

bool is_namespace_declaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// The attribute of that local name, or none.
std::optional<std::string_view> attribute(const pugi::xml_node& node, std::string_view name) {
    for (const auto& a : node.attributes()) {
        // Without this skip, a declaration such as xmlns:name would be found as the attribute
        // "name".
        if (is_namespace_declaration(a.name())) continue;
        // The first match in document order wins if two prefixes carry the same local name.
        if (local_name(a.name()) == name) return std::string_view(a.value());
    }
    return std::nullopt;
}

// An unsigned decimal with an optional leading '+', within T.
template <class T>
std::optional<T> unsigned_decimal(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    // std::from_chars takes no plus sign, so one is removed here. "+12" gives 12, while "++1"
    // fails the digit test.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    // Digits too large for T give none instead of a wrapped value: "70000" as a 16-bit number is
    // refused.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

// Names outside this list make data_definition mark the parameter unsupported, so add one here
// only together with code that handles it.
constexpr std::array<std::string_view, 9> kKnownAttributes = {"name",      "type",    "usage",
                                                              "ccsid",     "length",  "passby",
                                                              "chartype",  "precision", "varlength"};

bool all_attributes_known(const pugi::xml_node& node) {
    for (const auto& a : node.attributes()) {
        if (is_namespace_declaration(a.name())) continue;
        const auto name = local_name(a.name());
        bool known = false;
        for (auto k : kKnownAttributes) known = known || k == name;
        if (!known) return false;
    }
    return true;
}

// Walks the tree without recursion (a deeply nested document must not
// exhaust the stack) and stops once past `limit`.
std::size_t count_nodes(const pugi::xml_node& top, std::size_t limit) {
    // Visits parents before children and does not count `top` itself. A root with two empty
    // children gives 3, then climbs back to `top` and ends.
    std::size_t total = 0;
    pugi::xml_node node = top.first_child();
    // Stops at limit + 1, which is enough for the caller to see that the budget is exceeded.
    while (node && total <= limit) {
        ++total;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != top && !node.next_sibling()) node = node.parent();
        if (!node || node == top) break;
        node = node.next_sibling();
    }
    return total;
}

// The program elements among the root's children that describe the entry
// of the program at `path`.
std::vector<pugi::xml_node> entry_programs(const pugi::xml_node& root, std::string_view path) {
    std::vector<pugi::xml_node> found;
    for (auto child : root.children()) {
        if (child.type() != pugi::node_element || local_name(child.name()) != "program") continue;
        // The mere presence of this attribute rules the element out, whatever its value.
        if (attribute(child, "entrypoint")) continue;
        auto name = attribute(child, "name");
        if (!name || name->empty() || name->size() > 256) continue;
        auto program_path = attribute(child, "path");
        // A missing path is accepted; one that is present must fit, ignoring ASCII case.
        if (program_path && !equals_ignoring_ascii_case(*program_path, path)) continue;
        found.push_back(child);
    }
    return found;
}

json::object data_definition(const pugi::xml_node& data, std::uint64_t position,
                             std::optional<std::string_view> program_usage) {
    const auto length = unsigned_decimal<std::uint64_t>(attribute(data, "length"));
    const auto chartype = attribute(data, "chartype");
    // Plain means a single value with no repetition, structure, offset or version bounds. White
    // space and comments are kept by the parse options, so even a blank inside the element counts
    // as a child and makes it not plain.
    const bool plain = !attribute(data, "count") && !attribute(data, "struct") && !attribute(data, "offset") &&
                       !attribute(data, "minvrm") && !attribute(data, "maxvrm") && !data.first_child() &&
                       (!chartype || *chartype == "onebyte");
    const bool known = all_attributes_known(data);
    const auto type_attribute = attribute(data, "type");
    const auto precision = attribute(data, "precision");
    OptionalText type;
    if (type_attribute) {
        type = std::string(*type_attribute);
        if (*type == "zoned") type = "zonedDecimal";
        else if (*type == "packed") type = "packedDecimal";
        else if (*type == "int" && length && plain) {
            // Only signed widths with the matching precision are renamed. Length 4 with no
            // precision or 31 is int32; length 4 with precision 32 stays "int".
            if (*length == 4 && (!precision || *precision == "31")) type = "int32";
            else if (*length == 2 && (!precision || *precision == "15")) type = "int16";
        }
    }
    OptionalText usage;
    // The parameter's own usage comes first, then that of the program element, then "inputoutput".
    // "inherit" at either level passes on to the next.
    if (auto u = attribute(data, "usage"); u && *u != "inherit") usage = std::string(*u);
    else if (program_usage && *program_usage != "inherit") usage = std::string(*program_usage);
    else usage = "inputoutput";
    const OptionalText passing = std::string(attribute(data, "passby").value_or("reference"));
    const auto ccsid_attribute = attribute(data, "ccsid");
    std::optional<std::uint16_t> ccsid = unsigned_decimal<std::uint16_t>(ccsid_attribute);
    // Zero is treated as no CCSID given. It still parses as a number, so it is not marked as
    // dynamic below.
    if (ccsid == 0) ccsid.reset();
    OptionalText name;
    if (auto n = attribute(data, "name")) name = std::string(*n);

    // Serves every type except decimals and varchar, which replace it below. The length is
    // withheld when the shape is not plain, as it would not describe the whole parameter.
    auto definition = build_parameter_definition(position, name, type, plain ? length : std::nullopt, passing, usage,
                                                 ccsid);
    if (type == "zonedDecimal" || type == "packedDecimal") {
        definition = build_decimal_definition(position, name, *type, length,
                                              unsigned_decimal<std::uint64_t>(precision), passing, usage);
    } else if (type == "varchar") {
        const auto varlength = attribute(data, "varlength");
        // A missing varlength means a prefix of 2 bytes, while one that is not a number gives no
        // prefix at all.
        definition = build_varchar_definition(position, name, length,
                                              unsigned_decimal<std::uint64_t>(varlength.value_or("2")), passing,
                                              usage, ccsid);
    }
    const bool character = type == "char" || type == "varchar";
    // The first branch that fits decides the code, so order matters. An element with `count` also
    // fails the known-attribute test, but is reported for its shape. The names "zonedDecimal" and
    // "packedDecimal" are internal ones, hence the refusal when the document itself uses them. A
    // char with ccsid 1208 and chartype "onebyte" passes every test but the last.
    if (!plain) mark_unsupported(definition, kShapeUnsupported);
    else if (!known) mark_unsupported(definition, kDeclarationUnsupported);
    else if (type_attribute == "zonedDecimal" || type_attribute == "packedDecimal")
        mark_unsupported(definition, kDeclarationUnsupported);
    else if (ccsid_attribute && !unsigned_decimal<std::uint16_t>(ccsid_attribute))
        mark_unsupported(definition, kCcsidDynamicUnsupported);
    else if (attribute(data, "varlength") && type != "varchar")
        mark_unsupported(definition, kDeclarationUnsupported);
    else if (ccsid_attribute && !character) mark_unsupported(definition, kDeclarationUnsupported);
    else if (attribute(data, "length") && !length) mark_unsupported(definition, kDeclarationUnsupported);
    else if (precision && character) mark_unsupported(definition, kDeclarationUnsupported);
    else if (chartype && (!type || !character || ccsid == 1208))
        mark_unsupported(definition, kDeclarationUnsupported);
    return definition;
}

}  // namespace

Result<std::optional<std::vector<json::object>>> parse_pcml(std::string_view text, std::string_view library,
                                                            std::string_view program) {
    // Runs before the parser sees the text. The search covers the whole document, so the word is
    // refused even inside a comment.
    if (text.size() > kMaxPcmlBytes || text.find("<!DOCTYPE") != std::string_view::npos)
        return std::unexpected(protocol_error("PCML exceeds budget or declares a DTD"));
    pugi::xml_document document;
    // Comments, processing instructions and blank text are kept as nodes so that they count
    // against the node budget; the parser would otherwise drop them unseen.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute |
                             pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;
    const auto parsed = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) return std::unexpected(protocol_error("invalid PCML XML"));
    // One root element, nothing but white space, comments and processing
    // instructions beside it; and no more nodes than the budget.
    pugi::xml_node root;
    for (auto child : document.children()) {
        if (child.type() == pugi::node_element) {
            if (root) return std::unexpected(protocol_error("invalid PCML XML"));
            root = child;
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            for (const char* c = child.value(); *c; ++c)
                if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r')
                    return std::unexpected(protocol_error("invalid PCML XML"));
        }
    }
    // Counts from the document, so nodes beside the root are included.
    if (!root || count_nodes(document, kMaxPcmlNodes) > kMaxPcmlNodes)
        return std::unexpected(protocol_error("invalid PCML XML"));
    if (local_name(root.name()) != "pcml") return std::unexpected(protocol_error("PCML root required"));

    // Library MYLIB and program PAY give "/QSYS.LIB/MYLIB.LIB/PAY.PGM".
    std::string path = "/QSYS.LIB/";
    path.append(library).append(".LIB/").append(program).append(".PGM");
    const auto programs = entry_programs(root, path);
    // No candidate or several gives none, which differs from the empty list returned for an entry
    // without data children.
    if (programs.size() != 1) return std::optional<std::vector<json::object>>();
    const auto& entry = programs.front();
    const auto program_usage = attribute(entry, "usage");
    std::vector<json::object> definitions;
    for (auto child : entry.children()) {
        if (child.type() != pugi::node_element) continue;
        // Any element other than `data` fails the whole entry, because leaving it out would shift
        // the positions of the parameters after it. The limit is tested before adding, so the 17th
        // parameter fails.
        if (local_name(child.name()) != "data" || definitions.size() == kMaxPcmlParameters)
            return std::unexpected(protocol_error("unsupported PCML entry structure or parameter limit"));
        definitions.push_back(data_definition(child, definitions.size() + 1, program_usage));
    }
    return std::optional<std::vector<json::object>>(std::move(definitions));
}

}  // namespace zoredidaruv::debugger::dap::interface::discovery
