#include "mount/src/command_pipe/request.hpp"

#include "windows-shell-common/library_copy.hpp"

#include "mount/src/line_pipe/line_server.hpp"
#include "mount/src/stdin_commands/stdin_commands.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>

namespace voduzo::command_pipe {

namespace {

// The fifteen keys in their order (the order of the array form).
enum class Field : std::uint8_t {
    Version,
    ZizirUr,
    Id,
    Type,
    Command,
    Path,
    CommandId,
    Values,
    Revision,
    Paths,
    Ticket,
    InstanceId,
    Program,
    DiagnosticsVersion,
    RunId,
};
constexpr std::array<std::string_view, 15> kKeys = {"version",  "zizirUr", "id",       "type",       "command",
                                                    "path",     "commandId", "values", "revision",   "paths",
                                                    "ticket",   "instanceId", "program", "diagnosticsVersion",
                                                    "runId"};
constexpr std::array<std::string_view, 3> kProgramKeys = {"library", "name", "kind"};

// Builds the record while the text is parsed: every value lands in its field
// at once, so a wrong key, a repeated key or a wrong type stops the parse.
class RequestHandler {
public:
    static constexpr std::size_t max_object_size = 1u << 20;
    static constexpr std::size_t max_array_size = 1u << 20;
    static constexpr std::size_t max_key_size = kMaxLineBytes;
    static constexpr std::size_t max_string_size = kMaxLineBytes;

    Request request;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code& ec) {
        if (!complete_) return fail(ec);
        return true;
    }
    bool on_object_begin(boost::system::error_code& ec) {
        if (stack_.empty()) return push(Frame::TopObject, ec);
        if (auto* field = value_field(ec)) {
            if (*field == Field::Values) {
                request.values.emplace();
                return push(Frame::Values, ec);
            }
            if (*field == Field::Program) {
                request.program.emplace();
                program_seen_ = {};
                return push(Frame::ProgramObject, ec);
            }
        }
        return fail(ec);
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        const Frame frame = stack_.back();
        stack_.pop_back();
        if (frame == Frame::ProgramObject)
            return program_seen_[0] && program_seen_[1] && program_seen_[2] ? true : fail(ec);
        if (frame == Frame::TopObject) return finish(ec);
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (stack_.empty()) return push(Frame::TopArray, ec);
        if (auto* field = value_field(ec)) {
            if (*field == Field::Paths) {
                request.paths.emplace();
                return push(Frame::Paths, ec);
            }
            if (*field == Field::Program) {
                request.program.emplace();
                program_index_ = 0;
                return push(Frame::ProgramArray, ec);
            }
        }
        return fail(ec);
    }
    bool on_array_end(std::size_t, boost::system::error_code& ec) {
        const Frame frame = stack_.back();
        stack_.pop_back();
        if (frame == Frame::ProgramArray) return program_index_ == 3 ? true : fail(ec);
        if (frame == Frame::TopArray) return next_index_ == kKeys.size() ? finish(ec) : fail(ec);
        return true;
    }
    bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code& ec) {
        text_.append(part.data(), part.size());
        std::string key = std::move(text_);
        text_.clear();
        switch (stack_.back()) {
        case Frame::TopObject: {
            for (std::size_t i = 0; i < kKeys.size(); ++i) {
                if (kKeys[i] != key) continue;
                if (seen_[i]) return fail(ec);
                seen_[i] = true;
                current_ = static_cast<Field>(i);
                return true;
            }
            return fail(ec);
        }
        case Frame::ProgramObject: {
            for (std::size_t i = 0; i < kProgramKeys.size(); ++i) {
                if (kProgramKeys[i] != key) continue;
                if (program_seen_[i]) return fail(ec);
                program_seen_[i] = true;
                program_index_ = i;
                return true;
            }
            return fail(ec);
        }
        case Frame::Values:
            values_key_ = std::move(key);
            return true;
        default:
            return fail(ec);
        }
    }
    bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(boost::json::string_view part, std::size_t, boost::system::error_code& ec) {
        text_.append(part.data(), part.size());
        std::string value = std::move(text_);
        text_.clear();
        if (stack_.empty()) return fail(ec);
        switch (stack_.back()) {
        case Frame::Values:
            (*request.values)[values_key_] = std::move(value);
            return true;
        case Frame::Paths:
            request.paths->push_back(std::move(value));
            return true;
        case Frame::ProgramObject:
        case Frame::ProgramArray: {
            if (stack_.back() == Frame::ProgramArray) {
                if (program_index_ >= 3) return fail(ec);
            }
            auto& program = *request.program;
            const std::size_t index = stack_.back() == Frame::ProgramArray ? program_index_++ : program_index_;
            (index == 0 ? program.library : index == 1 ? program.name : program.kind) = std::move(value);
            return true;
        }
        default:
            break;
        }
        auto* field = value_field(ec);
        if (!field) return fail(ec);
        switch (*field) {
        case Field::ZizirUr: request.zizir_ur = std::move(value); break;
        case Field::Id: request.id = std::move(value); break;
        case Field::Type: request.type = std::move(value); break;
        case Field::Command: request.command = std::move(value); break;
        case Field::Path: request.path = std::move(value); break;
        case Field::CommandId: request.command_id = std::move(value); break;
        case Field::Revision: request.revision = std::move(value); break;
        case Field::Ticket: request.ticket = std::move(value); break;
        case Field::InstanceId: request.instance_id = std::move(value); break;
        case Field::RunId: request.run_id = std::move(value); break;
        default: return fail(ec);
        }
        present(*field);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t value, boost::json::string_view, boost::system::error_code& ec) {
        if (value < 0) return fail(ec);
        return on_uint64(static_cast<std::uint64_t>(value), {}, ec);
    }
    bool on_uint64(std::uint64_t value, boost::json::string_view, boost::system::error_code& ec) {
        if (value > 0xFFFFFFFFu || stack_.empty() || !is_field_frame()) return fail(ec);
        auto* field = value_field(ec);
        if (!field) return fail(ec);
        if (*field == Field::Version) request.version = static_cast<std::uint32_t>(value);
        else if (*field == Field::DiagnosticsVersion) request.diagnostics_version = static_cast<std::uint32_t>(value);
        else return fail(ec);
        present(*field);
        return true;
    }
    // A fraction or an exponent is no integer.
    bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return fail(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return fail(ec); }
    bool on_null(boost::system::error_code& ec) {
        // Absent, in the two top frames only.
        if (stack_.empty() || !is_field_frame()) return fail(ec);
        return value_field(ec) != nullptr;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code& ec) { return fail(ec); }
    bool on_comment(boost::json::string_view, boost::system::error_code& ec) { return fail(ec); }

private:
    enum class Frame : std::uint8_t { TopObject, TopArray, Values, Paths, ProgramObject, ProgramArray };

