/*
 * Reads the client's frames one by one and routes them: language-server control records are
 * answered here through the reply queue, the rest go to the editor session. Authorize checks the
 * request against the session's ticket, starts the pipe when there is none, then enters the
 * document in the owner table and in the listener's own set, undoing the table entry if a later
 * check fails. The context belongs to this one task, so its fields need no lock; only the
 * authorization record is shared with the pipe's task. However the loop ends, the listener is
 * detached and the session is marked closing.
 */
#include "mount/src/sql_service/reader.hpp"
#include "mount/src/sql_service/records.hpp"

#include "mount/src/sql_service/records.hpp"

#include <algorithm>

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;
namespace json = boost::json;

json::object ok_result() {
    json::object result;
    result["ok"] = true;
    return result;
}

Awaitable<json::object> authorize(const Control& control, SqlConnectionContext& context) {
    if (!control.document_uri || !document_uri_is_valid(*control.document_uri) || !control.context_id ||
        !identity_text_is_valid(*control.context_id) || !control.context_revision ||
        !identity_text_is_valid(*control.context_revision))
        co_return refused_result(ControlRefusal::InvalidRequest);
    // The context holds the session weakly; if it is already gone, the request is refused with the
    // owner-gone code, as if the owner had said so.
    auto session = context.session.lock();
    const OwnerAdmission ticket = session ? session->admit_owner_request() : std::unexpected(kOwnerGone);
    if (!ticket) co_return refused_result(refusal_for_owner_code(ticket.error()));
    // A ticket alone is not enough: once the end has been signalled, no new document is let in.
    if (context.session_ended.borrow()) co_return refused_result(ControlRefusal::ContextChanged);
    if (ticket->context_id != *control.context_id || ticket->context_revision != *control.context_revision)
        co_return refused_result(ControlRefusal::ContextChanged);
    // A finished pipe cannot take another client, so it is joined and cleared first and the next
    // step makes a new one with a new name.
    if (context.listener && lsp::listener_is_finished(*context.listener)) co_await lsp::detach_lsp_listener(context);
    if (!context.listener) {
        auto started = lsp::start_lsp_listener(context, context.session_ended);
        if (!started) co_return refused_result(ControlRefusal::TransportUnavailable);
        context.listener.emplace(std::move(*started));
    }
    LspListener& listener = *context.listener;
    const std::string& uri = *control.document_uri;
    auto entered = listener.table->authorize_document(uri, session);
    if (!entered) co_return refused_result(refusal_for_owner_code(entered.error()));
    // The table reports the context it entered the document under, which may have moved on since
    // the ticket was read, so it is compared again and the entry taken back on a mismatch.
    if (entered->context_id != *control.context_id || entered->context_revision != *control.context_revision) {
        listener.table->release_document(uri);
        co_return refused_result(ControlRefusal::ContextChanged);
    }
    bool admitted = false;
    {
        std::lock_guard lock(listener.authorization->mutex);
        auto& documents = listener.authorization->documents;
        // With 16 documents held, a new one is refused but a repeat of one of the 16 still passes.
        // The closed check must share the lock with the insert, or a document could enter after
        // the ending task had emptied the set and never be released.
        if (!listener.authorization->closed && (documents.size() < kAuthorizedDocuments || documents.contains(uri))) {
            documents.insert(uri);
            admitted = true;
        }
    }
    if (!admitted) {
        listener.table->release_document(uri);
        co_return refused_result(ControlRefusal::Unavailable);
    }
    json::object result = ok_result();
    result["endpoint"] = listener.endpoint;
    co_return result;
}

