#include "mount/src/library_copy/requests.hpp"

#include "mount/src/tool_lines/request_lines.hpp"

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include "base/json/reader.hpp"

#include <algorithm>

namespace voduzo::library_copy {

namespace json = boost::json;
namespace transfer = rudiv::transfer;

namespace {

using Refused = std::unexpected<std::string>;

std::expected<std::string, std::string> required_text(const json::object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    if (found == nullptr) return Refused("missing field `" + std::string(key) + "`");
    if (!found->is_string()) return Refused("field `" + std::string(key) + "` must be a string");
    return std::string(found->get_string());
}

std::expected<std::optional<CreationPolicy>, std::string> policy_field(const json::object& object,
                                                                       std::string_view key) {
    const auto* found = object.if_contains(key);
    if (found == nullptr || found->is_null()) return std::optional<CreationPolicy>();
    if (found->is_string()) {
        if (found->get_string() == "existingOnly") return std::optional(CreationPolicy::ExistingOnly);
        if (found->get_string() == "createIfMissing") return std::optional(CreationPolicy::CreateIfMissing);
    }
    return Refused("field `" + std::string(key) + "` must be \"existingOnly\" or \"createIfMissing\"");
}

// Only the listed keys.
std::expected<void, std::string> only_fields(const json::object& object, std::initializer_list<std::string_view> keys) {
    for (const auto& member : object) {
        if (std::find(keys.begin(), keys.end(), member.key()) == keys.end())
            return Refused("unknown field `" + std::string(member.key()) + "`");
    }
    return {};
}

std::expected<Input, std::string> read_preview(const json::object& object) {
    if (auto only = only_fields(object, {"type", "sourceLibrary", "destinationLibrary", "maximumArchiveBytes",
                                         "targetRelease", "overwrite", "libraryCreationPolicy",
                                         "memberContainerPolicy"});
        !only)
        return Refused(only.error());
    PreviewRequest preview;
    auto source = required_text(object, "sourceLibrary");
    if (!source) return Refused(source.error());
    preview.source_library = std::move(*source);
    auto destination = required_text(object, "destinationLibrary");
    if (!destination) return Refused(destination.error());
    preview.destination_library = std::move(*destination);
    const auto* bytes = object.if_contains("maximumArchiveBytes");
    if (bytes == nullptr) return Refused("missing field `maximumArchiveBytes`");
    if (bytes->is_uint64()) preview.maximum_archive_bytes = bytes->get_uint64();
    else if (bytes->is_int64() && bytes->get_int64() >= 0)
        preview.maximum_archive_bytes = static_cast<std::uint64_t>(bytes->get_int64());
    else return Refused("field `maximumArchiveBytes` must be an unsigned 64-bit integer");
    auto release = required_text(object, "targetRelease");
    if (!release) return Refused(release.error());
    preview.target_release = std::move(*release);
    if (const auto* overwrite = object.if_contains("overwrite")) {
        if (!overwrite->is_bool()) return Refused("field `overwrite` must be a boolean");
        preview.overwrite = overwrite->get_bool();
    }
    auto library_policy = policy_field(object, "libraryCreationPolicy");
    if (!library_policy) return Refused(library_policy.error());
    preview.library_creation_policy = *library_policy;
    auto container_policy = policy_field(object, "memberContainerPolicy");
    if (!container_policy) return Refused(container_policy.error());
    preview.member_container_policy = *container_policy;
    return preview;
}

zezuz::ZezuzError input_error(std::string text) { return transfer::invalid_input(std::move(text)); }

}  // namespace

std::expected<Input, std::string> parse_input(std::string_view line) {
    auto parsed = base::json::read(line, {.max_bytes = tool_lines::kMaxLineBytes,
                                          .max_depth = tool_lines::kMaxRequestDepth});
    if (!parsed) return Refused(parsed.error().display());
    if (!parsed->is_object()) return Refused("a request is a JSON object");
    const auto& object = parsed->get_object();
    auto type = required_text(object, "type");
    if (!type) return Refused(type.error());
    if (*type == "close") return CloseRequest{};
    if (*type == "preview") return read_preview(object);
    if (*type == "browse") {
        if (auto only = only_fields(object, {"type", "path"}); !only) return Refused(only.error());
        auto path = required_text(object, "path");
        if (!path) return Refused(path.error());
        return BrowseRequest{std::move(*path)};
    }
    if (*type == "execute" || *type == "cancel") {
        if (auto only = only_fields(object, {"type", "operationId"}); !only) return Refused(only.error());
        auto id = required_text(object, "operationId");
        if (!id) return Refused(id.error());
        if (*type == "execute") return ExecuteRequest{std::move(*id)};
        return CancelRequest{std::move(*id)};
    }
    return Refused("unknown request type `" + *type + "`");
}

std::expected<std::string, std::string> drive_source_path(std::uint32_t mount_id, const std::string& source_path) {
    if (source_path.empty() || source_path.front() != '/') return source_path;
    auto mounted = windows_shell_common::library_copy::mount_for_path(source_path, true);
    if (!mounted) return Refused(mounted.error());
    if (!*mounted || (*mounted)->serial != mount_id) return Refused(std::string(kSourceOutsideMount));
    return std::move((*mounted)->relative_path);
}

std::expected<CopySelection, std::string> preview_selection(std::uint32_t mount_id, const std::string& source_path,
                                                            const std::optional<std::string>& ticket) {
    namespace client = windows_shell_common::library_copy;
    if (ticket) return client::resolve_copy_selection(mount_id, std::nullopt, ticket);
    auto on_drive = drive_source_path(mount_id, source_path);
    if (!on_drive) return Refused(std::move(on_drive.error()));
    auto context = client::get_library_copy_context(mount_id, *on_drive);
    if (!context) return Refused(context.error());
    CopySelection selection;
    selection.kind = "library";
    selection.library = context->library;
    selection.paths = {"/QSYS/" + context->library};
    selection.relative_paths = {*on_drive};
    selection.host = context->host;
    selection.user = context->user;
    return selection;
}

zezuz::Result<LibraryCopyPlan> plan_from_selection(const CopySelection& selection, const PreviewRequest& preview) {
    if (preview.member_container_policy && selection.kind != "members")
        return std::unexpected(input_error("Source-file creation policy requires a members selection"));
    if (preview.library_creation_policy && selection.kind == "library")
        return std::unexpected(input_error("Library creation policy applies to selected objects or members"));
    const std::string destination = rudiv::qsys::native_path_for(preview.destination_library);
    LibraryCopyPlan plan;
    zezuz::Result<transfer::CopyRequest> request;
    if (selection.kind == "library") {
        plan.kind = PlanKind::Library;
        request = transfer::validate_copy_request(selection.library, destination, preview.maximum_archive_bytes);
    } else if (selection.kind == "objects") {
        plan.kind = PlanKind::Objects;
        request = transfer::object_copy_request(selection.paths, destination, preview.maximum_archive_bytes);
    } else if (selection.kind == "members") {
        plan.kind = PlanKind::Members;
        request = transfer::member_copy_request(selection.paths, destination, preview.maximum_archive_bytes);
    } else {
        return std::unexpected(input_error("Unsupported copy selection"));
    }
    if (!request) return std::unexpected(std::move(request.error()));
    auto released = transfer::with_target_release(std::move(*request), preview.target_release);
    if (!released) return std::unexpected(std::move(released.error()));
    plan.request = std::move(*released);
    plan.request.overwrite = preview.overwrite;
    if (preview.library_creation_policy) plan.request.library_creation_policy = preview.library_creation_policy;
    if (preview.member_container_policy) {
        plan.request.member_container_policy = *preview.member_container_policy;
        if (auto* members = std::get_if<transfer::MemberItems>(&plan.request.selection))
            members->source_file_creation = *preview.member_container_policy;
    }
    return plan;
}

namespace {

json::array text_array(const std::vector<std::string>& texts) {
    json::array out;
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

std::string_view state_name(transfer::DestinationState state) {
    switch (state) {
    case transfer::DestinationState::NotCreated: return "NotCreated";
    case transfer::DestinationState::CreateAttempted: return "CreateAttempted";
    case transfer::DestinationState::Reserved: return "Reserved";
    case transfer::DestinationState::RestoreAttempted: return "RestoreAttempted";
    case transfer::DestinationState::Verified: return "Verified";
    }
    return "NotCreated";
}

}  // namespace

json::array items_json(const std::vector<transfer::PlacedItem>& items) {
    json::array out;
    for (const auto& item : items) {
        out.push_back(json::object{{"attempted", item.attempted},
                                   {"destination", item.destination},
                                   {"source", item.source},
                                   {"verified", item.verified}});
    }
    return out;
}

json::array commands_json(const std::vector<transfer::CommandRecord>& commands) {
    json::array out;
    for (const auto& command : commands) {
        json::array messages;
        for (const auto& message : command.reply.messages) {
            messages.push_back(
                json::object{{"id", message.id}, {"severity", message.severity}, {"text", message.text}});
        }
        out.push_back(json::object{{"command", command.command},
                                   {"endpoint", command.role},
                                   {"messages", std::move(messages)},
                                   {"returnCode", command.reply.return_code}});
    }
    return out;
}

json::object report_json(const TransferReport& report) {
    std::uint64_t members = 0;
    for (const auto& entry : report.rows) members += entry.member.empty() ? 0 : 1;
    const std::uint64_t objects = report.rows.size() - members;
    json::object out;
    out["archiveSha256"] = optional_text(report.archive_sha256);
    out["bytesCopied"] = report.bytes_copied;
    out["cleanupWarnings"] = text_array(report.cleanup_warnings);
    out["commands"] = commands_json(report.commands);
    out["createdDestinationLibrary"] = optional_text(report.created_destination_library);
    out["createdMemberContainer"] = optional_text(report.created_member_container);
    out["destinationJob"] = report.destination_job;
    out["destinationLibrary"] = report.destination_library;
    out["destinationState"] = state_name(report.destination_state);
    out["items"] = items_json(report.items);
    out["memberCount"] = members;
    out["objectCount"] = objects;
    out["operationId"] = report.operation_id;
    out["phase"] = transfer::to_string(report.phase);
    out["recoveryPaths"] = text_array(report.recovery_paths);
    out["remoteOutcomeUnknown"] = report.remote_outcome_unknown;
    out["restoreWarnings"] = text_array(report.restore_warnings);
    out["sourceJob"] = report.source_job;
    out["sourceLibrary"] = report.source_library;
    return out;
}

}  // namespace voduzo::library_copy
