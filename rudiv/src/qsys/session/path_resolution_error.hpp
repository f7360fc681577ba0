#pragma once
// The error of the host's IFS-path to QSYS-name conversion: the host message
// identifier and which host interface refused.

#include "ZEZUZ/src/error/error.hpp"

#include <string>

namespace rudiv::qsys::session::path_resolution {

enum class TargetApi : std::uint8_t { Unset, CvtPathToQsysObjName };

class PathResolutionError final : public base::Error {
public:
    PathResolutionError(std::string message_id, TargetApi target_api, std::string text)
        : message_id_(std::move(message_id)), target_api_(target_api), text_(std::move(text)) {}
    const std::string& message_id() const { return message_id_; }
    TargetApi target_api() const { return target_api_; }
    std::string display() const override { return text_; }
    std::string debug() const override { return "PathResolutionError(" + message_id_ + ", " + text_ + ")"; }

private:
    std::string message_id_;
    TargetApi target_api_;
    std::string text_;
};

// True when the error's source is a PathResolutionError with a set target
// interface and the message CPFA0A7.
bool is_cpfa0a7(const zezuz::ZezuzError& error);

}  // namespace rudiv::qsys::session::path_resolution
