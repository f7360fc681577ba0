/*
 * Takes a session from the Started receipt to the point where the client may configure it.
 * build_native_engine checks the receipt against the request, build_runtime_state moves the engine
 * and the channel into the session state, and answer_startup_ready sends the owed launch or attach
 * answer once the sources allow it. That last function can be called repeatedly: it returns no
 * messages while something is still awaited, and none after the answer has gone.
 * check_configuration_ready then tests the state it left behind.
 */
#include "zoredidaruv/src/debugger/dap/native/startup_ready.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/behaviour.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"

#include <boost/json/array.hpp>

namespace zoredidaruv::debugger::dap::native {

namespace json = boost::json;
using runtime::Messages;
using runtime::NativeRuntimeState;

namespace {

constexpr std::uint64_t kMinMessageLimit = 1024;
constexpr std::uint64_t kMaxMessageLimit = 16 * 1024 * 1024;

// Read from the shared channel state, the same flag that decides in build_runtime_state whether
// cleanup may end the job.
bool attach_mode(const NativeRuntimeState& state) {
    return server::channel::read_channel_status(*state.channel_state).external_target;
}

// An attach to a service program without a module shows no main view.
bool main_view_optional(const NativeRuntimeState& state) {
    return attach_mode(state) && state.sources.program_kind == 1 && !state.requested_module;
}

class RealRuntimeServices final : public runtime::NativeRuntimeServices {
public:
    Result<std::unique_ptr<runtime::NativeEngine>> new_native_engine(runtime::EngineRequest request) override {
        auto engine = build_native_engine(std::move(request));
        if (!engine) return std::unexpected(std::move(engine).error());
        return std::unique_ptr<runtime::NativeEngine>(std::move(*engine));
    }
    Result<std::unique_ptr<NativeRuntimeState>> build_runtime_state(
        server::channel::NativeChannel channel, std::unique_ptr<runtime::NativeEngine> engine) override {
        // Only an engine made by build_native_engine has the checked receipt data needed here; a
        // null pointer or another engine type fails the cast and gives the error.
        auto* started = dynamic_cast<StartedEngine*>(engine.get());
        if (!started) return std::unexpected(protocol_error("native engine requires its exact affirmative owned Started receipt"));
        return native::build_runtime_state(std::move(channel), std::move(*started));
    }
};

}  // namespace

Result<std::unique_ptr<StartedEngine>> build_native_engine(runtime::EngineRequest request) {
    if (request.message_limit < kMinMessageLimit || request.message_limit > kMaxMessageLimit)
        return std::unexpected(invalid_input_error("invalid native DAP message limit"));
    const auto status = server::channel::read_channel_status(*request.channel_state);
    if (!status.start_written)
        return std::unexpected(protocol_error("native engine requires a transmitted owned bootstrap"));
    const auto* started = std::get_if<protocol::StartedEvent>(&request.started_receipt);
    // A receipt that carries a host message is refused even if its other fields would match.
    if (!started || started->message)
        return std::unexpected(protocol_error("native engine requires its exact affirmative owned Started receipt"));
    const bool attach = request.expected_job.has_value();
    // The library, program, kind and job format must fit in both modes. An attach must also report
    // the very job that was asked for, while a launch has no job to compare and needs the
    // affirmative mark instead. The channel has to agree on which mode this is.
    const bool identity = started->library == request.target.library && started->program == request.target.program &&
                          started->program_kind == request.target.kind && parse_owned_job_identity(started->job) &&
                          (!attach || started->job == *request.expected_job) &&
                          server::channel::read_channel_status(*request.channel_state).external_target == attach &&
                          (attach || started->affirmative);
    if (!identity) return std::unexpected(protocol_error("native engine Started identity mismatch"));
    auto sources = sources::new_compiled_sources(request.target.library, request.target.program, request.target.kind);
    if (!sources) return std::unexpected(std::move(sources).error());
    auto engine = std::make_unique<StartedEngine>();
    engine->sources = std::move(*sources);
    engine->job = started->job;
    // Moved only now because the checks above still read the channel state through the request.
    engine->channel_state = std::move(request.channel_state);
    engine->cleanup_report = std::move(request.cleanup_report);
    engine->message_limit = request.message_limit;
    return engine;
}

std::unique_ptr<NativeRuntimeState> build_runtime_state(server::channel::NativeChannel channel, StartedEngine engine) {
    auto state = std::make_unique<NativeRuntimeState>();
    // A launched job belongs to the session: its cleanup may end it, once.
    if (!server::channel::read_channel_status(*engine.channel_state).external_target)
        server::channel::arm_target_end(*engine.channel_state);
    // The cleanup report learns the job while the engine still owns both pointers; they are moved
    // into the state further down.
    engine.cleanup_report->store_target_job(engine.job);
    state->target_job = engine.job;
    state->thread_name = engine.job;
    state->sources = std::move(engine.sources);
    state->channel_state = std::move(engine.channel_state);
    state->cleanup_report = std::move(engine.cleanup_report);
    state->message_limit = engine.message_limit;
    // Taken from the channel before the next statement moves it away.
    state->data_version = channel.data_version();
    state->channel.emplace(std::move(channel));
    state->behaviour = runtime::engine_behaviour();
    return state;
}

std::shared_ptr<runtime::NativeRuntimeServices> native_runtime_services() {
    return std::make_shared<RealRuntimeServices>();
}

Result<Messages> answer_startup_ready(NativeRuntimeState& state) {
    // An answer already given, or an inventory still empty, means there is nothing to send yet.
    if (!state.owed_startup_answer || state.sources.sources.empty()) return Messages{};
    const bool attach = attach_mode(state);
    // An attach is answered only after the halt has been verified; a launch does not wait for
    // this.
    if (attach && !state.native.halt_verified) return Messages{};
    if (main_view_optional(state)) {
        // Clears any earlier choice, so this kind of attach goes on without a main view.
        state.main_view.reset();
    } else {
        auto chosen = sources::preferred_main_view(state.sources, state.requested_module);
        if (!chosen) return std::unexpected(std::move(chosen).error());
        state.main_view = chosen->view;
    }
    // An OPM program is answered only after the text of its main view has been read and checked,
    // which takes at least two calls when that text is not cached yet.
    if (state.sources.opm_preview) {
        if (!state.main_view) return std::unexpected(conflict_error("OPM compiled source has not completed private preview admission"));
        const auto found = sources::find_reference_by_name(state.sources, state.main_view->view_id);
        if (!found) return std::unexpected(invalid_input_error(sources::kUnknownReference));
        auto body = sources::source_content_body(state.sources, found->first);
        if (!body) return std::unexpected(std::move(body).error());
        // No body means that the text is not cached. The pending mark lets the first call start
        // the read and later calls just wait, so the page is not queued twice.
        if (!*body) {
            if (!state.opm_preview_pending) {
                // Must come before build_page_request, which fails without a pending read.
                if (auto begun = sources::begin_source_read(state.sources, found->first); !begun)
                    return std::unexpected(std::move(begun).error());
                state.opm_preview_pending = found->first;
                state.source_page_receipt_deadline = deadline_after(state.clock->now(), seconds(15));
                auto page = sources::pages::build_page_request(state.sources);
                if (!page) return std::unexpected(std::move(page).error());
                // The page is only queued here, not marked as sent.
                state.outbox.push_back({505, server::channel::CommandKind::Inspection, std::move(*page)});
            }
            return Messages{};
        }
        if (auto admitted = sources::check_explicit_cl_arguments(state.sources, state.main_view->view_id); !admitted)
            return std::unexpected(admitted.error());
    }
    auto loaded = sources::loaded_sources_body(state.sources);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    // The inventory is checked before the owed answer is cleared, so an error up to this point
    // leaves the answer still owed.
    const auto* listed = loaded->if_contains("sources");
    if (!listed || !listed->is_array()) return std::unexpected(protocol_error("invalid source inventory"));

    state.startup_receipt_deadline.reset();
    const auto seq = *state.owed_startup_answer;
    // The sequence number is copied first; clearing it makes later calls return at the top, so the
    // request is answered once.
    state.owed_startup_answer.reset();

    // The client gets the sources first, then the response, then initialized, which in the Debug
    // Adapter Protocol invites it to send its configuration.
    Messages messages;
    for (const auto& source : listed->get_array()) {
        json::object body;
        body["reason"] = "new";
        body["source"] = source;
        messages.push_back(json::object{{"type", "event"}, {"event", "loadedSource"}, {"body", std::move(body)}});
    }
    messages.push_back(json::object{{"type", "response"},
                                    {"request_seq", seq},
                                    {"command", attach ? "attach" : "launch"},
                                    {"success", true}});
    messages.push_back(json::object{{"type", "event"}, {"event", "initialized"}});
    return messages;
}

Result<void> check_configuration_ready(const NativeRuntimeState& state) {
    if (state.sources.opm_preview) {
        // The argument check is repeated against the current main view, and it counts only when no
        // answer is owed and no preview is pending.
        const bool admitted = !state.owed_startup_answer && !state.opm_preview_pending && state.main_view &&
                              sources::check_explicit_cl_arguments(state.sources, state.main_view->view_id);
        if (!admitted) return std::unexpected(conflict_error("OPM compiled source has not completed private preview admission"));
        return {};
    }
    // For other programs a chosen main view is enough by itself.
    if (state.main_view) return {};
    // The one case that is ready without a main view has to show in other ways that startup is
    // over: answer given, halt verified and sources listed.
    if (main_view_optional(state) && !state.owed_startup_answer && state.native.halt_verified &&
        !state.sources.sources.empty())
        return {};
    return std::unexpected(conflict_error("native compiled SOURCE configuration is not ready"));
}

}  // namespace zoredidaruv::debugger::dap::native
