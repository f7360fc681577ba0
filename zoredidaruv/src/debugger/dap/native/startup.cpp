/*
 * Builds the bodies of the start request and makes the checks around a start. Launch and attach
 * both go through start_body, so the two differ only in the kind word and the slots they fill.
 * StartupStopFlag is the one piece of shared state, guarded by its own lock; the other functions
 * work only on their arguments and report problems through Result.
 */
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"
#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/request_strings.hpp"

#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/library_list.hpp"


#include "base/bytes.hpp"

#include <mutex>

namespace zoredidaruv::debugger::dap::native::startup {

namespace {

// library, program, the kind word, the six slots, the end word.
Result<base::SecureBuffer> start_body(std::string_view library, std::string_view program, std::uint32_t kind,
                                      const std::array<std::string_view, 6>& slots) {
    // The fields are written in wire order, and a text that cannot be encoded ends the build, so
    // no partial body is returned.
    base::SecureBuffer body;
    for (auto text : {library, program})
        if (auto appended = encode_request_string(body, text); !appended) return std::unexpected(appended.error());
    base::append_u32(body, kind);
    for (auto text : slots)
        if (auto appended = encode_request_string(body, text); !appended) return std::unexpected(appended.error());
    base::append_u32(body, 0);
    return body;
}

}  // namespace

// Nothing sets the flag back, so each check after a stop fails as well.
void StartupStopFlag::stop() {
    std::unique_lock guard(lock_);
    stopped_ = true;
}

// A shared lock lets several readers check at once and makes them wait only for a stop in
// progress.
bool StartupStopFlag::is_stopped() const {
    std::shared_lock guard(lock_);
    return stopped_;
}

Result<void> check_startup_stopped(const StartupStopFlag& flag) {
    if (!flag.is_stopped()) return {};
    return std::unexpected(zezuz::error::with_category(
        zezuz::ErrorCategory::Conflict,
        base::box<base::IoError>(base::IoErrorKind::Interrupted, std::string("native startup was stopped"))));
}

ZezuzError unsupported_entry_options_error() { return unsupported_error("native entry launch options are unsupported"); }

std::string escape_cl_quotes(std::string_view text) { return rudiv::qsys::double_apostrophes(text); }

Result<StartTarget> normalized_target(std::string_view library, std::string_view program, std::uint8_t kind) {
    auto checked_library = interface::validate_object_name(library);
    if (!checked_library) return std::unexpected(std::move(checked_library).error());
    auto checked_program = interface::validate_object_name(program);
    if (!checked_program) return std::unexpected(std::move(checked_program).error());
    return StartTarget{std::move(*checked_library), std::move(*checked_program), kind};
}

Result<base::SecureBuffer> attach_start_body(const AttachTarget& target) {
    return start_body(target.library, target.program, target.kind, {"", target.job, "", "", "", ""});
}

Result<base::SecureBuffer> prepare_discovered_arguments(const arguments::LaunchArguments& launch) {
    if (launch.parameters.discovered())
        return std::unexpected(
            invalid_input_error("discovered values require fresh backend definitions before native startup"));
    auto rendered = arguments::render_declared_arguments(launch.parameters);
    // The arguments may be confidential: the copy is wiped before it goes.
    std::string declared = escape_cl_quotes(rendered.view());
    auto command = rudiv::qsys::library_list_command(
        {launch.environment.current_library, launch.environment.library_list});
    if (!command) {
        // The whole capacity is wiped, not just the size. Each return after the copy was made
        // needs this call, because the string's destructor does not clear its memory.
        base::secure_wipe(declared.data(), declared.capacity());
        return std::unexpected(std::move(command).error());
    }
    // An environment that needs no command gives an empty slot, so the number of slots stays at
    // six.
    const std::string library_list = command->value_or(std::string());
    auto body = start_body(launch.library, launch.name, 0, {declared, "*SUBMIT", "", "", "", library_list});
    base::secure_wipe(declared.data(), declared.capacity());
    return body;
}

Result<std::uint16_t> read_target_job_receiver(std::span<const std::uint8_t> receiver, std::string_view expected_job,
                                               std::uint16_t ccsid) {
    // Parsed only to refuse a malformed expectation before anything is compared with it.
    if (auto identity = parse_owned_job_identity(expected_job); !identity)
        return std::unexpected(std::move(identity).error());
    // The 304 bytes cover the last field read below, four bytes at offset 300, so the unchecked
    // dereferences of the loads always have a value.
    if (receiver.size() < kJobi0400MinimumBytes)
        return std::unexpected(protocol_error("short JOBI0400 target receiver"));
    const auto returned = *base::load_u32_at(receiver, 0);
    const auto available = *base::load_u32_at(receiver, 4);
    // The returned length must reach the minimum, fit in the buffer and not exceed the available
    // length; a larger available length is accepted.
    if (available < returned || returned < kJobi0400MinimumBytes || returned > receiver.size())
        return std::unexpected(protocol_error("invalid JOBI0400 target bounds"));
    const auto field = [&](std::size_t offset, std::size_t width) {
        return encoding::decode_jobi0400_identity(receiver, offset, offset + width, ccsid);
    };
    auto job_name = field(8, 10);
    if (!job_name) return std::unexpected(std::move(job_name).error());
    auto user = field(18, 10);
    if (!user) return std::unexpected(std::move(user).error());
    auto number = field(28, 6);
    if (!number) return std::unexpected(std::move(number).error());
    const auto not_the_job = [] { return std::unexpected(protocol_error("target job is not the exact active Started job")); };
    // The receiver holds name, user and number in that order, while the expected text runs the
    // other way, as in 123456/USER1/JOB1.
    if (*number + "/" + *user + "/" + *job_name != expected_job) return not_the_job();
    auto status = field(50, 10);
    if (!status) return std::unexpected(std::move(status).error());
    // Identity alone is not enough: a job that matches but has another status is refused with the
    // same error.
    if (*status != "*ACTIVE") return not_the_job();
    const auto job_ccsid = *base::load_u32_at(receiver, 300);
    // Tested before the value is narrowed to 16 bits, where 65573 would turn into 37 and pass for
    // a different CCSID.
    if (job_ccsid >= 65536) return std::unexpected(protocol_error("invalid actual target CCSID"));
    if (!encoding::is_supported_ccsid(static_cast<std::uint16_t>(job_ccsid)))
        return std::unexpected(protocol_error("actual target CCSID is unavailable or unsupported"));
    return static_cast<std::uint16_t>(job_ccsid);
}

}  // namespace zoredidaruv::debugger::dap::native::startup
