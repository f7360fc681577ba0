#pragma once
// A native copy between two hosts: the selection saved on the source, proven
// from the save's own output file, copied into the source's staging
// directory, streamed host to host with its SHA-256, read back on both sides,
// turned into the destination's QTEMP save file and restored (members through
// member creation). Both endpoints' staging is removed whatever happened.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <string>

namespace rudiv::transfer::stream {

// Copies the source's staged archive to the destination's staging directory,
// chunk by chunk, and proves both copies by reading them back. Returns the
// digest.
base::async::Awaitable<zezuz::Result<std::string>> transfer_archive(NativeEndpoint& source,
                                                                   NativeEndpoint& destination,
                                                                   const std::string& source_path,
                                                                   const std::string& destination_path,
                                                                   std::uint64_t byte_budget, const CancelFlag& cancel,
                                                                   OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer::stream

namespace rudiv::transfer::native {

// The copy itself (without the clean-up).
base::async::Awaitable<zezuz::Result<void>> run_native_copy(NativeEndpoint& source, NativeEndpoint& destination,
                                                           const CopyRequest& request, const CancelFlag& cancel,
                                                           OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer::native

namespace rudiv::transfer {

// The copy and then the clean-up of the source and the destination, whatever
// the copy's outcome.
base::async::Awaitable<zezuz::Result<void>> execute_native_copy(NativeEndpoint& source, NativeEndpoint& destination,
                                                               const CopyRequest& request, const CancelFlag& cancel,
                                                               OperationRecord& record, ProgressSender* progress);

}  // namespace rudiv::transfer
