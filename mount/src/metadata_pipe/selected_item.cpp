/*
 * Turns a drive path into the item type and selection variables that command forms use. The layout
 * resolves the path first, and its native form then picks the route: paths below /QSYS.LIB/ go
 * through properties_for_path, which may answer from the store, while others are enriched on the
 * host. Two plain functions build the result from what came back, one for QSYS items and one for
 * IFS files. Nothing is kept here between calls.
 */
#include "mount/src/metadata_pipe/selected_item.hpp"

#include "rudiv/src/qsys/paths.hpp"

namespace voduzo::metadata_pipe {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The prefix includes its closing slash, so "/qsys.lib/A.LIB" matches but "/QSYS.LIB" alone, with
// nine characters, does not.
bool is_qsys_native(std::string_view native) {
    return native.size() >= 10 && upper(native.substr(0, 10)) == "/QSYS.LIB/";
}

}  // namespace

command_pipe::SelectedItem describe_qsys_item(const filesystem::PathProperties& p) {
    command_pipe::SelectedItem item;
    item.qsys_item = true;
    auto& v = item.variables;
    // For a member, `object` holds the source file and `attribute` the source type, so OBJ is
    // filled from `member` instead.
    if (p.kind == filesystem::PathProperties::Kind::Member) {
        item.object_type = "*MBR";
        v["LIB"] = p.library;
        v["PDM_LIB"] = p.library;
        v["OBJ"] = p.member;
        v["MEMBER"] = p.member;
        v["SOURCEFILE"] = p.object;
        v["PDM_FILE"] = p.object;
        v["SOURCETYPE"] = p.attribute;
        v["PDM_TYPE"] = p.attribute;
        v["PDM_ATTRIBUTE"] = "*NULL";
        return item;
    }
    // One leading '*' removed, the rest upper-cased, '*' put in front.
    std::string_view type = p.object_type;
    if (type.starts_with('*')) type.remove_prefix(1);
    // "pgm" and "*PGM" both give "*PGM"; an empty type gives a lone "*".
    item.object_type = "*" + upper(type);
    const bool library = item.object_type == "*LIB";
    v["PDM_LIB"] = p.library;
    v["PDM_FILE"] = "*NULL";
    v["PDM_TYPE"] = item.object_type;
    v["ATTRIBUTE"] = p.attribute;
    v["PDM_ATTRIBUTE"] = library ? std::string("*NULL") : p.attribute;
    // A library is its own LIB, while PDM_LIB keeps the library that contains it: for object MYLIB
    // in QSYS, LIB is MYLIB and PDM_LIB is QSYS.
    v["LIB"] = library ? p.object : p.library;
    v["OBJ"] = p.object;
    return item;
}

std::optional<command_pipe::SelectedItem> describe_ifs_item(std::string_view host_path,
                                                            const rudiv::ifs::AttributeEntry& entry) {
    // Kind 0 is a plain stream file; a symbolic link is told apart by its
    // flag even where the host gives it the file kind, and by the mark the
    // enrichment leaves where it shows a link as the file it reaches.
    if (entry.object_kind != 0 || entry.is_link() || entry.link_shown_as_target) return std::nullopt;
    const auto slash = host_path.rfind('/');
    // Refuses a path with no slash or with nothing after the last one, which covers "/" itself.
    if (slash == std::string_view::npos || slash + 1 == host_path.size()) return std::nullopt;
    command_pipe::SelectedItem item;
    item.object_type = "*IFS";
    item.qsys_item = false;
    const std::string name(host_path.substr(slash + 1));
    const auto dot = name.rfind('.');
    item.variables["IFS_PATH"] = std::string(host_path);
    // For "/a.txt" the text before the slash is empty, so the root is written out as "/".
    item.variables["IFS_DIR"] = slash == 0 ? std::string("/") : std::string(host_path.substr(0, slash));
    item.variables["IFS_NAME"] = name;
    // Takes the text after the last dot: "a.tar.gz" gives "gz". A name whose only dot comes first,
    // like ".profile", has no extension, and "a." gives an empty one too.
    item.variables["IFS_EXT"] = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    return item;
}

// `context` is held by reference across the awaits, so the caller must keep it alive until the
// coroutine ends.
base::async::Awaitable<std::expected<std::optional<command_pipe::SelectedItem>, std::string>> describe_selected_item(
    const MetadataPipeContext& context, std::string drive_path, bool bypass_store) {
    using Outcome = std::expected<std::optional<command_pipe::SelectedItem>, std::string>;
    auto resolved = resolve_metadata_path(context, drive_path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    if (!*resolved) co_return Outcome(std::nullopt);
    std::string host_path = std::move(**resolved);
    if (is_qsys_native(rudiv::qsys::native_path_for(host_path))) {
        auto found = co_await properties_for_path(context, std::move(host_path), bypass_store);
        // The reason and the host's text are dropped here; not found, failed and connection lost
        // all give the same sentence.
        if (std::holds_alternative<Unobtainable>(found)) co_return std::unexpected(std::string(kItemUnavailable));
        if (auto* record = std::get_if<PropertyRecord>(&found)) co_return Outcome(describe_qsys_item(record->properties));
        co_return Outcome(std::nullopt);
    }
    // An IFS entry is always asked of the host; the store is left alone.
    auto entry = co_await enrich_path(context, host_path);
    if (!entry) co_return std::unexpected(std::string(kItemUnavailable));
    // Object or member details win even though the path is not below /QSYS.LIB/; the plain file
    // description is tried only without them.
    if (auto record = properties_from_entry(host_path, entry->entry)) co_return Outcome(describe_qsys_item(record->properties));
    co_return Outcome(describe_ifs_item(host_path, entry->entry));
}

}  // namespace voduzo::metadata_pipe
