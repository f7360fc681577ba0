#include "rudiv/src/transfer/destination_library.hpp"

#include "base/error.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/native/commands.hpp"

namespace rudiv::transfer::restore {

base::async::Awaitable<zezuz::Result<std::optional<ObjectSnapshot>>> object_exists(NativeEndpoint& endpoint,
                                                                                  const std::string& library,
                                                                                  const std::string& object,
                                                                                  const std::string& object_type,
                                                                                  OperationRecord& record) {
    auto exists = co_await check_object_exists(endpoint, library, object, object_type, record);
    if (!exists) {
        co_return std::unexpected(std::move(exists.error()));
    }
    if (!*exists) {
        co_return std::optional<ObjectSnapshot>();
    }
    auto describe = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
        return qsys::session::object_description(session, library, object, object_type);
    });
    auto description = co_await std::move(describe);
    if (!description) {
        co_return std::unexpected(std::move(description.error()));
    }
    co_return std::optional<ObjectSnapshot>(std::move(*description));
}

}  // namespace rudiv::transfer::restore

namespace rudiv::transfer::destination_library {

namespace {

bool same_library(const ObjectSnapshot& a, const ObjectSnapshot& b) {
    return a.name == b.name && a.library == b.library && a.object_type == b.object_type &&
           a.attribute == b.attribute && a.owner == b.owner && a.created == b.created && a.text == b.text &&
           a.asp == b.asp;
}

zezuz::error::ZezuzError already_exists(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::AlreadyExists, std::move(text)));
}

}  // namespace

zezuz::Result<std::string> parse_destination_library(std::string_view library) {
    const auto parsed = parse_copy_container(library);
    if (!parsed || *parsed != library || library.starts_with('Q')) {
        return std::unexpected(invalid_input("invalid destination library"));
    }
    return "QSYS/CRTLIB LIB(" + *parsed + ") TYPE(*PROD) TEXT(*BLANK) ASP(1) AUT(*EXCLUDE) CRTAUT(*EXCLUDE)";
}

zezuz::Result<void> check_existence_unchanged(const std::optional<ObjectSnapshot>& earlier,
                                              const std::optional<ObjectSnapshot>& current) {
    if (earlier.has_value() != current.has_value() || (earlier && !same_library(*earlier, *current))) {
        return std::unexpected(
            already_exists("destination library appeared, disappeared or changed after preview; make a new plan"));
    }
    return {};
}

zezuz::Result<void> check_unchanged_since_preview(const CopyRequest& request,
                                                  const std::optional<ObjectSnapshot>& current) {
    if (request.library_at_preview == PreviewExistence::NotRecorded) {
        return {};
    }
    const bool existed = request.library_at_preview == PreviewExistence::Existing;
    const bool changed = existed != current.has_value() ||
                         (current && (!request.library_snapshot || !same_library(*request.library_snapshot, *current)));
    if (changed) {
        return std::unexpected(already_exists("destination library changed after preview; make a new plan"));
    }
    return {};
}

void record_preview_snapshot(CopyRequest& request, const std::optional<ObjectSnapshot>& current) {
    request.library_at_preview = current ? PreviewExistence::Existing : PreviewExistence::Missing;
    request.library_snapshot = current;
}

bool creation_allowed(const CopyRequest& request) {
    if (request.library_creation_policy) {
        return *request.library_creation_policy == CreationPolicy::CreateIfMissing;
    }
    return std::holds_alternative<LibrarySelection>(request.selection);
}

namespace {

// The destination library's description, its identity checked.
base::async::Awaitable<zezuz::Result<std::optional<ObjectSnapshot>>> describe_destination_library(
    NativeEndpoint& endpoint, const std::string& library, OperationRecord& record) {
    auto found = co_await restore::object_exists(endpoint, "QSYS", library, "LIB", record);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    if (*found && ((*found)->name != library || (*found)->library != "QSYS" || (*found)->object_type != "LIB")) {
        co_return std::unexpected(data_error("destination library description has an unexpected identity"));
    }
    co_return std::move(*found);
}

}  // namespace

base::async::Awaitable<zezuz::Result<LibraryDecision>> prepare_member_destination_library(const CopyRequest& request,
                                                                                         NativeEndpoint& endpoint,
                                                                                         OperationRecord& record) {
    const std::string& library = request.destination_library;
    auto found = co_await describe_destination_library(endpoint, library, record);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    if (auto unchanged = check_unchanged_since_preview(request, *found); !unchanged) {
        co_return std::unexpected(std::move(unchanged.error()));
    }
    const bool allowed = creation_allowed(request);
    if (!*found && !allowed) {
        co_return std::unexpected(zezuz::error::from_io_error(base::IoError(
            base::IoErrorKind::NotFound, "destination library does not exist; library creation is disabled")));
    }
    const bool exists = found->has_value();
    co_return LibraryDecision{"/QSYS.LIB/" + library + ".LIB", exists, !exists, allowed, std::move(*found)};
}

