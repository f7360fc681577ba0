#pragma once
// The broker pipe's listener: one socket in the per-user socket directory,
// made by the first-instance rule (a live server on the name fails the bind),
// 0600, whose clients are admitted only when they run as the broker's user;
// a refused client is closed before a byte is read or written.

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace mount_sql::runtime::lifecycle {

struct PipeListener {
    std::unique_ptr<platform::local_pipe::PipeListener> pipe;  // none once closed
};

// Binds `pipe_name` in `socket_directory` (which must be private). `own_uid`
// is the user whose clients are admitted.
base::Result<PipeListener> bind_listener(const boost::asio::any_io_executor& executor,
                                         const std::string& socket_directory, const std::string& pipe_name,
                                         uid_t own_uid = ::geteuid());

// The next admitted client; "Listener closed" (Other) once the listener is.
base::async::Awaitable<base::Result<platform::local_pipe::Socket>> listen_pipe(PipeListener& listener);

}  // namespace mount_sql::runtime::lifecycle
