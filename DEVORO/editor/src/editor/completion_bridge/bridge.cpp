#include "DEVORO/editor/src/editor/completion_bridge/bridge.hpp"

#include "base/async/task.hpp"

#include "DEVORO/editor/src/editor/catalog_details.hpp"
#include "DEVORO/editor/src/editor/catalog_target_hover.hpp"
#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/src/lsp/convert/completion_reply.hpp"

namespace devoro::editor::completion_bridge {

namespace {

namespace asio = boost::asio;

std::uint8_t trigger_byte(lsp::TriggerClass trigger) { return static_cast<std::uint8_t>(trigger); }

// The controller's answer as it arrives, with the waker of whoever polls for it.
struct Arrival {
    std::mutex lock;
    std::optional<lsp::OwnerOutcome> outcome;
    std::optional<lsp::LspWaker> waker;

    void deliver(lsp::OwnerOutcome value) {
        std::optional<lsp::LspWaker> wake;
        {
            std::lock_guard guard(lock);
            outcome = std::move(value);
            wake = std::exchange(waker, std::nullopt);
        }
        if (wake && *wake) (*wake)();
    }
};

lsp::OwnerOutcome outcome_of(std::optional<controller::CatalogAnswer> answer) {
    // A controller that went away without answering: the session is gone.
    if (!answer) return lsp::owner_refusal_error(lsp::LspBridgeStatus::unavailable);
    if (!*answer) return lsp::owner_refusal_error(answer->error());
    if ((*answer)->completion) {
        return lsp::OwnerCompletion{std::move(*(*answer)->completion), lsp::kEditorOwnerKind};
    }
    // Without the typed result, the body is the editor's completion reply.
    auto result = lsp::convert::completion_result_from_reply((*answer)->body);
    if (!result) return lsp::owner_refusal_error(lsp::LspBridgeStatus::internal);
    return lsp::OwnerCompletion{std::move(*result), lsp::kEditorOwnerKind};
}

class Operation final : public lsp::OwnerOperation {
public:
    Operation(std::shared_ptr<Arrival> arrival, base::async::JoinHandle<void> wait)
        : arrival_(std::move(arrival)), wait_(std::move(wait)) {}
    ~Operation() override { wait_.abort(); }

    std::optional<lsp::OwnerOutcome> poll(const lsp::LspWaker& waker) override {
        std::lock_guard guard(arrival_->lock);
        if (arrival_->outcome) return std::exchange(arrival_->outcome, std::nullopt);
        arrival_->waker = waker;
        return std::nullopt;
    }

private:
    std::shared_ptr<Arrival> arrival_;
    base::async::JoinHandle<void> wait_;
};

class Ready final : public lsp::OwnerOperation {
public:
    explicit Ready(lsp::OwnerOutcome outcome) : outcome_(std::move(outcome)) {}
    std::optional<lsp::OwnerOutcome> poll(const lsp::LspWaker&) override { return std::exchange(outcome_, std::nullopt); }

private:
    std::optional<lsp::OwnerOutcome> outcome_;
};

base::async::Awaitable<void> await_answer(base::async::OneshotReceiver<controller::CatalogAnswer> answer,
                                          std::shared_ptr<Arrival> arrival) {
    auto received = co_await answer.recv();
    arrival->deliver(outcome_of(std::move(received)));
}

// The names of a hover target, for the language server's test of its need.
lsp::HoverTargetNames target_names(const controller::HoverTarget& target) {
    const auto name = [](const sql::metadata::CatalogName& n) { return lsp::HoverTargetName{n.sqlName, n.systemName}; };
    if (const auto* c = std::get_if<controller::ColumnHoverTarget>(&target))
        return {lsp::HoverTargetKind::Column, name(c->column.schema), name(c->column.table), name(c->column.name)};
    if (const auto* o = std::get_if<controller::ObjectHoverTarget>(&target))
        return {lsp::HoverTargetKind::Object, name(o->object.schema), name(o->object.name), {}};
    const auto& s = std::get<controller::SchemaHoverTarget>(target);
    return {lsp::HoverTargetKind::Schema, name(s.schema.name), {}, {}};
}

// A column hover first; when the controller finds no column, the object or
// schema of that name. A column the need names as a column of a named object
// is shown with the query column's projected output.
base::async::Awaitable<void> await_hover(std::shared_ptr<SqlEditorShared> shared,
                                         controller::LspCatalogRequest request,
                                         std::optional<lsp::HoverCatalogNeed> need, std::shared_ptr<Arrival> arrival) {
    for (int pass = 0; pass < 2; ++pass) {
        const bool object_hover = pass == 1;
        auto submitted = controller::submit_lsp_request(*shared, request, controller::LspRequestKind::hover, object_hover);
        if (!submitted) {
            arrival->deliver(lsp::owner_refusal_error(submitted.error()));
            co_return;
        }
        auto answer = co_await submitted->recv();
        if (!answer) {
            arrival->deliver(lsp::owner_refusal_error(lsp::LspBridgeStatus::unavailable));
            co_return;
        }
        if (!*answer) {
            arrival->deliver(lsp::owner_refusal_error(answer->error()));
            co_return;
        }
        if (const auto& target = (*answer)->hover) {
            const auto* column = std::get_if<controller::ColumnHoverTarget>(&*target);
            const auto names = target_names(*target);
            const bool projected =
                column && need && need->kind == lsp::HoverNeedKind::ColumnOfNamedObject && lsp::accepts_target(need, names);
            auto hover = projected ? lsp::catalog_hover_contents(*column, need->projected)
                                   : lsp::convert::catalog_target_hover(*target);
            if (!hover) {
                arrival->deliver(lsp::LspError{hover.error() == lsp::AnswerFailure::ResponseLimit ? -32803 : -32603,
                                               hover.error() == lsp::AnswerFailure::ResponseLimit
                                                   ? "LSP request or response limit reached"
                                                   : "Invalid backend completion result"});
                co_return;
            }
            const auto range = std::visit([](const auto& t) { return t.range; }, *target);
            arrival->deliver(lsp::OwnerCatalogHover{std::move(*hover), range, names});
            co_return;
        }
    }
    arrival->deliver(lsp::OwnerNothing{});
}

class EditorOwner final : public lsp::LspOwner {
public:
    EditorOwner(std::shared_ptr<SqlEditorShared> shared, base::async::Executor executor)
        : shared_(std::move(shared)), executor_(std::move(executor)) {}

