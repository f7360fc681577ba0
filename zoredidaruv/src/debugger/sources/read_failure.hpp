#pragma once
// The error of a compiled-source read that failed: a native source receipt
// that carried a host message instead of text, or a source too large for the
// bounded caches and responses. The text is all the error shows; the fields
// stay for diagnostics.

#include "zoredidaruv/src/debugger/mod.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zoredidaruv::debugger::sources {

class ReadFailure final : public base::Error {
public:
    enum class Reason : std::uint8_t {
        NativeReadFailed = 0,       // "native compiled source read failed"
        ViewBudget = 1,            // one view's text over its limit: "compiled source exceeds the bounded DAP source cache"
        CacheBudget = 2,           // the session's cached texts over theirs: the same text
        ResponseLimitExceeded = 3,  // "compiled source cannot fit the DAP response limit"
    };
    // How the host message of the receipt is classified.
    struct NativeMessage {
        std::optional<std::string> message_id;  // kept for a system CPF/CPD identifier only
        std::optional<std::uint32_t> severity;  // kept below 100 only
        bool system_message = false;            // from QCPFMSG in *LIBL or QSYS
    };

    Reason reason = Reason::NativeReadFailed;
    std::uint64_t utf8_bytes = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> response_bytes;
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::int32_t total = 0;
    NativeMessage native;

    std::string display() const override;
    std::string debug() const override;
};

// The Data error of a native source read the host refused with `message`.
ZezuzError native_source_read_failure(std::int32_t first, std::int32_t last, std::int32_t total,
                                      std::uint64_t utf8_bytes, const protocol::NativeEventMessage& message);

}  // namespace zoredidaruv::debugger::sources
