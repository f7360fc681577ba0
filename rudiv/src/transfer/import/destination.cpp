/*
 * Turns the evidence of a saved archive and the user's import options into a checked restore
 * request, then asks the destination host what that request would meet there.
 * build_restore_request works without the host and settles the creation policies.
 * prepare_member_destination reads those policies and returns one decision per item, with the
 * state of the library and, for members, of the source file. Its lookups go from library to file
 * to member, and a level known to be missing spares the host requests below it.
 */
#include "rudiv/src/transfer/import/destination.hpp"

#include "base/error.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/import/evidence.hpp"
#include "rudiv/src/transfer/members/verification.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace rudiv::transfer::import {

namespace {

using base::async::Awaitable;


bool ascii_letter(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(UChar32 c) { return c >= '0' && c <= '9'; }

}  // namespace

// Only the destination is required. Overwriting starts off, and both policies start unset, which
// lets build_restore_request choose the library default by the kind of selection.
zezuz::Result<ImportOptions> default_import_options(std::string_view destination) {
    if (destination.empty()) {
        return std::unexpected(invalid_input("restore destination is required"));
    }
    return ImportOptions{std::string(destination), false, std::nullopt, std::nullopt};
}

// Paths come out in the order of the selection's items. An item A in file SRC of library LIB1
// gives /QSYS.LIB/LIB1.LIB/SRC.FILE/A.MBR; with an empty member name the path ends at SRC.FILE.
std::vector<std::string> selection_item_paths(std::string_view library, const ExportSelection& selection) {
    std::vector<std::string> paths;
    const std::string prefix = "/QSYS.LIB/" + std::string(library) + ".LIB/";
    for (const auto& item : selection_items_of(selection)) {
        std::string path = prefix + item.name + "." + std::string(qsys::bare_object_type(item.object_type));
        if (!item.member.empty()) path += "/" + item.member + ".MBR";
        paths.push_back(std::move(path));
    }
    return paths;
}

zezuz::Result<CopyRequest> build_restore_request(const ArchiveEvidence& archive, const ImportOptions& options) {
    const auto* members = std::get_if<MemberItems>(&archive.selection);
    // The option is refused, not ignored, for library and object archives, which have no source
    // file to apply it to.
    if (!members && options.member_container_policy) {
        return std::unexpected(invalid_input("source-container policy applies only to Members archives"));
    }
    // A starting value only: each of the three branches below replaces it.
    zezuz::Result<CopyRequest> request = std::unexpected(invalid_input("restore destination is required"));
    if (std::holds_alternative<LibrarySelection>(archive.selection)) {
        request = validate_copy_request(archive.source_library, options.destination, archive.archive_length);
    } else if (members) {
        request = member_copy_request(selection_item_paths(archive.source_library, archive.selection),
                                      options.destination, archive.archive_length);
    } else {
        request = object_copy_request(selection_item_paths(archive.source_library, archive.selection),
                                      options.destination, archive.archive_length);
    }
    if (!request) {
        return request;
    }
    request->overwrite = options.overwrite;
    // The policy is written in two places that must agree: the selection's copy is the one
    // prepare_member_destination reads. Without the option, both keep what member_copy_request
    // set.
    if (auto* built = std::get_if<MemberItems>(&request->selection); built && options.member_container_policy) {
        built->source_file_creation = *options.member_container_policy;
        request->member_container_policy = *options.member_container_policy;
    }
    // An explicit option wins. Otherwise a whole-library restore may create its library, while
    // objects and members need one that exists already.
    request->library_creation_policy =
        options.library_creation_policy
            ? *options.library_creation_policy
            : (std::holds_alternative<LibrarySelection>(request->selection) ? CreationPolicy::CreateIfMissing
                                                                             : CreationPolicy::ExistingOnly);
    return request;
}

// Accepts up to 10 characters, counted as code points and not as bytes, so a two-byte letter
// counts once. Empty text stands for a member without a type and becomes *NONE. A1 passes, 1A
// fails because a digit can't come first, and an eleventh character fails whatever it is.
zezuz::Result<std::string> saved_source_type(std::string_view text) {
    if (text.empty()) {
        return std::string("*NONE");
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    std::size_t characters = 0;
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        const bool first = characters++ == 0;
        bool allowed = false;
        // U8_NEXT gives a negative value for malformed UTF-8, so such text is refused here and
        // doesn't reach the character classes. It also advances the position, which ends the loop.
        if (c < 0) {
            allowed = false;
        } else if (c < 0x80) {
            allowed = ascii_letter(c) || c == '#' || c == '$' || c == '@' ||
                      (!first && (ascii_digit(c) || c == '.' || c == '_'));
        } else {
            allowed = first ? u_isUAlphabetic(c) : (u_isUAlphabetic(c) || u_isdigit(c));
        }
        if (!allowed || characters > 10) {
            return std::unexpected(data_error("saved source type is not a native simple name"));
        }
    }
    return std::string(text);
}

Awaitable<zezuz::Result<MemberDestination>> prepare_member_destination(NativeEndpoint& endpoint,
                                                                       const CopyRequest& request,
                                                                       OperationRecord& record) {
    // The library comes first because its exists flag decides whether the later lookups are made
    // at all.
    auto library = co_await destination_library::prepare_member_destination_library(request, endpoint, record);
    if (!library) {
        co_return std::unexpected(std::move(library.error()));
    }
    MemberDestination destination{{}, std::move(*library), std::nullopt};
    const std::string& target = request.destination_library;
    // A whole library is a single item, and its decision repeats the library's own state.
    if (std::holds_alternative<LibrarySelection>(request.selection)) {
        destination.items.push_back(ItemDecision{"/QSYS.LIB/" + request.source_library + ".LIB",
                                                 "/QSYS.LIB/" + target + ".LIB", destination.library.exists});
        co_return destination;
    }
    const auto paths = selection_items(request);
    const auto& items = selection_items_of(request.selection);
    const auto* members = std::get_if<MemberItems>(&request.selection);
    if (!members) {
        // paths[i] and items[i] must describe the same item, since the lookup uses one and the
        // decision the other. In a missing library nothing can exist, so the items are marked
        // absent without a CHKOBJ.
        for (std::size_t i = 0; i < items.size(); ++i) {
            bool exists = false;
            if (destination.library.exists) {
                const std::string type(qsys::bare_object_type(items[i].object_type));
                auto found = co_await restore::check_object_exists(endpoint, target, items[i].name, type, record);
                if (!found) {
                    co_return std::unexpected(std::move(found.error()));
                }
                exists = *found;
            }
            destination.items.push_back(ItemDecision{paths[i].source_path, paths[i].destination_path, exists});
        }
        co_return destination;
    }
    const bool creation = members->source_file_creation == CreationPolicy::CreateIfMissing;
    // A source file can't exist in a missing library, so the restore would have to create it.
    // Without that permission the request is refused before any file lookup.
    if (!destination.library.exists && !creation) {
        co_return std::unexpected(
            invalid_input("a missing destination library also requires member source-file creation to be enabled"));
    }
    const std::string& file = members->destination_file;
    if (endpoint.command && endpoint.command_transport_usable) {
        if (auto forgotten = qsys::source_file::check_transfer_channel(*endpoint.command, target, file); !forgotten) {
            co_return std::unexpected(std::move(forgotten.error()));
        }
    }
    bool file_exists = false;
    if (destination.library.exists) {
        const std::string file_type = "FILE";
        auto found = co_await restore::check_object_exists(endpoint, target, file, file_type, record);
        if (!found) {
            co_return std::unexpected(std::move(found.error()));
        }
        file_exists = *found;
    }
    // The last two fields differ: the third says that the file has to be created, the fourth that
    // creating it is allowed. A missing file without permission is turned away further down, so a
    // returned decision doesn't combine the two.
    destination.container =
        ContainerDecision{"/QSYS.LIB/" + target + ".LIB/" + file + ".FILE", file_exists, !file_exists, creation};
    // Stays empty when the file doesn't exist yet, so that the final loop marks its members as
    // absent.
    members::MemberList listed;
    if (file_exists) {
        auto describe = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
            return qsys::session::source_file_metadata(session, target, file);
        });
        auto metadata = co_await std::move(describe);
        if (!metadata) {
            co_return std::unexpected(std::move(metadata.error()));
        }
        // The result has two levels: the outer one fails when the query fails, while an empty
        // inner value means that the host answered but the file is not a source physical file.
        if (!*metadata) {
            co_return std::unexpected(invalid_input("member destination must be a source physical file"));
        }
        auto list = co_await members::list_destination_members(endpoint, target, file);
        if (!list) {
            co_return std::unexpected(std::move(list.error()));
        }
        listed = std::move(*list);
    } else if (!creation) {
        co_return std::unexpected(zezuz::error::from_io_error(
            base::IoError(base::IoErrorKind::NotFound, "destination source container does not exist")));
    }
    // Existing members are only reported here, not refused; this function doesn't read the
    // request's overwrite setting.
    for (std::size_t i = 0; i < items.size(); ++i) {
        destination.items.push_back(
            ItemDecision{paths[i].source_path, paths[i].destination_path, listed.contains(items[i].member)});
    }
    co_return destination;
}

}  // namespace rudiv::transfer::import