    std::expected<lsp::OwnerContext, lsp::LspBridgeStatus> admit_owner_request() override {
        std::lock_guard guard(shared_->lock);
        auto context = controller::bridge_owner_context(shared_->guarded, shared_->route.ownerId);
        if (!context) return std::unexpected(context.error());
        return lsp::OwnerContext{std::move(context->ownerId), std::move(context->contextId),
                                 std::move(context->contextRevision), std::move(context->owner),
                                 lsp::kEditorOwnerKind};
    }

    std::unique_ptr<lsp::OwnerOperation> complete(lsp::PositionRequest request,
                                                  std::shared_ptr<lsp::InFlightLspRequest> in_flight) override {
        switch (request.method) {
            case lsp::PositionMethod::Hover:
                if (request.keyword) return std::make_unique<Ready>(lsp::OwnerKeywordHover{*request.keyword});
                if (!request.hoverName) return std::make_unique<Ready>(lsp::OwnerNothing{});
                break;
            case lsp::PositionMethod::SignatureHelp:
                return std::make_unique<Ready>(lsp::OwnerSignature{request.function});
            case lsp::PositionMethod::Completion:
                break;
        }
        controller::LspCatalogRequest catalog;
        catalog.uri = in_flight ? in_flight->documentUri : std::string();
        catalog.owner.ownerId = shared_->route.ownerId;
        catalog.owner.contextId = request.stamp.contextId;
        catalog.owner.contextRevision = request.stamp.contextRevision;
        catalog.stamp = {request.stamp.documentId,       request.stamp.documentRevision, request.stamp.requestId,
                         request.stamp.contextId,        request.stamp.contextRevision,  request.stamp.cursor.line,
                         request.stamp.cursor.character};
        catalog.text = std::move(request.text);
        catalog.statements = std::move(request.statements);
        catalog.trigger = trigger_byte(request.trigger);
        if (request.method == lsp::PositionMethod::Hover) {
            auto arrival = std::make_shared<Arrival>();
            auto wait = base::async::spawn(executor_,
                                           await_hover(shared_, std::move(catalog), std::move(request.hoverNeed), arrival));
            return std::make_unique<Operation>(std::move(arrival), std::move(wait));
        }
        auto submitted = controller::submit_lsp_request(*shared_, std::move(catalog), controller::LspRequestKind::completion);
        if (!submitted) return std::make_unique<Ready>(lsp::owner_refusal_error(submitted.error()));
        auto arrival = std::make_shared<Arrival>();
        auto wait = base::async::spawn(executor_, await_answer(std::move(*submitted), arrival));
        return std::make_unique<Operation>(std::move(arrival), std::move(wait));
    }

private:
    std::shared_ptr<SqlEditorShared> shared_;
    base::async::Executor executor_;
};

}  // namespace

std::shared_ptr<lsp::LspOwner> make_lsp_owner(std::shared_ptr<SqlEditorShared> shared, base::async::Executor executor) {
    return std::make_shared<EditorOwner>(std::move(shared), std::move(executor));
}

}  // namespace devoro::editor::completion_bridge
