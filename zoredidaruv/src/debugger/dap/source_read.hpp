#pragma once
// Source members read for the debugger by the mount: the debugger hands a
// request to the source provider in the connection settings' second slot and
// keeps the started work in the metadata session's source slot, so that the
// session can later tell whether its source work ended cleanly. A slot takes
// one read: the work is started once, its outcome is taken once, an outcome
// that answers another request is refused, and a read whose end the provider
// could not confirm is reported with the caller's own message.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/secure_buffer.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zoredidaruv::debugger::dap::source_read {

struct SourceReadRequest {
    std::string library;
    std::string file;
    std::string member;
    // /QSYS.LIB/<library>.LIB/<file>.FILE/<member>.MBR
    std::string path;
    std::uint64_t record_length = 0;
    std::optional<std::uint16_t> ccsid;
    std::uint64_t limit = 0;
    friend bool operator==(const SourceReadRequest&, const SourceReadRequest&) = default;
};

// Connecting, reading and shutting the provider's connection down.
struct SourceTimeLimits {
    base::async::Duration connect = std::chrono::seconds(15);
    base::async::Duration read = std::chrono::seconds(15);
    base::async::Duration shutdown = std::chrono::seconds(5);
};

// What a provider's work ends with.
struct SourceOutcome {
    // The request the work answered.
    SourceReadRequest request;
    Result<base::SecureBuffer> result;
    // The provider saw its host work end (its connection closed in order).
    bool close_confirmed = false;
};

// One started read.
class SourceWork {
public:
    virtual ~SourceWork() = default;
    virtual const SourceReadRequest& request() const = 0;
    // Asks the work to finish (it is cancelled where it stands).
    virtual void close() = 0;
    // Runs to the work's end; called once.
    virtual base::async::Awaitable<SourceOutcome> settle() = 0;
};

// The mount's source reader, in the settings' second provider slot.
class SourceProvider {
public:
    virtual ~SourceProvider() = default;
    virtual Result<std::unique_ptr<SourceWork>> start_source_work(const zezuz::SignedOnContext& context,
                                                                  std::uint16_t file_port, SourceReadRequest request,
                                                                  SourceTimeLimits limits) = 0;
};

inline constexpr std::uint8_t kSourceVerified = 255;

// The source slot of a metadata session.
struct SourceMetadataSession {
    std::unique_ptr<SourceWork> pending;
    bool settled = false;
    // What the settlement recorded: whether there is an outcome, whether it
    // failed, and whether the provider confirmed its end.
    bool has_outcome = false;
    bool outcome_failed = false;
    bool close_confirmed = false;
    // 255, or the category of the last failure.
    std::uint8_t status = kSourceVerified;
};

inline constexpr std::string_view kSourceCloseUnverified = "source metadata session close unverified";

// Reads one member through the provider into the slot and returns its bytes;
// a successful read whose end the provider did not confirm fails with
// Protocol `close_message`.
base::async::Awaitable<Result<base::SecureBuffer>> read_source(SourceReadRequest request,
                                                               SourceMetadataSession& slot,
                                                               const DebuggerConnectionSettings& settings,
                                                               std::string_view close_message);

struct NothingToSettle {};

// Waits for the slot's pending work and checks that it answered its own
// request; nothing when there is no pending work.
base::async::Awaitable<Result<std::variant<NothingToSettle, SourceOutcome>>> settle_source_operation(
    SourceMetadataSession& slot);

// Brings a slot to its end whatever its state (a pending work is told to
// finish first) and reports whether its source work ended cleanly: Protocol
// "source metadata session close unverified" for a read the provider could
// not confirm the end of, "source work failed after local settlement" with
// the failure's category for a failed one.
base::async::Awaitable<Result<void>> settle_source_session(SourceMetadataSession& slot);

}  // namespace zoredidaruv::debugger::dap::source_read
