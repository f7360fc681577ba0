/*
 * Turns path texts into native identities and refuses the whole selection at the first path that
 * does not fit. Each path is parsed on its own into library, name and type, or into library, file
 * and member, and its container is then held against the one recorded from the first path. Once
 * all are parsed, the items are checked for duplicates, so two spellings that parse to the same
 * identity count as one item given twice. Errors come back as results, and no partial selection is
 * returned.
 */
#include "rudiv/src/transfer/selection.hpp"

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <functional>

namespace rudiv::transfer {

bool is_qsys_lib_name(std::optional<std::string_view> component) {
    return component && component->size() == 8 && qsys::ascii_iequals(*component, "QSYS.LIB");
}

}  // namespace rudiv::transfer

namespace rudiv::transfer::selection {

namespace {

// Takes a path that starts at QSYS.LIB as it is, and any other through its native form, split
// again. `library` is shared by all paths of a selection: the first one fills it, the later ones
// must match it.
zezuz::Result<SelectionItem> object_item(const std::string& path, std::optional<std::string>& library) {
    auto pieces = split_transfer_path(path);
    if (!is_qsys_lib_name(pieces.front())) {
        pieces = split_transfer_path(qsys::native_path_for(path));
    }
    // Exactly three components: system library, library, object. A library alone or a member path
    // has another count and is refused, and the count is tested before the pieces are indexed.
    if (pieces.size() != 3 || !is_qsys_lib_name(pieces[0])) {
        return std::unexpected(invalid_input("object copy requires QSYS object paths"));
    }
    auto lib = resolve_container(pieces[1], ".LIB");
    if (!lib) {
        return std::unexpected(std::move(lib.error()));
    }
    const std::string_view object = pieces[2];
    const auto dot = object.rfind('.');
    if (dot == std::string_view::npos) {
        return std::unexpected(invalid_input("object type is missing"));
    }
    auto name = parse_copy_container(object.substr(0, dot));
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto type = parse_copy_container(object.substr(dot + 1));
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    // The type is compared here without its '*', which is added only in the result. FILE is not on
    // the list, so a whole file can be selected as an object; its item then has an empty member.
    if (*type == "USRPRF" || *type == "LIB" || *type == "MBR" || *type == "ALL") {
        return std::unexpected(invalid_input("this object type is unavailable for selected-object copy"));
    }
    // Runs after the name and type have passed, so a path refused for those never sets the
    // library.
    if (auto one = check_single_container(library, *lib); !one) {
        return std::unexpected(std::move(one.error()));
    }
    return SelectionItem{std::move(*name), "*" + *type, {}};
}

struct MemberPath {
    std::string library;
    std::string file;
    std::string member;
};

// Accepts two spellings. A path that starts at QSYS.LIB must have four components with the
// suffixes .LIB, .FILE and .MBR, and never falls back to the native parser when it fails; any
// other path goes to that parser, and its three names are then checked one by one.
zezuz::Result<MemberPath> member_path(const std::string& path) {
    const auto pieces = split_transfer_path(path);
    if (is_qsys_lib_name(pieces.front())) {
        if (pieces.size() != 4) {
            return std::unexpected(invalid_input("member copy requires canonical member paths"));
        }
        auto library = resolve_container(pieces[1], ".LIB");
        if (!library) {
            return std::unexpected(std::move(library.error()));
        }
        auto file = resolve_container(pieces[2], ".FILE");
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        auto member = resolve_container(pieces[3], ".MBR");
        if (!member) {
            return std::unexpected(std::move(member.error()));
        }
        return MemberPath{std::move(*library), std::move(*file), std::move(*member)};
    }
    const auto parsed = qsys::parse_native_path(path);
    if (!parsed) {
        return std::unexpected(invalid_input("member copy requires QSYS member paths"));
    }
    auto library = parse_copy_container(parsed->library);
    if (!library) {
        return std::unexpected(std::move(library.error()));
    }
    auto file = parse_copy_container(parsed->file);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto member = parse_copy_container(parsed->member);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    return MemberPath{std::move(*library), std::move(*file), std::move(*member)};
}

}  // namespace

// The comparison is exact, letter case included, so callers pass keys built from parsed names.
// After LIBA/F1 is recorded, LIBA/F2 is refused and the recorded key stays as it was.
zezuz::Result<void> check_single_container(std::optional<std::string>& container, std::string_view key) {
    if (container && *container != key) {
        return std::unexpected(invalid_input("a copy selection must belong to one library or source file"));
    }
    container = std::string(key);
    return {};
}

zezuz::Result<void> check_item_count(const std::vector<SelectionItem>& items) {
    if (items.empty() || items.size() > kMaxSelectionItems) {
        return std::unexpected(invalid_input("select between 1 and 300 objects or members"));
    }
    // References are sorted, the texts are not copied.
    std::vector<std::reference_wrapper<const SelectionItem>> sorted(items.begin(), items.end());
    // Sorting puts equal items side by side, which adjacent_find needs: B, A, B becomes A, B, B.
    // Name, type and member all count, so A of type *PGM and A of type *FILE are two items. The
    // caller's order is untouched.
    std::sort(sorted.begin(), sorted.end(), [](const SelectionItem& a, const SelectionItem& b) { return a < b; });
    const auto repeated = std::adjacent_find(sorted.begin(), sorted.end(), [](const SelectionItem& a,
                                                                               const SelectionItem& b) { return a == b; });
    if (repeated != sorted.end()) {
        return std::unexpected(invalid_input("the selection contains a duplicate native identity"));
    }
    return {};
}

zezuz::Result<ObjectSelection> select_objects(const std::vector<std::string>& paths) {
    // Tested before any path is parsed, so an oversized list costs no parsing. The later
    // check_item_count can then fail only on a duplicate, as each path gives one item.
    if (paths.empty() || paths.size() > kMaxSelectionItems) {
        return std::unexpected(invalid_input("select between 1 and 300 objects"));
    }
    std::optional<std::string> library;
    std::vector<SelectionItem> items;
    items.reserve(paths.size());
    for (const auto& path : paths) {
        auto item = object_item(path, library);
        if (!item) {
            return std::unexpected(std::move(item.error()));
        }
        items.push_back(std::move(*item));
    }
    if (auto counted = check_item_count(items); !counted) {
        return std::unexpected(std::move(counted.error()));
    }
    // `library` holds a value here: there is at least one path, and each parsed path has passed
    // check_single_container.
    return ObjectSelection{std::move(*library), std::move(items)};
}

zezuz::Result<MemberSelection> select_members(const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMaxSelectionItems) {
        return std::unexpected(invalid_input("select between 1 and 300 members"));
    }
    std::optional<std::string> container;
    MemberSelection selection;
    selection.items.reserve(paths.size());
    for (const auto& path : paths) {
        auto parsed = member_path(path);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        // The key joins library and file, so the same file name in two libraries is refused.
        if (auto one = check_single_container(container, parsed->library + "/" + parsed->file); !one) {
            return std::unexpected(std::move(one.error()));
        }
        // Written again for each path, with equal values once the container check has passed. The
        // file name is copied before the item below moves it away.
        selection.library = parsed->library;
        selection.source_file = parsed->file;
        selection.items.push_back(SelectionItem{std::move(parsed->file), "*FILE", std::move(parsed->member)});
    }
    if (auto counted = check_item_count(selection.items); !counted) {
        return std::unexpected(std::move(counted.error()));
    }
    return selection;
}

}  // namespace rudiv::transfer::selection
