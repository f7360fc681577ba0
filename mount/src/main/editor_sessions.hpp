#pragma once
// The SQL editor sessions of the mount's SQL connections: each connection's
// session is an editor session on the host's database server, opened with the
// mount's signed-on credentials.

#include "mount/src/sql_service/interfaces.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <memory>

namespace voduzo::main {

// Editor sessions started on `executor` with the mount's sign-on.
std::shared_ptr<sql_service::EditorSessions> editor_sessions(base::async::Executor executor,
                                                             zezuz::SignedOnContext signed_on,
                                                             zezuz::connection::TlsConfigPtr tls,
                                                             base::async::Clock* clock);

}  // namespace voduzo::main
