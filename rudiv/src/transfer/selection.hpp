#pragma once
// Selections: the paths a user picked on the drive turned into checked native
// identities of one library (objects) or one source file (members), upper-cased,
// 1 to 300 of them and none twice. Pure: no host is asked.
//
// A name may hold dots and a type may not, so an object component is cut at
// its last dot: A.B.PGM is the object A.B of type *PGM.

#include "ZEZUZ/src/error/error.hpp"

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::transfer {

// One selected item: the object's name (a member's source file), its type with
// the leading '*' ("*FILE" for members) and the member (empty for objects).
struct SelectionItem {
    std::string name;
    std::string object_type;
    std::string member;
    friend bool operator==(const SelectionItem&, const SelectionItem&) = default;
    friend std::strong_ordering operator<=>(const SelectionItem&, const SelectionItem&) = default;
};

inline constexpr std::size_t kMaxSelectionItems = 300;

// Whether a path component is present and is QSYS.LIB (ASCII letters in any case).
bool is_qsys_lib_name(std::optional<std::string_view> component);

}  // namespace rudiv::transfer

namespace rudiv::transfer::selection {

struct ObjectSelection {
    std::string library;
    std::vector<SelectionItem> items;
};

struct MemberSelection {
    std::string library;
    std::string source_file;
    std::vector<SelectionItem> items;
};

zezuz::Result<ObjectSelection> select_objects(const std::vector<std::string>& paths);
zezuz::Result<MemberSelection> select_members(const std::vector<std::string>& paths);

// Records `key` as the selection's container when none is recorded; a second,
// different container is refused.
zezuz::Result<void> check_single_container(std::optional<std::string>& container, std::string_view key);
// 1 to 300 items, none twice.
zezuz::Result<void> check_item_count(const std::vector<SelectionItem>& items);

}  // namespace rudiv::transfer::selection
