#pragma once
// The reader task of an SQL connection: reads every frame after the Hello,
// answers language-server control records itself (through the reply queue)
// and hands every other frame to the editor session, until the input is over.

#include "mount/src/sql_service/lsp_listener.hpp"
#include "mount/src/sql_service/transport.hpp"

#include "base/async/channel.hpp"

#include <boost/json/object.hpp>

namespace voduzo::sql_service {

inline constexpr std::size_t kReplyQueueRoom = 8;
inline constexpr std::size_t kRecentRequestIds = 64;

using SharedSignal = std::shared_ptr<base::async::WatchSender<bool>>;

namespace lsp {

base::async::Awaitable<void> run_sql_reader(std::shared_ptr<FrameReader> reader, SqlConnectionContext context,
                                            std::shared_ptr<EditorSession> session,
                                            base::async::WatchReceiver<bool> input_stop,
                                            base::async::Sender<boost::json::value> replies,
                                            SharedSignal session_ended);

// Handles one control record and gives its reply.
base::async::Awaitable<boost::json::object> handle_control(std::string_view frame, const SqlFrameProbe& probe,
                                                           SqlConnectionContext& context);

}  // namespace lsp

}  // namespace voduzo::sql_service
