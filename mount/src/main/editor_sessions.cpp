#include "mount/src/main/editor_sessions.hpp"

#include "DEVORO/editor/src/editor/editor_session.hpp"

namespace voduzo::main {

namespace {

namespace editor = devoro::editor;
namespace ss = sql_service;
namespace json = boost::json;

base::BoxedError boxed(const zezuz::ZezuzError& error) { return std::make_shared<const zezuz::ZezuzError>(error); }

// One editor session as an SQL connection uses it.
class EditorSessionLink final : public ss::EditorSession {
public:
    explicit EditorSessionLink(editor::SqlEditorHandle handle) : handle_(std::move(handle)) {}

    bool accept_frame(std::string frame) override {
        return editor::submit_request(*handle_.shared, frame) == editor::SubmitResult::Accepted;
    }
    void take_for_shutdown(ss::DisconnectReason reason) override {
        editor::session::take_for_shutdown(*handle_.shared, static_cast<std::uint8_t>(reason));
    }
    ss::OwnerAdmission admit_owner_request() override {
        auto& shared = *handle_.shared;
        std::lock_guard lock(shared.lock);
        const auto& guarded = shared.guarded;
        if (guarded.closing) return std::unexpected(ss::kOwnerGone);
        if (!guarded.published) return std::unexpected(ss::kOwnerGone);
        if (const auto* failure = std::get_if<editor::controller::OwnerFailure>(&*guarded.published)) {
            const auto code = static_cast<std::uint8_t>(*failure);
            return std::unexpected(code == 0 ? ss::kOwnerGone : code);
        }
        const auto& context = std::get<editor::SqlEditorContext>(*guarded.published);
        return ss::OwnerTicket{.owner_id = shared.route.ownerId,
                               .context_id = context.contextId,
                               .context_revision = context.contextRevision,
                               .owner_label = std::string(editor::controller::kEditorOwner),
                               .owner_kind = 3};
    }
    base::async::Awaitable<std::optional<json::value>> next_response() override {
        return editor::next_output(handle_);
    }
    void release_responses() override { take_for_shutdown(ss::DisconnectReason::OutputUnavailable); }
    base::async::Awaitable<ss::SessionEnd> wait_end() override {
        auto report = co_await editor::wait_final_report(handle_.view);
        if (!report) co_return std::unexpected(boxed(report.error()));
        co_return json::value(report->report);
    }
    std::optional<json::value> current_report() override {
        auto report = editor::final_report(handle_.view);
        if (!report) return std::nullopt;
        return json::value(report->report);
    }

private:
    editor::SqlEditorHandle handle_;
};

class MountEditorSessions final : public ss::EditorSessions {
public:
    MountEditorSessions(base::async::Executor executor, zezuz::SignedOnContext signed_on,
                        zezuz::connection::TlsConfigPtr tls, base::async::Clock* clock)
        : executor_(std::move(executor)), signed_on_(std::move(signed_on)), tls_(std::move(tls)), clock_(clock) {}

    base::Result<std::shared_ptr<ss::EditorSession>> start(const ss::SqlConnectionSettings& settings,
                                                           const ss::EditorRoute& route,
                                                           std::uint32_t idle_minutes) override {
        editor::SqlConnectionSettings connection{.host = settings.host,
                                                 .database_port = settings.port,
                                                 .target = {.server_name = settings.host, .tls = tls_},
                                                 .context = signed_on_,
                                                 .clock = clock_};
        auto started = editor::start_editor_session(
            executor_, std::move(connection),
            editor::SqlEditorRoute{route.zizir_ur, route.instance_id, route.owner_id}, idle_minutes);
        if (!started) return std::unexpected(boxed(started.error()));
        return std::make_shared<EditorSessionLink>(std::move(*started));
    }

private:
    base::async::Executor executor_;
    zezuz::SignedOnContext signed_on_;
    zezuz::connection::TlsConfigPtr tls_;
    base::async::Clock* clock_;
};

}  // namespace

std::shared_ptr<ss::EditorSessions> editor_sessions(base::async::Executor executor, zezuz::SignedOnContext signed_on,
                                                    zezuz::connection::TlsConfigPtr tls, base::async::Clock* clock) {
    return std::make_shared<MountEditorSessions>(std::move(executor), std::move(signed_on), std::move(tls), clock);
}

}  // namespace voduzo::main
