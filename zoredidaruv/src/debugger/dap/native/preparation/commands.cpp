#include "zoredidaruv/src/debugger/dap/native/preparation/commands.hpp"

#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_metadata.hpp"

#include "rudiv/src/qsys/commands.hpp"

#include "base/secure_buffer.hpp"

#include <algorithm>
#include <cstdio>

namespace zoredidaruv::debugger::dap::native::preparation {

namespace rc = zezuz::remote_command::protocol;

namespace {

std::vector<std::string_view> split_slashes(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool is_job_name_part(std::string_view part) {
    return !part.empty() && part.size() <= 10 && !has_foreign_name_character(part);
}

std::string runsql(std::string_view statement) {
    return "RUNSQL SQL('" + startup::escape_cl_quotes(statement) + "') COMMIT(*NONE)";
}

}  // namespace

std::string marker_text(std::string_view prefix, std::uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(value));
    return std::string(prefix) + digits + "_DONE";
}

Result<std::string> draw_marker(std::string_view prefix) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto drawn = rudiv::qsys::random_token(bytes); !drawn)
        return std::unexpected(zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Other, drawn.error())));
    std::uint64_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    base::secure_wipe(bytes.data(), bytes.size());
    return marker_text(prefix, value);
}

std::string existing_job_command(std::string_view qualified_job, std::string_view marker) {
    const auto slash = qualified_job.rfind('/');
    const auto job_name = slash == std::string_view::npos ? qualified_job : qualified_job.substr(slash + 1);
    std::string statement =
        "BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE '75000' SET "
        "MESSAGE_TEXT='ATTACH_WARNING'; SET N=(SELECT COUNT(*) FROM TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>'";
    statement += job_name;
    statement += "',DETAILED_INFO=>'NONE')) J WHERE JOB_NAME='";
    statement += qualified_job;
    statement +=
        "'); IF N<>1 THEN SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='ATTACH_JOB_NOT_FOUND'; END IF; SIGNAL SQLSTATE "
        "'75000' SET MESSAGE_TEXT='";
    statement += marker;
    statement += "'; END";
    return runsql(statement);
}

std::string target_inactivity_command(std::string_view qualified_job, std::string_view marker) {
    const auto parts = split_slashes(qualified_job);
    const auto job_name = parts.size() >= 3 ? parts[2] : std::string_view();
    std::string statement =
        "BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE '75000' SET "
        "MESSAGE_TEXT='TARGET_WARNING'; SET N=(SELECT COUNT(*) FROM TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>'";
    statement += startup::escape_cl_quotes(job_name);
    statement += "',DETAILED_INFO=>'NONE')) J WHERE JOB_NAME='";
    statement += startup::escape_cl_quotes(qualified_job);
    statement +=
        "'); IF N<>0 THEN SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='TARGET_STILL_ACTIVE'; END IF; SIGNAL SQLSTATE "
        "'75000' SET MESSAGE_TEXT='";
    statement += startup::escape_cl_quotes(marker);
    statement += "'; END";
    return runsql(statement);
}

std::string typed_call_text(std::string_view library, std::string_view program, std::string_view parameters) {
    std::string text = "QSYS/CALL PGM(" + std::string(library) + "/" + std::string(program) + ")";
    if (!parameters.empty()) text += " PARM(" + std::string(parameters) + ")";
    return text;
}

std::array<std::uint8_t, 8> command_length_field(std::size_t length) {
    // length × 100,000 in 15 digits, then the sign C.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%015lluC", static_cast<unsigned long long>(length) * 100000ULL);
    const auto bytes = metadata::debugger_metadata::packed_from_digits(digits, 2);
    std::array<std::uint8_t, 8> packed{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), packed.size()), packed.begin());
    return packed;
}

Result<std::vector<rc::ProgramParameter>> target_job_parameters(std::string_view qualified_job) {
    const auto parts = split_slashes(qualified_job);
    const bool valid = parts.size() == 3 && parts[0].size() == 6 &&
                       std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       is_job_name_part(parts[1]) && is_job_name_part(parts[2]);
    if (!valid) return std::unexpected(invalid_input_error("fixture job profile mismatch"));
    const auto field = [](std::string_view text, std::size_t width) { return rc::encode_name_field(text, width); };
    std::vector<std::uint8_t> qualified;
    for (const auto& piece : {field(parts[2], 10), field(parts[1], 10), field(parts[0], 6)})
        qualified.insert(qualified.end(), piece.begin(), piece.end());
    std::vector<rc::ProgramParameter> parameters;
    parameters.push_back({{}, kJobi0400ReceiverBytes, rc::kUsageOutput});
    parameters.push_back({{0x00, 0x00, 0x02, 0x00}, 4, rc::kUsageInput});
    parameters.push_back({field("JOBI0400", 8), 8, rc::kUsageInput});
    parameters.push_back({std::move(qualified), 26, rc::kUsageInput});
    parameters.push_back({std::vector<std::uint8_t>(16, 0x40), 16, rc::kUsageInput});
    parameters.push_back({{0x00, 0x00, 0x00, 0x00}, 8, rc::kUsageInputOutput});
    return parameters;
}

std::optional<std::string_view> recognized_cpf_message(const protocol::NativeEventMessage& message) {
    if (message.message_file != "QCPFMSG") return std::nullopt;
    if (message.message_file_library != "*LIBL" && message.message_file_library != "QSYS") return std::nullopt;
    if (message.message_id == "CPF9565") return "CPF9565";
    if (message.message_id == "CPF9598") return "CPF9598";
    return std::nullopt;
}

}  // namespace zoredidaruv::debugger::dap::native::preparation
