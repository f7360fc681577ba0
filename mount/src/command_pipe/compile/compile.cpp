#include "mount/src/command_pipe/compile/compile.hpp"

#include "base/json/writer.hpp"

#include <array>

namespace voduzo::command_pipe::compile {

namespace json = boost::json;
using base::async::Awaitable;

namespace {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view first_token(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && is_ascii_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    return text.substr(start, end - start);
}

struct CompilerRow {
    std::array<std::string_view, 3> types;
    std::array<std::string_view, 3> commands;
};
// Source types and the commands that compile them.
constexpr std::array<CompilerRow, 14> kCompilers = {{
    {{"C", "CLE"}, {"CRTCMOD", "CRTBNDC"}},
    {{"SQLC"}, {"CRTSQLCI", "CRTCMOD", "CRTBNDC"}},
    {{"CPP", "CPPLE"}, {"CRTCPPMOD", "CRTBNDCPP"}},
    {{"SQLCPP", "SQLCPPLE"}, {"CRTSQLCPPI", "CRTCPPMOD", "CRTBNDCPP"}},
    {{"CL", "CLP"}, {"CRTCLPGM"}},
    {{"CLLE"}, {"CRTCLMOD", "CRTBNDCL"}},
    {{"RPG", "RPG36", "RPG38"}, {"CRTRPGPGM"}},
    {{"SQLRPG"}, {"CRTSQLRPG", "CRTRPGPGM"}},
    {{"RPGLE"}, {"CRTRPGMOD", "CRTBNDRPG"}},
    {{"SQLRPGLE"}, {"CRTSQLRPGI", "CRTRPGMOD", "CRTBNDRPG"}},
    {{"CBL"}, {"CRTCBLPGM"}},
    {{"SQLCBL"}, {"CRTSQLCBL", "CRTCBLPGM"}},
    {{"CBLLE"}, {"CRTCBLMOD", "CRTBNDCBL"}},
    {{"SQLCBLLE"}, {"CRTSQLCBLI", "CRTCBLMOD", "CRTBNDCBL"}},
}};

bool compiles(std::string_view source_type, std::string_view command_name) {
    for (const auto& row : kCompilers) {
        bool type_matches = false;
        for (auto type : row.types) type_matches = type_matches || (!type.empty() && type == source_type);
        if (!type_matches) continue;
        for (auto name : row.commands)
            if (!name.empty() && name == command_name) return true;
        return false;
    }
    return false;
}

bool is_library_qualifier(std::string_view text) {
    if (text.empty() || text.size() > 10) return false;
    auto first = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' || c == '$' || c == '@' || c == '_';
    };
    if (!first(text[0])) return false;
    for (char c : text.substr(1))
        if (!first(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// A control character: U+0000-U+001F, U+007F-U+009F (the latter as UTF-8
// C2 80 - C2 9F).
bool holds_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(json::string(*text)) : json::value(nullptr);
}

json::object not_collected() {
    json::object locations;
    locations["status"] = "unavailable";
    locations["code"] = "notCollected";
    return locations;
}

json::object unavailable_execution(std::string_view error) {
    json::object execution;
    execution["status"] = "unavailable";
    execution["error"] = error;
    return execution;
}

json::object unavailable_evidence(std::string_view error) {
    json::object evidence;
    evidence["status"] = "unavailable";
    evidence["error"] = error;
    return evidence;
}

json::object completed_execution(const zezuz::remote_command::protocol::CommandResult& reply) {
    json::object execution;
    execution["status"] = "completed";
    execution["returnCode"] = reply.return_code;
    execution["messages"] = host_messages_json(reply.messages);
    return execution;
}

json::object evidence_json(const zezuz::Result<rudiv::compiler::RpgEvidence>& area) {
    if (!area) return unavailable_evidence(area.error().display());
    return std::visit(
        [](const auto& evidence) -> json::object {
            using T = std::decay_t<decltype(evidence)>;
            json::object out;
            if constexpr (std::is_same_v<T, rudiv::compiler::RpgObserved>) {
                out["status"] = "observed";
                out["attribution"] = "lastCurrentJob";
                out["jobCcsid"] = evidence.job_ccsid;
                const auto& f = evidence.fields;
                json::object fields;
                fields["moduleCreated"] = f.module_created;
                fields["compilerErrors"] = f.compiler_errors;
                fields["sourceErrors"] = f.source_errors;
                fields["translatorNotCalled"] = f.translator_not_called;
                fields["sourceStatements"] = f.source_statements;
                fields["generationSeverity"] = f.generation_severity;
                fields["highestDiagnosticSeverity"] = f.highest_diagnostic_severity;
                fields["errorCount"] = f.error_count;
                out["fields"] = std::move(fields);
            } else if constexpr (std::is_same_v<T, rudiv::compiler::RpgUninterpretable>) {
                out["status"] = "uninterpretable";
                out["attribution"] = "lastCurrentJob";
                out["jobCcsid"] = evidence.job_ccsid;
                out["reason"] = evidence.reason;
            } else if constexpr (std::is_same_v<T, rudiv::compiler::RpgApiError>) {
                out["status"] = "apiError";
                out["messageId"] = evidence.message_id;
                out["bytesAvailable"] = evidence.bytes_available;
            } else {
                out = unavailable_evidence(evidence.error.display());
            }
            return out;
        },
        *area);
}

json::value warnings_json(std::vector<std::string> warnings) {
    json::array out;
    out.reserve(warnings.size());
    for (auto& w : warnings) out.push_back(json::string(std::move(w)));
    return out;
}

}  // namespace

std::expected<std::optional<rudiv::compile_diagnostics::MemberIdentity>, std::string> resolve_compile_source(
    std::string_view command, std::string_view object_type, const command_form::Values& variables) {
    using Found = std::optional<rudiv::compile_diagnostics::MemberIdentity>;
    if (object_type != "*MBR") return Found();
    const auto type = variables.find("SOURCETYPE");
    if (type == variables.end()) return Found();
    std::string name = ascii_upper(first_token(command));
    if (name.size() >= 5 && name.starts_with("QSYS/")) name.erase(0, 5);
    if (!compiles(ascii_upper(type->second), name)) return Found();
    const auto library = variables.find("LIB");
    if (library == variables.end()) return std::unexpected(std::string("Missing source library"));
    const auto file = variables.find("SOURCEFILE");
    if (file == variables.end()) return std::unexpected(std::string("Missing source file"));
    const auto member = variables.find("MEMBER");
    if (member == variables.end()) return std::unexpected(std::string("Missing source member"));
    return Found(rudiv::compile_diagnostics::MemberIdentity{library->second, file->second, member->second});
}

std::optional<std::string> resolve_ifs_compile_source(std::string_view command, std::string_view object_type,
                                                      const command_form::Values& variables) {
    const std::string_view token = first_token(command);
    if (token.empty()) return std::nullopt;
    std::optional<std::string_view> qualifier;
    std::string_view name = token;
    if (const auto slash = token.find('/'); slash != std::string_view::npos) {
        qualifier = token.substr(0, slash);
        name = token.substr(slash + 1);
    }
    if (object_type != "*IFS" || name.size() != 9 || ascii_upper(name) != "CRTMRVPGM") return std::nullopt;
    if (qualifier && !is_library_qualifier(*qualifier)) return std::nullopt;
    const auto path = variables.find("IFS_PATH");
    if (path == variables.end() || path->second.empty() || path->second.front() != '/' || holds_control(path->second))
        return std::nullopt;
    return path->second;
}

json::object run_identity_json(const Request& request) {
    json::object identity;
    identity["version"] = 1;
    identity["runId"] = optional_text(request.run_id);
    identity["zizirUr"] = request.zizir_ur;
    identity["requestPath"] = optional_text(request.path);
    identity["actionId"] = optional_text(request.command_id);
    identity["catalogueRevision"] = optional_text(request.revision);
    return identity;
}

json::array host_messages_json(std::vector<zezuz::remote_command::protocol::CommandMessage> messages) {
    json::array out;
    out.reserve(messages.size());
    for (auto& m : messages) {
        json::object message;
        message["id"] = std::move(m.id);
        message["text"] = std::move(m.text);
        message["severity"] = m.severity;
        message["messageType"] = m.message_type;
        out.push_back(std::move(message));
    }
    return out;
}

json::array diagnostic_records_json(std::vector<rudiv::compile_diagnostics::CompileDiagnostic> records) {
    json::array out;
    out.reserve(records.size());
    for (auto& r : records) {
        const bool physical = r.located && r.source_identity.has_value();
        json::object record;
        record["sourceIdentity"] = optional_text(r.source_identity);
        record["lineKind"] = physical ? "physical" : "unlocated";
        record["line"] = physical ? json::value(r.line) : json::value(nullptr);
        record["severity"] = std::move(r.severity);
        record["code"] = std::move(r.code);
        record["message"] = std::move(r.message);
        out.push_back(std::move(record));
    }
    return out;
}

json::object result_envelope(json::object execution, json::object evidence, std::vector<std::string> warnings) {
    json::object reply;
    reply["type"] = "compileResult";
    reply["execution"] = std::move(execution);
    reply["rpgEvidence"] = std::move(evidence);
    reply["locations"] = not_collected();
    reply["warnings"] = warnings_json(std::move(warnings));
    return reply;
}

json::object not_submitted_json(std::string_view message) {
    json::object execution;
    execution["status"] = "notSubmitted";
    execution["error"] = message;
    return result_envelope(std::move(execution), unavailable_evidence("The command was not submitted."), {});
}

json::object not_submitted_status_json(const Request& request, std::string_view message) {
    auto reply = not_submitted_json(message);
    auto locations = run_identity_json(request);
    locations["status"] = "unavailable";
    locations["reason"] = kNotSubmittedReason;
    reply["locations"] = std::move(locations);
    return reply;
}

json::object compile_result_json(command_jobs::EvidenceResult outcome) {
    if (!outcome)
        return result_envelope(unavailable_execution(outcome.error()),
                               unavailable_evidence("No completed command result was observed."), {});
    auto execution = completed_execution(outcome->reply);
    auto evidence = evidence_json(outcome->return_code_area);
    return result_envelope(std::move(execution), std::move(evidence), std::move(outcome->warnings));
}

json::object compile_status_json(const Request& request, command_jobs::DiagnosticsResult outcome) {
    auto state = run_identity_json(request);
    if (!outcome) {
        state["status"] = "unavailable";
        state["reason"] = kNoResultReason;
        auto reply = compile_result_json(std::unexpected(std::move(outcome.error())));
        reply["locations"] = std::move(state);
        return reply;
    }
    auto& located = outcome->locations;
    if (auto* unavailable = std::get_if<rudiv::compile_diagnostics::UnavailableLocations>(&located)) {
        state["status"] = "unavailable";
        state["reason"] = unavailable->reason;
    } else if (auto* incomplete = std::get_if<rudiv::compile_diagnostics::IncompleteLocations>(&located)) {
        state["status"] = "incomplete";
        state["reason"] = incomplete->reason;
    } else {
        auto& report = std::get<rudiv::compile_diagnostics::CompleteLocations>(located);
        const std::size_t count = report.records.size();
        state["status"] = "complete";
        json::object source;
        source["identity"] = report.identity;
        source["digest"] = report.digest;
        source["lineKind"] = "physical";
        state["selectedSource"] = std::move(source);
        state["records"] = diagnostic_records_json(std::move(report.records));
        // The whole report or none of it: measured once, as the reply writes it.
        const auto written = base::json::write_sorted(state);
        if (count > kMaxReportRecords || !written || written->size() > kMaxReportBytes) {
            state.erase("selectedSource");
            state.erase("records");
            state["status"] = "incomplete";
            state["reason"] = kOverBudgetReason;
        }
    }
    auto reply = compile_result_json(std::move(outcome->command));
    reply["locations"] = std::move(state);
    return reply;
}

json::object collect_compile_output(const Request& request, std::string_view path, command_jobs::CaptureResult outcome) {
    if (!outcome) return compile_status_json(request, std::unexpected(std::move(outcome.error())));
    json::object execution;
    execution["status"] = "completed";
    execution["returnCode"] = outcome->return_code;
    execution["messages"] = host_messages_json(std::move(outcome->messages));
    auto reply = result_envelope(std::move(execution),
                                 unavailable_evidence("RPG return-code evidence is not collected for captured command output."),
                                 std::move(outcome->warnings));
    auto output = run_identity_json(request);
    output["format"] = "morvane";
    output["sourcePath"] = path;
    output["text"] = std::move(outcome->output);
    reply["compilerOutput"] = std::move(output);
    return reply;
}

Awaitable<json::object> execute_compile_action(Request request, std::optional<command_jobs::CommandJobs> jobs,
                                               SelectedItem item, std::string command) {
    const bool located = request.diagnostics_version.has_value();
    // 1.-3. The preparation; nothing exists on the host yet.
    auto member = resolve_compile_source(command, item.object_type, item.variables);
    if (!member)
        co_return located ? not_submitted_status_json(request, member.error()) : not_submitted_json(member.error());
    const auto ifs_path = resolve_ifs_compile_source(command, item.object_type, item.variables);
    const std::string unavailable(command_jobs::kUnavailable);
    // 4.-5. One job, by the table of job kinds; its one reply.
    if (ifs_path) {
        command_jobs::CaptureResult outcome = std::unexpected(unavailable);
        if (jobs) {
            auto submitting = command_jobs::submit_capture(std::move(*jobs), std::move(command));
            outcome = co_await std::move(submitting);
        }
        co_return collect_compile_output(request, *ifs_path, std::move(outcome));
    }
    if (located) {
        command_jobs::DiagnosticsResult outcome = std::unexpected(unavailable);
        if (jobs) {
            auto submitting = command_jobs::submit_diagnostics(std::move(*jobs), std::move(command), std::move(*member));
            outcome = co_await std::move(submitting);
        }
        co_return compile_status_json(request, std::move(outcome));
    }
    command_jobs::EvidenceResult outcome = std::unexpected(unavailable);
    if (jobs) {
        auto submitting = command_jobs::submit_evidence(std::move(*jobs), std::move(command));
        outcome = co_await std::move(submitting);
    }
    co_return compile_result_json(std::move(outcome));
}

}  // namespace voduzo::command_pipe::compile
