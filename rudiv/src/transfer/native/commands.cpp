/*
 * Runs CL commands and object listings on an endpoint's command session through run_native_command
 * and returns transport trouble as error values. run_copy_command sends, checks and records one
 * command; run_cleanup_command wraps it in a time limit of its own and forgives one message id.
 * They share the endpoint's command_transport_usable flag: once a step leaves it clear, the
 * connection is dropped and later commands are refused.
 */
#include "rudiv/src/transfer/native/commands.hpp"

#include "base/error.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

namespace rudiv::transfer::native {

zezuz::error::ZezuzError command_transport_unusable() {
    return zezuz::error::with_category(zezuz::error::ErrorCategory::Connection,
                                       base::IoError(base::IoErrorKind::NotConnected,
                                                     "library-copy command transport is unusable"));
}

zezuz::error::ZezuzError timed_out(std::string text) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::TimedOut, std::move(text)));
}

void end_unusable_command_session(NativeEndpoint& endpoint) {
    if (!endpoint.command_transport_usable) {
        endpoint.command.reset();
    }
}

base::async::Awaitable<zezuz::Result<void>> run_copy_command(NativeEndpoint& endpoint, std::string command,
                                                            OperationRecord& record) {
    // The lambda holds command by reference. The string lives in this coroutine's frame and may be
    // moved into the record only after the await has ended.
    auto run = run_native_command(
        endpoint, [&command](qsys::CommandSession& session) { return qsys::session::run_cl_command(session, command); });
    auto reply = co_await std::move(run);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // The check has to read the reply before the next line moves it away. A command the host
    // failed is recorded too; a transport error returned above leaves no record.
    auto checked = check_command_return_code(*reply);
    record.commands.push_back(CommandRecord{std::move(command), std::move(*reply), endpoint.role});
    co_return checked;
}

base::async::Awaitable<zezuz::Result<void>> run_cleanup_command(NativeEndpoint& endpoint, std::string command,
                                                               std::string_view tolerated_id, OperationRecord& record) {
    // The count shows later whether this step added a record. If it did not, no reply came, and
    // back() would be the reply of an earlier command or would not exist.
    const std::size_t before = record.commands.size();
    auto step = run_copy_command(endpoint, std::move(command), record);
    auto raced = co_await base::async::timeout(*endpoint.limits.clock, endpoint.limits.cleanup, std::move(step));
    if (!raced) {
        // The abandoned command left the flag clear and its connection closed.
        endpoint.command_transport_usable = false;
        end_unusable_command_session(endpoint);
        co_return std::unexpected(timed_out("library-copy cleanup command timed out"));
    }
    if (*raced || record.commands.size() == before) {
        co_return std::move(*raced);
    }
    // The id may stand anywhere in the reply. For example, RMVLNK for a file already gone fails
    // with CPFA0A9, which staging passes as tolerated, and the step succeeds.
    for (const auto& message : record.commands.back().reply.messages) {
        if (message.id == tolerated_id) {
            co_return zezuz::Result<void>{};
        }
    }
    co_return std::move(*raced);
}

}  // namespace rudiv::transfer::native

namespace rudiv::transfer::restore {

base::async::Awaitable<zezuz::Result<std::vector<qsys::ObjectListEntry>>> run_restore_command(NativeEndpoint& endpoint,
                                                                                              std::string library) {
    auto list = native::run_native_command(endpoint, [&library](qsys::CommandSession& session) {
        return qsys::session::list_objects(session, "*ALL", library, "ALL");
    });
    co_return co_await std::move(list);
}

base::async::Awaitable<zezuz::Result<std::map<ObjectKey, std::string>>> list_library_objects(NativeEndpoint& endpoint,
                                                                                             std::string library) {
    auto listed = co_await run_restore_command(endpoint, std::move(library));
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    std::map<ObjectKey, std::string> objects;
    for (auto& entry : *listed) {
        // The listing's type gets a leading asterisk to fit the key, so PGM becomes *PGM. If a key
        // came twice, emplace would keep the first entry.
        objects.emplace(ObjectKey{std::move(entry.name), "*" + entry.object_type}, std::move(entry.attribute));
    }
    co_return objects;
}

}  // namespace rudiv::transfer::restore
