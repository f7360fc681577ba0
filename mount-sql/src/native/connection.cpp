#include "mount-sql/src/native/connection.hpp"

#include "base/async/deadline.hpp"
#include "mount-sql/src/tools/json_strict.hpp"

namespace mount_sql::native {

NativeSqlChannel::NativeSqlChannel(std::shared_ptr<channel::ChannelShared> s, base::async::JoinHandle<void> r,
                                   uuid::Uuid id)
    : shared(std::move(s)), reader(std::move(r)), document_id(id) {}

NativeSqlChannel::~NativeSqlChannel() {
    if (reader) reader->abort();
}

}  // namespace mount_sql::native

namespace mount_sql::native::connection {

namespace bj = boost::json;

namespace {

bool context_text(const bj::value* v) {
    const auto text = v ? tools::json_text(*v) : std::nullopt;
    return text && !text->empty() && text->size() <= 256 && text->find('\0') == std::string_view::npos;
}

std::string_view request_type(NativeRequest::Kind kind) {
    switch (kind) {
        case NativeRequest::Kind::Run: return "run";
        case NativeRequest::Kind::Commit: return "commit";
        case NativeRequest::Kind::Rollback: return "rollback";
        case NativeRequest::Kind::TransactionState: return "transaction_state";
    }
    return "transaction_state";
}

bj::value member_or_null(const bj::value& state, std::string_view key) {
    const auto* o = state.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    return v ? *v : bj::value(nullptr);
}

}  // namespace

TextEnd text_end(std::string_view text) {
    TextEnd end;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            ++end.line;
            end.character = 0;
        } else if ((byte & 0xC0) == 0x80) {
            // a continuation byte: counted with its lead
        } else if (byte >= 0xF0) {
            end.character += 2;  // above U+FFFF: a surrogate pair
        } else {
            ++end.character;
        }
    }
    return end;
}

bj::value run_payload(const NativeSqlChannel& channel, const NativeRequest& run, std::int32_t seq) {
    bj::value context_id, context_revision;
    {
        std::lock_guard lock(channel.state_lock);
        context_id = member_or_null(channel.state, "contextId");
        context_revision = member_or_null(channel.state, "contextRevision");
    }
    const auto end = text_end(run.sql);
    const std::string document = channel.document_id.hyphenated();
    // The mount's editor protocol carries every stamp member as text, the
    // revision included: the request's sequence number in decimal.
    const std::string revision = std::to_string(seq);
    bj::object stamp{{"documentId", bj::string_view(document.data(), document.size())},
                     {"documentRevision", bj::string_view(revision.data(), revision.size())},
                     {"requestId", bj::string_view(run.request_id.data(), run.request_id.size())},
                     {"contextId", std::move(context_id)},
                     {"contextRevision", std::move(context_revision)},
                     {"cursor", bj::object{{"line", 0}, {"character", 0}}}};
    bj::object selection{{"start", bj::object{{"line", 0}, {"character", 0}}},
                         {"end", bj::object{{"line", end.line}, {"character", end.character}}}};
    return bj::object{{"snapshot", bj::object{{"version", channel.execution_version},
                                              {"text", bj::string_view(run.sql.data(), run.sql.size())},
                                              {"stamp", std::move(stamp)},
                                              {"selection", std::move(selection)}}}};
}

bool valid_context(const bj::value& value) {
    const auto* o = value.if_object();
    return o != nullptr && context_text(o->if_contains("contextId")) && context_text(o->if_contains("contextRevision"));
}

base::async::Awaitable<Outcome<bj::value>> submit(NativeSqlChannel& channel, NativeRequest request) {
    auto& shared = *channel.shared;
    auto seq = channel::take_sequence(shared);
    if (!seq) co_return std::unexpected(seq.error());
    const bool is_run = request.kind == NativeRequest::Kind::Run;
    bj::value payload = is_run ? run_payload(channel, request, *seq) : bj::value(bj::object{});
    if (is_run) {
        std::lock_guard lock(shared.run_lock);
        shared.current_run = channel::CurrentRun{.runId = request.request_id, .runSeq = *seq};
    }
    const auto type = request_type(request.kind);
    auto exchanged = channel::exchange(channel.shared, std::string(type), *seq, std::move(payload),
                                       shared.limits.request_reply);
    auto result = co_await std::move(exchanged);
    {
        std::lock_guard lock(shared.run_lock);
        shared.current_run.reset();
    }
    shared.can_cancel.store(false);
    if (result) {
        if (const auto* o = result->if_object()) {
            std::lock_guard lock(channel.state_lock);
            if (auto* state = channel.state.if_object()) {
                if (const auto* context = o->if_contains("context"); context && valid_context(*context)) {
                    (*state)["contextId"] = context->as_object().at("contextId");
                    (*state)["contextRevision"] = context->as_object().at("contextRevision");
                }
                if (const auto* transaction = o->if_contains("transaction")) (*state)["transaction"] = *transaction;
            }
        }
    }
    co_return result;
}

base::async::Awaitable<Outcome<bj::value>> close(NativeSqlChannel& channel) {
    auto shared = channel.shared;
    std::optional<bj::value> terminal;
    {
        std::lock_guard lock(shared->terminal_lock);
        terminal = shared->terminal;
    }
    if (terminal) {
        co_await channel::teardown(shared);
        const auto* verified = terminal->as_object().if_contains("cleanupVerified");
        co_return bj::value(bj::object{{"ok", verified && verified->is_bool() && verified->get_bool()},
                                       {"cleanup", bj::object{{"terminal", *terminal}}}});
    }
    auto seq = channel::take_sequence(*shared);
    if (!seq) co_return std::unexpected(seq.error());
    auto exchanged = channel::exchange(shared, "close", *seq, bj::object{}, shared->limits.close_reply);
    auto result = co_await std::move(exchanged);
    co_await channel::teardown(shared);
    if (channel.reader) {
        auto reader = std::move(*channel.reader);
        channel.reader.reset();
        auto ended = co_await base::async::timeout(*shared->limits.clock, shared->limits.reader_end, reader.join());
        if (!ended) {
            reader.abort();
            (void)co_await reader.join();
        }
    }
    co_return result;
}

bj::value describe_state(const NativeSqlChannel& channel) {
    bj::value copy;
    {
        std::lock_guard lock(channel.state_lock);
        copy = channel.state;
    }
    if (!copy.is_object()) copy = bj::object{};
    auto& facts = copy.as_object();
    facts["unavailable"] = channel.shared->unavailable.load();
    facts["canCancelCurrentOperation"] = channel.shared->can_cancel.load();
    return copy;
}

channel::CancelHandle cancel_handle(const NativeSqlChannel& channel) { return channel::CancelHandle(channel.shared); }

}  // namespace mount_sql::native::connection