    bool fail(boost::system::error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }
    bool push(Frame frame, boost::system::error_code& ec) {
        if (stack_.size() >= kMaxNesting) return fail(ec);
        stack_.push_back(frame);
        return true;
    }
    bool is_field_frame() const { return stack_.back() == Frame::TopObject || stack_.back() == Frame::TopArray; }
    // The field the next value of a top frame belongs to (the array form
    // counts its elements).
    const Field* value_field(boost::system::error_code& ec) {
        if (stack_.back() == Frame::TopArray) {
            if (next_index_ >= kKeys.size()) {
                fail(ec);
                return nullptr;
            }
            current_ = static_cast<Field>(next_index_++);
            return &current_;
        }
        if (stack_.back() == Frame::TopObject) return &current_;
        fail(ec);
        return nullptr;
    }
    void present(Field field) { present_[static_cast<std::size_t>(field)] = true; }
    bool finish(boost::system::error_code& ec) {
        if (request.values) present(Field::Values);
        // The four required keys (null counts as absent).
        for (auto field : {Field::Version, Field::ZizirUr, Field::Id, Field::Type})
            if (!present_[static_cast<std::size_t>(field)]) return fail(ec);
        complete_ = true;
        return true;
    }

    std::vector<Frame> stack_;
    std::string text_;
    std::string values_key_;
    std::array<bool, 15> seen_{};
    std::array<bool, 15> present_{};
    std::array<bool, 3> program_seen_{};
    std::size_t program_index_ = 0;
    std::size_t next_index_ = 0;
    Field current_ = Field::Version;
    bool complete_ = false;
};

