#pragma once
// The errors of the AI subsystem: a fixed message (often naming the path
// concerned) with the underlying failure as its cause. The client and the
// fatal event see the message alone; the process's last words and the debug
// form carry the whole chain, each cause after ": ".

#include "base/error.hpp"

#include <string>

namespace quovanta::subsystems::ai {

class AiError final : public base::Error {
public:
    explicit AiError(std::string message, base::BoxedError cause = nullptr)
        : message_(std::move(message)), cause_(std::move(cause)) {}
    std::string display() const override { return message_; }
    std::string debug() const override;
    const base::Error* source() const override { return cause_.get(); }

private:
    std::string message_;
    base::BoxedError cause_;
};

base::BoxedError ai_error(std::string message, base::BoxedError cause = nullptr);
// The cause from an errno value or a std::error_code.
base::BoxedError ai_error_errno(std::string message, int code);
base::BoxedError ai_error_code(std::string message, const std::error_code& code);

// The error's text followed by each cause's, separated by ": ".
std::string error_chain(const base::Error& error);

}  // namespace quovanta::subsystems::ai
