#pragma once
// The host file-system service's handle on a worker's host sessions: the
// signed-on context (host name, sign-on state and TLS settings, all shared)
// from which the worker opens its sessions. Copies share it; source reads and
// one-shot operations carry one by value.

#include "ZEZUZ/src/connection/context.hpp"

namespace rudiv::filesystem {

using SharedSessionHandle = zezuz::SignedOnContext;

}  // namespace rudiv::filesystem