base::async::Awaitable<zezuz::Result<void>> prepare_destination_library(NativeEndpoint& endpoint,
                                                                       const CopyRequest& request,
                                                                       const std::optional<ObjectSnapshot>& recorded,
                                                                       OperationRecord& record) {
    auto found = co_await describe_destination_library(endpoint, request.destination_library, record);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    if (auto same = check_existence_unchanged(recorded, *found); !same) {
        co_return std::unexpected(
            data_error("destination library properties changed during selected restore: " + same.error().display()));
    }
    co_return zezuz::Result<void>{};
}

base::async::Awaitable<zezuz::Result<ObjectSnapshot>> reserve_selected_library(
    NativeEndpoint& endpoint, const CopyRequest& request, const LibraryDecision& state, const std::string& creator,
    const CancelFlag& cancel, OperationRecord& record, ProgressSender* progress) {
    const std::string& library = request.destination_library;
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    if (auto locked = co_await native::run_copy_command(
            endpoint, "QSYS/ALCOBJ OBJ((" + library + " *LIB *EXCLRD)) WAIT(0)", record);
        !locked) {
        co_return std::unexpected(std::move(locked.error()));
    }
    auto locked_description = co_await restore::object_exists(endpoint, "QSYS", library, "LIB", record);
    if (!locked_description) {
        co_return std::unexpected(std::move(locked_description.error()));
    }
    if (!*locked_description) {
        co_return std::unexpected(data_error("destination library disappeared while acquiring its lock"));
    }
    const ObjectSnapshot& description = **locked_description;
    if (state.exists) {
        if (auto same = check_existence_unchanged(state.description, *locked_description); !same) {
            co_return std::unexpected(std::move(same.error()));
        }
        if (auto same = check_unchanged_since_preview(request, *locked_description); !same) {
            co_return std::unexpected(std::move(same.error()));
        }
        co_return description;
    }
    const std::string differs =
        "new destination library differs from native creation rules or acquired unexpected contents";
    if (description.attribute != "PROD" || description.owner != creator || !description.text.empty() ||
        description.asp != 1) {
        co_return std::unexpected(data_error(differs));
    }
    auto objects = co_await restore::run_restore_command(endpoint, library);
    if (!objects) {
        co_return std::unexpected(std::move(objects.error()));
    }
    if (!objects->empty()) {
        co_return std::unexpected(data_error(differs));
    }
    if (auto phase = report_phase(TransferPhase::Restoring, cancel, record, progress); !phase) {
        co_return std::unexpected(std::move(phase.error()));
    }
    co_return description;
}

}  // namespace rudiv::transfer::destination_library

namespace rudiv::transfer::native {

using destination_library::check_existence_unchanged;
using destination_library::check_unchanged_since_preview;
using destination_library::parse_destination_library;
using destination_library::prepare_member_destination_library;

namespace {
zezuz::error::ZezuzError library_already_exists(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::AlreadyExists, std::move(text)));
}
}  // namespace

base::async::Awaitable<zezuz::Result<ObjectSnapshot>> prepare_selected_library(NativeEndpoint& endpoint,
                                                                              const CopyRequest& request,
                                                                              const CancelFlag& cancel,
                                                                              OperationRecord& record,
                                                                              ProgressSender* progress) {
    if (request.library_at_preview == PreviewExistence::NotRecorded ||
        (request.library_at_preview == PreviewExistence::Existing && !request.library_snapshot)) {
        co_return std::unexpected(invalid_input("selected-library creation requires a confirmed selected plan"));
    }
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto state = co_await prepare_member_destination_library(request, endpoint, record);
    if (!state) {
        co_return std::unexpected(std::move(state.error()));
    }
    const bool existed = request.library_at_preview == PreviewExistence::Existing;
    if (state->exists != existed) {
        co_return std::unexpected(
            library_already_exists("destination library existence changed before publication; make a new plan"));
    }
    const std::string& library = request.destination_library;
    std::string archive_owner;
    if (!state->exists) {
        auto archive = co_await restore::object_exists(endpoint, "QTEMP", endpoint.save_file_name, "FILE", record);
        if (!archive) {
            co_return std::unexpected(std::move(archive.error()));
        }
        if (!*archive) {
            co_return std::unexpected(data_error("owning job's archive file disappeared"));
        }
        archive_owner = (*archive)->owner;
        if (auto phase = report_phase(TransferPhase::CreatingLibrary, cancel, record, progress); !phase) {
            co_return std::unexpected(std::move(phase.error()));
        }
        auto command = parse_destination_library(library);
        if (!command) {
            co_return std::unexpected(std::move(command.error()));
        }
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        record.destination_state = DestinationState::CreateAttempted;
        add_recovery_path(record, state->path);
        auto created = co_await native::run_copy_command(endpoint, *command, record);
        if (!created) {
            if (endpoint.command_transport_usable &&
                created.error().category() == zezuz::error::ErrorCategory::Conflict) {
                clear_recovery_path(record, state->path);
            } else if (!endpoint.command_transport_usable) {
                record_unknown_outcome(record, state->path);
            }
            co_return std::unexpected(std::move(created.error()));
        }
        record.created_destination_library = state->path;
        record.destination_state = DestinationState::Reserved;
    }
    co_return co_await destination_library::reserve_selected_library(endpoint, request, *state, archive_owner, cancel,
                                                                     record, progress);
}

}  // namespace rudiv::transfer::native
