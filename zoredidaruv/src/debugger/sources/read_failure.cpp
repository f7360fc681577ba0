#include "zoredidaruv/src/debugger/sources/read_failure.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::sources {

namespace {

std::string optional_text(const auto& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
        return "Some(" + base::debug_quote(*value) + ")";
    else return "Some(" + std::to_string(*value) + ")";
}

std::string_view reason_name(ReadFailure::Reason reason) {
    switch (reason) {
        case ReadFailure::Reason::NativeReadFailed:
            return "NativeReadFailed";
        case ReadFailure::Reason::ViewBudget:
            return "ViewBudget";
        case ReadFailure::Reason::CacheBudget:
            return "CacheBudget";
        case ReadFailure::Reason::ResponseLimitExceeded:
            return "ResponseLimitExceeded";
    }
    return "NativeReadFailed";
}

bool is_system_identifier(std::string_view id) {
    return id.size() == 7 && (id.starts_with("CPF") || id.starts_with("CPD")) &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string ReadFailure::display() const {
    switch (reason) {
        case Reason::NativeReadFailed:
            return "native compiled source read failed";
        case Reason::ViewBudget:
        case Reason::CacheBudget:
            return "compiled source exceeds the bounded DAP source cache";
        case Reason::ResponseLimitExceeded:
            return "compiled source cannot fit the DAP response limit";
    }
    return "native compiled source read failed";
}

std::string ReadFailure::debug() const {
    return "ReadFailure { reason: " + std::string(reason_name(reason)) + ", utf8_bytes: " + std::to_string(utf8_bytes) +
           ", limit: " + optional_text(limit) + ", response_bytes: " + optional_text(response_bytes) +
           ", first: " + std::to_string(first) + ", last: " + std::to_string(last) +
           ", total: " + std::to_string(total) + ", native: { message_id: " + optional_text(native.message_id) +
           ", severity: " + optional_text(native.severity) +
           ", system_message: " + (native.system_message ? "true" : "false") + " } }";
}

ZezuzError native_source_read_failure(std::int32_t first, std::int32_t last, std::int32_t total,
                                      std::uint64_t utf8_bytes, const protocol::NativeEventMessage& message) {
    ReadFailure failure;
    failure.native.system_message = message.message_file == "QCPFMSG" &&
                                    (message.message_file_library == "*LIBL" || message.message_file_library == "QSYS");
    if (failure.native.system_message && is_system_identifier(message.message_id))
        failure.native.message_id = message.message_id;
    if (message.severity < 100) failure.native.severity = message.severity;
    failure.utf8_bytes = utf8_bytes;
    failure.first = first;
    failure.last = last;
    failure.total = total;
    return zezuz::error::with_category(zezuz::ErrorCategory::Data, base::box<ReadFailure>(std::move(failure)));
}

}  // namespace zoredidaruv::debugger::sources
