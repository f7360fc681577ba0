#pragma once
// The SQL editor sessions of the mount's SQL connections (each an editor
// session on the host's database server, opened with the mount's signed-on
// credentials) and the SQL language server of their language-server pipes.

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

// The SQL language server the language-server pipes run.
std::shared_ptr<sql_service::LanguageServer> language_server();

}  // namespace voduzo::main
