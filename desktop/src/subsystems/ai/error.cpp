/*
 * Builds the AI subsystem's errors and prints them with their causes. The errno and
 * std::error_code variants wrap the code in an IoError and pass it to ai_error as the cause, which
 * error_chain later reaches through source().
 */
#include "desktop/src/subsystems/ai/error.hpp"

namespace quovanta::subsystems::ai {

std::string AiError::debug() const { return error_chain(*this); }

base::BoxedError ai_error(std::string message, base::BoxedError cause) {
    return base::box<AiError>(std::move(message), std::move(cause));
}

base::BoxedError ai_error_errno(std::string message, int code) {
    return ai_error(std::move(message), base::box<base::IoError>(base::IoError::from_errno(code)));
}

base::BoxedError ai_error_code(std::string message, const std::error_code& code) {
    return ai_error(std::move(message), base::box<base::IoError>(base::IoError::from_error_code(code)));
}

std::string error_chain(const base::Error& error) {
    std::string out = error.display();
    // Uses display() of each link, not debug(), since AiError::debug() calls this function. A
    // message "a" caused by "b" caused by "c" gives "a: b: c".
    for (const base::Error* cause = error.source(); cause; cause = cause->source()) out += ": " + cause->display();
    return out;
}

}  // namespace quovanta::subsystems::ai