json::object release_document(const Control& control, SqlConnectionContext& context) {
    // A release names a document and nothing else; context fields make it invalid. Without a
    // listener, or for a document not in the set, the answer is still ok.
    if (control.context_id || control.context_revision || !control.document_uri ||
        !document_uri_is_valid(*control.document_uri))
        return refused_result(ControlRefusal::InvalidRequest);
    if (context.listener) {
        {
            std::lock_guard lock(context.listener->authorization->mutex);
            context.listener->authorization->documents.erase(*control.document_uri);
        }
        context.listener->table->release_document(*control.document_uri);
    }
    return ok_result();
}

}  // namespace

Awaitable<json::object> lsp::handle_control(std::string_view frame, const SqlFrameProbe& probe,
                                            SqlConnectionContext& context) {
    // The reply takes its id from the probe, since the full record may have failed to parse.
    auto reply = [&](json::object result) { return control_reply(context.settings, probe.request_id, std::move(result)); };
    auto control = read_control(frame);
    if (!control || control->version != 1 || control->type != "lspControl" || !request_id_is_valid(control->request_id))
        co_return reply(refused_result(ControlRefusal::InvalidRequest));
    auto& recent = context.recent_request_ids;
    if (std::find(recent.begin(), recent.end(), control->request_id) != recent.end())
        co_return reply(refused_result(ControlRefusal::InvalidRequest));
    if (recent.size() >= kRecentRequestIds) recent.pop_front();
    // The id is recorded before the operation runs, so a refused operation uses it up too. The
    // window holds 64 ids: the 65th pushes out the first, which would then be accepted again.
    recent.push_back(control->request_id);
    switch (control->operation) {
        case ControlOperation::Authorize: co_return reply(co_await authorize(*control, context));
        case ControlOperation::ReleaseDocument: co_return reply(release_document(*control, context));
        case ControlOperation::Detach:
            if (control->document_uri || control->context_id || control->context_revision)
                co_return reply(refused_result(ControlRefusal::InvalidRequest));
            co_await detach_lsp_listener(context);
            co_return reply(ok_result());
    }
    co_return reply(refused_result(ControlRefusal::InvalidRequest));
}

Awaitable<void> lsp::run_sql_reader(std::shared_ptr<FrameReader> reader, SqlConnectionContext context,
                                    std::shared_ptr<EditorSession> session, base::async::WatchReceiver<bool> input_stop,
                                    base::async::Sender<json::value> replies, SharedSignal session_ended) {
    auto& clock = *context.environment->clock;
    for (;;) {
        auto outcome = co_await transport::read_sql_frame_or_stop(*reader, clock, input_stop);
        // A stop leaves the session-ended signal alone, unlike the two ends of input below.
        if (std::holds_alternative<Stopped>(outcome)) break;
        if (std::holds_alternative<EndOfInput>(outcome)) {
            session->take_for_shutdown(DisconnectReason::InputClosed);
            session_ended->send(true);
            break;
        }
        if (std::holds_alternative<base::BoxedError>(outcome)) {
            session->take_for_shutdown(DisconnectReason::InputUnavailable);
            session_ended->send(true);
            break;
        }
        std::string frame = std::get<std::string>(std::move(outcome));
        const SqlFrameProbe probe = probe_sql_frame(frame);
        if (probe.lsp_control) {
            auto answer = co_await handle_control(frame, probe, context);
            // If the reply cannot be queued, the client would not learn the outcome or the
            // endpoint, so the listener is withdrawn; reading goes on.
            if (!replies.try_send(json::value(std::move(answer)))) co_await detach_lsp_listener(context);
            continue;
        }
        if (!session->accept_frame(std::move(frame))) {
            session_ended->send(true);
            break;
        }
        // A close frame signals the end only after the session has taken it, and the loop keeps
        // reading until the input ends, a stop comes or a frame is refused.
        if (probe.close) session_ended->send(true);
    }
    co_await detach_lsp_listener(context);
    // The first reason given wins, so after an end of input this leaves InputClosed in place; it
    // counts for the paths that gave none, such as a stop.
    session->take_for_shutdown(DisconnectReason::InputUnavailable);
}

}  // namespace voduzo::sql_service
