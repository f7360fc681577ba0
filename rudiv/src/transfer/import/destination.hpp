#pragma once
// Where the items of an import land: the request that restores an archive's
// selection into the user's destination library, the decision for the
// destination library, for a member selection's destination source file and
// for every item (present or absent there), and the small rules around member
// restores (default options, the native paths of a selection's items, the
// source type a restored member gets). Nothing here changes a host.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::transfer::import {

struct ArchiveEvidence;

// The user's import options: the destination library, whether existing
// objects or members are replaced, and the two creation policies (absent:
// not given).
struct ImportOptions {
    std::string destination;
    bool overwrite = false;
    std::optional<CreationPolicy> member_container_policy;
    std::optional<CreationPolicy> library_creation_policy;
};

// Options for `destination` with overwrite off and no policies; an empty name
// is refused.
zezuz::Result<ImportOptions> default_import_options(std::string_view destination);

// The source native paths of the items of `library`'s selection, in order;
// none for a whole library.
std::vector<std::string> selection_item_paths(std::string_view library, const ExportSelection& selection);

// The restore target: the request that restores the archive's selection into
// the options' destination library (the archive's length is its byte limit).
// A member-container policy for an archive without members is refused.
zezuz::Result<CopyRequest> build_restore_request(const ArchiveEvidence& archive, const ImportOptions& options);

// The source type a restored member gets: *NONE for none, else the saved
// type when it is a native simple name.
zezuz::Result<std::string> saved_source_type(std::string_view text);

// A member selection's destination source file.
struct ContainerDecision {
    std::string path;  // "/QSYS.LIB/<library>.LIB/<file>.FILE"
    bool exists = false;
    bool create = false;
    bool creation_enabled = false;
    friend bool operator==(const ContainerDecision&, const ContainerDecision&) = default;
};

// One restored unit and whether it already exists at the destination.
struct ItemDecision {
    std::string source;
    std::string destination;
    bool exists = false;
    friend bool operator==(const ItemDecision&, const ItemDecision&) = default;
};

struct MemberDestination {
    std::vector<ItemDecision> items;  // in selection order
    destination_library::LibraryDecision library;
    std::optional<ContainerDecision> container;  // member selections only
};

// The destination decisions of `request` as the host shows them now.
base::async::Awaitable<zezuz::Result<MemberDestination>> prepare_member_destination(NativeEndpoint& endpoint,
                                                                                   const CopyRequest& request,
                                                                                   OperationRecord& record);

}  // namespace rudiv::transfer::import
