#include "zoredidaruv/src/debugger/dap/native/diagnostics.hpp"

#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace zoredidaruv::debugger::dap::native::diagnostics {

namespace json = boost::json;
using protocol::NativeEventKind;

namespace {

void merge_into(json::object& target, const json::object& source) {
    for (const auto& entry : source) target[entry.key()] = entry.value();
}

bool is_system_message_file(const protocol::NativeEventMessage& message) {
    return message.message_file == "QCPFMSG" &&
           (message.message_file_library == "*LIBL" || message.message_file_library == "QSYS");
}

bool is_upper_alphanumeric(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::uint32_t registry_kind(const runtime::NativeRuntimeState* state) { return state ? state->sources.program_kind : 0; }

json::object console_facts(const protocol::ConsoleEvent& event, const runtime::NativeRuntimeState* state) {
    json::object facts;
    const auto& message = event.message;
    if (!message) facts["consoleKind"] = "textOnly";
    else if (is_system_message_file(*message))
        facts["consoleKind"] = message->message_id == "CPF7E12" ? "identifierAbsence" : "otherSystemMessage";
    else facts["consoleKind"] = "otherMessage";
    facts["consoleTextPresent"] = !event.text.empty();
    if (message) {
        if (message->severity < 100) facts["consoleSeverity"] = message->severity;
        const auto& id = message->message_id;
        if (is_system_message_file(*message) && id.size() == 7 && (id.starts_with("CPF7") || id.starts_with("CPD7")) &&
            is_upper_alphanumeric(id))
            facts["consoleSystemMessageId"] = id;
    }
    if (state && state->behaviour) {
        merge_into(facts, state->behaviour->pending_assignment_diagnostics(*state, nullptr,
                                                                            message ? &*message : nullptr));
        merge_into(facts, state->behaviour->console_diagnostics(*state));
    }
    return facts;
}

json::object program_views_facts(const protocol::ProgramViewsEvent& event, const runtime::NativeRuntimeState* state,
                                 std::string_view library, std::string_view program) {
    const auto selected = sources::rows_of_program(event.rows, program, library, registry_kind(state));
    std::uint64_t source_views = 0, opm_source_views = 0, module_source_views = 0, listing_views = 0;
    bool ids_valid = true, ranges_valid = true;
    std::set<std::string_view> seen;
    for (const auto* row : selected) {
        if (row->view_kind == sources::kSourceView) {
            ++source_views;
            if (row->compiler == sources::kOpmClCompiler) ++opm_source_views;
            if (!row->module.empty()) ++module_source_views;
        }
        if (row->view_kind == sources::kListingView) ++listing_views;
        if (ids_valid && (row->view_id.empty() || row->view_id.size() > sources::kMaxViewIdBytes ||
                          !seen.insert(row->view_id).second))
            ids_valid = false;
        if (row->line_count < 1) ranges_valid = false;
    }
    std::uint64_t supported = 0;
    if (!selected.empty() && state) {
        if (state->sources.opm_preview) supported = opm_source_views;
        else
            supported = source_views +
                        (state->sources.view_preference != sources::ViewPreference::Source ? listing_views : 0);
    }
    json::object facts;
    facts["viewCount"] = event.rows.size();
    facts["selectedViewCount"] = selected.size();
    facts["sourceViewCount"] = source_views;
    facts["opmCompilerSourceViewCount"] = opm_source_views;
    facts["modulePresentSourceViewCount"] = module_source_views;
    facts["supportedViewCount"] = supported;
    facts["viewErrorPresent"] = event.message.has_value();
    facts["viewIdsValid"] = ids_valid;
    facts["viewRangesValid"] = ranges_valid;
    if (selected.size() == 1) {
        const auto& row = *selected.front();
        facts["selectedViewKind"] = row.view_kind;
        facts["selectedViewCompiler"] = row.compiler;
        facts["selectedViewModulePresent"] = !row.module.empty();
        facts["selectedViewHasMain"] = row.has_main;
    }
    return facts;
}

json::object context_facts(const protocol::ContextEvent& event, const runtime::NativeRuntimeState* state,
                           std::string_view library, std::string_view program,
                           const std::optional<std::string>& requested_module) {
    json::object facts;
    facts["contextLine"] = event.line;
    facts["contextMask"] = event.mask;
    if (event.view.empty()) facts["contextView"] = "empty";
    else if (state && sources::find_reference_by_name(state->sources, event.view)) facts["contextView"] = "registered";
    else facts["contextView"] = "unregistered";

    if (!event.program) {
        facts["contextProgram"] = "absent";
    } else {
        const auto kind = registry_kind(state) == 1 ? NativeObjectKind::ServiceProgram : NativeObjectKind::Program;
        if (object_path_matches(kind, *event.program, library, program)) facts["contextProgram"] = "selected";
        else if (equals_ignoring_ascii_case(*event.program, "/QSYS.LIB/QCMD.PGM") ||
                 equals_ignoring_ascii_case(*event.program, "QCMD"))
            facts["contextProgram"] = "systemCommand";
        else facts["contextProgram"] = "other";
    }

    if (!event.module) facts["contextModule"] = "absent";
    else if (requested_module && *event.module == *requested_module) facts["contextModule"] = "requested";
    else facts["contextModule"] = "other";

    if (!event.program_type) facts["contextProgramType"] = "absent";
    else if (*event.program_type == 0) facts["contextProgramType"] = "pgm";
    else if (*event.program_type == 1) facts["contextProgramType"] = "srvpgm";
    else facts["contextProgramType"] = "other";
    facts["contextWatchZero"] = event.watch == 0;
    return facts;
}

}  // namespace

std::string_view origin_text(StartupOrigin origin) {
    switch (origin) {
    case StartupOrigin::AttachStartup: return "attachStartup";
    case StartupOrigin::LaunchStartup: return "launchStartup";
    case StartupOrigin::NativeOwner: return "nativeOwner";
    }
    return "nativeOwner";
}

std::string_view stage_text(StartupStage stage) {
    static constexpr std::array<std::string_view, 13> kTexts = {
        "metadataConnect",   "programLookup", "targetLookup", "hubAuthentication", "serverAcquisition",
        "bootstrapWrite",    "startedReceipt", "startedValidation", "targetRecheck", "launchPreparation",
        "nativeRead",        "nativeObserve", "nativeWrite"};
    const auto index = static_cast<std::size_t>(stage);
    return index < kTexts.size() ? kTexts[index] : kTexts.back();
}

std::string_view category_text(zezuz::ErrorCategory category) { return zezuz::error::to_string(category); }

json::object startup_diagnostics(zezuz::ErrorCategory category, StartupOrigin origin, StartupStage stage,
                                 const runtime::NativeRuntimeState* state, NativeEventKind event_kind,
                                 std::optional<json::object> event_diagnostics, bool requested_module_present,
                                 base::async::Clock& clock) {
    json::object facts;
    facts["category"] = category_text(category);
    facts["origin"] = origin_text(origin);
    facts["stage"] = stage_text(stage);
    facts["phase"] = state ? runtime::phase_name(state->native.phase) : std::string_view("Unavailable");
    facts["nativeEventKind"] = protocol::kind_name(event_kind);
    facts["engineAvailable"] = state != nullptr;
    facts["pendingStartup"] = state ? state->owed_startup_answer.has_value() : origin != StartupOrigin::NativeOwner;
    facts["inventoryAvailable"] = state && !state->sources.sources.empty();
    facts["inventoryRequested"] = state && state->native.inventory_requested;
    facts["initialHaltSeen"] = state && state->native.initial_halt_seen;
    facts["mainViewReady"] = state && state->main_view.has_value();
    facts["sourceReadPending"] = state && state->sources.pending_read.has_value();
    bool expired = false;
    if (state) {
        const auto deadline = runtime::earliest_receipt_deadline(*state);
        expired = deadline && clock.now() >= *deadline;
    }
    facts["receiptDeadlineExpired"] = expired;
    facts["requestedModulePresent"] = requested_module_present;
    if (state) {
        if (state->channel_state)
            if (auto read_failure = server::channel::read_failure_diagnostics(*state->channel_state))
                merge_into(facts, *read_failure);
        if (state->behaviour) {
            auto assignment = state->behaviour->pending_assignment_diagnostics(*state, nullptr, nullptr);
            assignment.erase("assignmentNativeErrorPresent");
            merge_into(facts, assignment);
        }
        if (const auto candidates = sources::main_view_candidates(state->sources, state->requested_module)) {
            facts["requestedModuleMatched"] = candidates->requested_module_matched;
            facts["mainViewCandidateCount"] = candidates->candidate_count;
        }
    }
    if (event_diagnostics) merge_into(facts, *event_diagnostics);
    return facts;
}

std::optional<json::object> event_diagnostics(const protocol::NativeEvent& event, const runtime::NativeRuntimeState* state,
                                              std::string_view library, std::string_view program,
                                              const std::optional<std::string>& requested_module) {
    if (const auto* console = std::get_if<protocol::ConsoleEvent>(&event)) return console_facts(*console, state);
    if (const auto* views = std::get_if<protocol::ProgramViewsEvent>(&event))
        return program_views_facts(*views, state, library, program);
    if (const auto* context = std::get_if<protocol::ContextEvent>(&event))
        return context_facts(*context, state, library, program, requested_module);
    if (!state || !state->behaviour) return std::nullopt;
    if (const auto* modified = std::get_if<protocol::VariableModifiedEvent>(&event))
        return state->behaviour->assignment_diagnostics_record(*state, *modified);
    if (const auto* variables = std::get_if<protocol::VariablesEvent>(&event))
        return state->behaviour->array_reply_diagnostics(*state, *variables);
    if (const auto* monitors = std::get_if<protocol::MonitorsEvent>(&event))
        return state->behaviour->pending_assignment_diagnostics(*state, &monitors->nodes,
                                                                monitors->message ? &*monitors->message : nullptr);
    return std::nullopt;
}

std::pair<std::string, std::string> scalar_text(std::string_view key, const json::value& value) {
    if (value.is_bool()) return {std::string(key), value.get_bool() ? "true" : "false"};
    if (value.is_string()) return {std::string(key), std::string(value.get_string())};
    // Numbers in their JSON form; the builders store nothing else.
    return {std::string(key), base::json::write(value).value_or(std::string())};
}

std::map<std::string, std::string> flat_text(const json::object& diagnostics) {
    std::map<std::string, std::string> flat;
    for (const auto& entry : diagnostics) flat.insert(scalar_text(entry.key(), entry.value()));
    return flat;
}

}  // namespace zoredidaruv::debugger::dap::native::diagnostics