bool in_table(std::string_view type) {
    static constexpr std::array<std::string_view, 13> kTypes = {
        "getActions", "getSqlInfo", "getDebugInfo", "getCommandInfo", "getCommandsConfig",
        "refreshCopyTarget", "getLibraryCopyContext", "capture", "mcpCapture", "executeAction",
        "executeCompileAction", "getCopyContext", "getDebugProgramInterface"};
    for (auto known : kTypes)
        if (known == type) return true;
    return false;
}

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// The rule of the request's type (step 11).
std::optional<std::string> type_rule(const Request& r) {
    const std::string& t = r.type;
    const bool has_command = r.command.has_value();
    const bool has_path = r.path.has_value();
    const bool has_command_id = r.command_id.has_value();
    const bool has_values = r.values.has_value();
    const std::string unsupported(kUnsupported);
    if (!in_table(t)) return unsupported;
    if (t == "capture" || t == "mcpCapture") {
        if (has_path || has_command_id || has_values) return unsupported;
        if (!has_command) return std::string(kMissingCapture);
        if (auto message = stdin_commands::parse_capture(*r.command)) return message;
        if (t == "mcpCapture" && (!r.instance_id || !is_instance_token(*r.instance_id)))
            return std::string(kMissingMcpInstance);
        return std::nullopt;
    }
    if (t == "getDebugProgramInterface") {
        if (!r.instance_id) return unsupported;
        if (has_command || has_path || has_command_id || has_values) return unsupported;
        if (!r.program || !is_instance_token(*r.instance_id)) return unsupported;
        const auto& p = *r.program;
        if (p.kind != "PGM" || !is_zid_i_name(p.library) || !is_zid_i_name(p.name)) return unsupported;
        return std::nullopt;
    }
    if (t == "executeAction" || t == "executeCompileAction") {
        if (has_command || !has_path || !has_values) return unsupported;
        if (!has_command_id || r.command_id->empty() || r.command_id->size() > kMaxCommandIdBytes) return unsupported;
        if (!r.revision || !is_action_revision(*r.revision)) return unsupported;
        return std::nullopt;
    }
    if (has_command || has_command_id || has_values) return unsupported;
    if (t == "getActions" || t == "refreshCopyTarget" || t == "getLibraryCopyContext")
        return has_path ? std::nullopt : std::optional<std::string>(unsupported);
    if (has_path) return unsupported;
    if (t == "getCopyContext") {
        if (r.paths && !r.ticket && !r.paths->empty() && r.paths->size() <= kMaxCopyPaths) return std::nullopt;
        if (!r.paths && r.ticket) {
            if (is_instance_token(*r.ticket)) return std::nullopt;
            return std::string(windows_shell_common::library_copy::kInvalidCopyTicket);
        }
        return unsupported;
    }
    return std::nullopt;  // the four description requests
}

}  // namespace

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

namespace {
bool all_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}
}  // namespace

bool is_action_revision(std::string_view text) { return all_hex(text, 64); }
bool is_instance_token(std::string_view text) { return all_hex(text, 32); }

bool is_run_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '4') return false;
        } else if (i == 19) {
            if (c != '8' && c != '9' && c != 'a' && c != 'b' && c != 'A' && c != 'B') return false;
        } else if (!is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

bool is_zid_i_name(std::string_view text) {
    if (text.empty() || text.size() > 10) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto sign = [](char c) { return c == '#' || c == '$' || c == '@'; };
    if (!letter(text[0]) && !sign(text[0])) return false;
    for (char c : text.substr(1))
        if (!letter(c) && !sign(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

std::optional<Request> read_request(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = kMaxNesting;
    boost::json::basic_parser<RequestHandler> parser(options);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) return std::nullopt;
    return std::move(parser.handler().request);
}

std::optional<Request> read_request_so_far(std::string_view prefix) {
    boost::json::parse_options options;
    options.max_depth = kMaxNesting;
    boost::json::basic_parser<RequestHandler> parser(options);
    boost::system::error_code ec;
    (void)parser.write_some(true, prefix.data(), prefix.size(), ec);
    if (ec) return std::nullopt;
    return std::move(parser.handler().request);
}

bool too_large_so_far(std::string_view prefix) {
    if (prefix.size() <= kMaxPlainLineBytes) return false;
    const auto so_far = read_request_so_far(prefix);
    return so_far && !so_far->type.empty() && so_far->type != "getCopyContext";
}

std::expected<Request, std::string> validate_request(std::string_view line, std::uint32_t mount_id) {
    // 1. Reading comes first.
    auto read = read_request(line);
    if (!read) return refuse(kInvalidRequest);
    Request& r = *read;
    // 2. Only a copy context may be longer than 64 KiB.
    if (line.size() > kMaxLineBytes || (line.size() > kMaxPlainLineBytes && r.type != "getCopyContext"))
        return refuse(kTooLarge);
    // 3.-4. The protocol and the mount addressed.
    if (r.version != 1 || r.zizir_ur != line_pipe::hex8(mount_id)) return refuse(kMismatch);
    // 5.
    if (r.id.empty() || r.id.size() > kMaxIdBytes) return refuse(kInvalidId);
    // 6. Compile diagnostics only with a compile action, both keys, version 1
    // and a run id.
    if (r.diagnostics_version || r.run_id) {
        if (r.type != "executeCompileAction" || !r.diagnostics_version || !r.run_id || *r.diagnostics_version != 1 ||
            !is_run_id(*r.run_id))
            return refuse(kInvalidCompile);
    }
    // 7.-10. Keys that belong to other types.
    if (r.type != "getCopyContext" && (r.paths || r.ticket)) return refuse(kUnexpectedCopy);
    if (r.type != "executeAction" && r.type != "executeCompileAction" && r.revision) return refuse(kUnexpectedRevision);
    if (r.program && r.type != "getDebugProgramInterface") return refuse(kUnexpectedProgram);
    if (r.instance_id && r.type != "mcpCapture" && r.type != "getDebugProgramInterface")
        return refuse(kUnexpectedProgram);
    // 11. The type's own rule.
    if (auto message = type_rule(r)) return std::unexpected(std::move(*message));
    return std::move(*read);
}

}  // namespace voduzo::command_pipe
