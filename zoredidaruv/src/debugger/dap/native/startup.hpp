#pragma once
// Starting a debugged program on the host: the checks a launch runs before
// and after the debug server starts the program, the body of the one start
// request (native command 501) that both a launch and an attach send, and
// the name of the program a Started receipt must match.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::startup {

// Set by the session run when a launch start-up must stop; the start-up
// reads it between its steps.
class StartupStopFlag {
public:
    void stop();
    bool is_stopped() const;

private:
    mutable std::shared_mutex lock_;
    bool stopped_ = false;
};

// Conflict (an interrupted I/O error) "native startup was stopped" once the
// flag is set.
Result<void> check_startup_stopped(const StartupStopFlag& flag);

// Unsupported "native entry launch options are unsupported".
ZezuzError unsupported_entry_options_error();

// The text with every apostrophe doubled, for a place between the
// apostrophes of a CL or SQL string literal.
std::string escape_cl_quotes(std::string_view text);

// The program a Started receipt must name.
struct StartTarget {
    std::string library;
    std::string program;
    // 0 a program, 1 a service program.
    std::uint8_t kind = 0;
    friend bool operator==(const StartTarget&, const StartTarget&) = default;
};

// Both names checked and upper-cased (library first).
Result<StartTarget> normalized_target(std::string_view library, std::string_view program, std::uint8_t kind);

// The frame kind of the start request of a launch or an attach.
inline constexpr std::uint32_t kStartRequest = 501;

// What an attach names: the program and the job it runs in.
struct AttachTarget {
    std::string library;
    std::string program;
    std::uint8_t kind = 0;
    // number/user/name
    std::string job;
};

// The body of the start request of an attach: library, program, the kind
// word, six texts of which only the second (the job) is set, the end word.
Result<base::SecureBuffer> attach_start_body(const AttachTarget& target);

// The body of the start request of a launch: the program, kind word 0, the
// declared arguments (apostrophes doubled), "*SUBMIT", the library-list
// command of the launch environment (empty when it names none), the end
// word. Only from definitions given for this launch: discovered values are
// refused.
Result<base::SecureBuffer> prepare_discovered_arguments(const arguments::LaunchArguments& launch);

inline constexpr std::size_t kJobi0400MinimumBytes = 304;

// Checks that a JOBI0400 receiver describes exactly the active job the
// debug server reported (number/user/name) and returns the job's CCSID,
// which must be one the debugger converts. Texts are decoded with `ccsid`.
Result<std::uint16_t> read_target_job_receiver(std::span<const std::uint8_t> receiver, std::string_view expected_job,
                                               std::uint16_t ccsid);

}  // namespace zoredidaruv::debugger::dap::native::startup
