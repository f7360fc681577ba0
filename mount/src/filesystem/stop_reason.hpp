#pragma once
// Why a running mount stops: one byte on the mount's control channel. Apart
// from the context so that the mount program's entry can name it without
// the drive's whole context.

#include <cstdint>

namespace voduzo::filesystem {

// One byte on the mount's control channel; the entry reads only the first.
enum class StopReason : std::uint8_t { StopRequested = 0, DispatcherStopped = 1, ConnectionLost = 2 };

}  // namespace voduzo::filesystem
