/*
 * Gives the service tests in-memory objects to hand to the service and inspect afterwards.
 * FakeEditors keeps a FakeSession for each start and FakeLanguageServer a FakeTable for each
 * new_table, both in creation order, so a test can look at the i-th one even after the service has
 * let go of it. Frames go through accept_frame into a channel that next_response drains;
 * take_for_shutdown closes that path once and publishes the report wait_end waits for. FakeTable
 * asks the session for admission before it records a document, so a refusal set on the session
 * reaches the authorize request.
 */
#pragma once
// Stand-ins for the SQL service's neighbours in its own tests: an editor
// session that echoes each frame, a document owner table and a language
// server that serves its one client until it hangs up. Each records what the
// service did to it.

#include "mount/src/sql_service/interfaces.hpp"

#include "base/async/channel.hpp"
#include "base/async/watch.hpp"
#include "base/json/reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <map>
#include "ZEZUZ/src/error/error.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace sqltest {

namespace ss = voduzo::sql_service;
namespace json = boost::json;
using base::async::Awaitable;

// Closing is one-way: closing_ turns true once, under mutex_, and from then on frames and owner
// requests are refused. The first shutdown reason is kept, so reason() tells which path ended the
// session first.
class FakeSession final : public ss::EditorSession {
public:
    FakeSession(bool verified, std::optional<std::uint8_t> refusal) : verified_(verified), refusal_(refusal) {
        auto [tx, rx] = base::async::channel<json::value>(64);
        responses_ = std::move(tx);
        receiver_ = std::move(rx);
        // The watch starts as nullopt, meaning the session has not ended; a report in it means
        // that it has.
        auto [end_tx, end_rx] = base::async::watch<std::optional<json::value>>(std::nullopt);
        end_ = std::make_shared<base::async::WatchSender<std::optional<json::value>>>(std::move(end_tx));
        end_rx_ = end_rx;
    }

    bool accept_frame(std::string frame) override {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        frames_.push_back(frame);
        // The echo is sent without waiting, because mutex_ is held here. Its result is dropped:
        // the frame counts as accepted and stays in frames_ even if the echo could not be queued.
        json::object echo;
        echo["echo"] = frame;
        (void)responses_->try_send(json::value(std::move(echo)));
        return true;
    }
    void take_for_shutdown(ss::DisconnectReason reason) override {
        std::lock_guard lock(mutex_);
        if (!reason_) reason_ = reason;
        if (closing_) return;
        closing_ = true;
        json::object report;
        report["verified"] = verified_;
        report["disconnectReason"] = ss::to_string(*reason_);
        report["owner"] = owner_id;
        // Gives up the session's sender, so no further echo can follow the report. Publishing
        // under mutex_ cannot block the waiter, since wait_end does not take that mutex.
        responses_.reset();
        end_->send(json::value(std::move(report)));
    }
    ss::OwnerAdmission admit_owner_request() override {
        std::lock_guard lock(mutex_);
        // A closed session answers kOwnerGone even when a refusal is set.
        if (closing_) return std::unexpected(ss::kOwnerGone);
        if (refusal_) return std::unexpected(*refusal_);
        return ss::OwnerTicket{owner_id, "ctx", revision, "editor-owner", 3};
    }
    Awaitable<std::optional<json::value>> next_response() override { return receiver_.recv(); }
    void release_responses() override { take_for_shutdown(ss::DisconnectReason::OutputUnavailable); }
    Awaitable<ss::SessionEnd> wait_end() override {
        // The coroutine waits on its own copy of the receiver, so end_rx_ itself is left as it
        // was.
        auto rx = end_rx_;
        auto report = co_await rx.wait_for([](const std::optional<json::value>& r) { return r.has_value(); });
        if (host_lost_.load())
            co_return std::unexpected(std::make_shared<zezuz::error::ZezuzError>(zezuz::error::with_category(
                zezuz::ErrorCategory::Connection, base::text_error("the host closed the connection"))));
        co_return std::move(**report);
    }
    // The session's host connection goes: the session ends with its error.
    void lose_host() {
        // The flag must be set before the report goes out: wait_end reads it after waking, and in
        // the other order it could return an ordinary report for a lost host.
        host_lost_.store(true);
        take_for_shutdown(ss::DisconnectReason::InputUnavailable);
    }
    std::optional<json::value> current_report() override { return end_->borrow(); }

    std::optional<ss::DisconnectReason> reason() {
        std::lock_guard lock(mutex_);
        return reason_;
    }
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void set_refusal(std::optional<std::uint8_t> code) {
        std::lock_guard lock(mutex_);
        refusal_ = code;
    }

    std::string owner_id;
    std::string revision = "1";

private:
    std::mutex mutex_;
    std::atomic<bool> host_lost_{false};
    bool verified_;
    std::optional<std::uint8_t> refusal_;
    bool closing_ = false;
    std::optional<ss::DisconnectReason> reason_;
    std::vector<std::string> frames_;
    std::optional<base::async::Sender<json::value>> responses_;
    base::async::Receiver<json::value> receiver_;
    std::shared_ptr<base::async::WatchSender<std::optional<json::value>>> end_;
    base::async::WatchReceiver<std::optional<json::value>> end_rx_;
};

class FakeEditors final : public ss::EditorSessions {
public:
    base::Result<std::shared_ptr<ss::EditorSession>> start(const ss::SqlConnectionSettings& settings,
                                                           const ss::EditorRoute& route,
                                                           std::uint32_t idle) override {
        auto session = std::make_shared<FakeSession>(verified, refusal);
        // The owner is set before the session enters the list, so a test that finds the session
        // there also sees its owner_id.
        session->owner_id = route.owner_id;
        std::lock_guard lock(mutex);
        sessions.push_back(session);
        port = settings.port;
        return session;
    }
    std::shared_ptr<FakeSession> session(std::size_t i) {
        std::lock_guard lock(mutex);
        // Null past the end lets a test poll for a session that has not started yet.
        return i < sessions.size() ? sessions[i] : nullptr;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sessions.size();
    }

    // Copied into each session at start, together with refusal; a later change affects only
    // sessions started after it.
    std::atomic<bool> verified{true};
    std::optional<std::uint8_t> refusal;
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::uint16_t port = 0;
};

// At most 16 documents, each under the owner's context at its entry.
class FakeTable final : public ss::DocumentOwnerTable {
public:
    std::expected<ss::DocumentContext, std::uint8_t> authorize_document(
        const std::string& uri, const std::shared_ptr<ss::EditorSession>& session) override {
        // A null session counts as a gone owner. Admission is settled before the table's mutex is
        // taken, so the two mutexes are never held together here.
        auto ticket = session ? session->admit_owner_request() : std::unexpected(ss::kOwnerGone);
        if (!ticket) return std::unexpected(ticket.error());
        std::lock_guard lock(mutex);
        // The limit applies to new addresses only. With 16 held, a 17th gets code 6, which the
        // service test sees as "limit", while one of the 16 can be authorized again.
        if (!documents.contains(uri) && documents.size() >= 16) return std::unexpected(std::uint8_t{6});
        documents[uri] = ticket->context_revision;
        return ss::DocumentContext{ticket->context_id, ticket->context_revision};
    }
    void release_document(const std::string& uri) override {
        std::lock_guard lock(mutex);
        documents.erase(uri);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return documents.size();
    }
    std::mutex mutex;
    std::map<std::string, std::string> documents;
};

class FakeLanguageServer final : public ss::LanguageServer {
public:
    std::shared_ptr<ss::DocumentOwnerTable> new_table() override {
        auto table = std::make_shared<FakeTable>();
        std::lock_guard lock(mutex);
        tables.push_back(table);
        return table;
    }
    Awaitable<base::Result<void>> serve(boost::asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<ss::DocumentOwnerTable> table, base::async::Clock&) override {
        ++served;
        // Answers every byte with itself until the client hangs up.
        char byte;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(&byte, 1),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
            // as_tuple hands errors back as values, so a hang-up leaves the loop and counts as a
            // successful end instead of throwing.
            if (ec) break;
            auto [wec, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(&byte, 1),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
            if (wec) break;
        }
        co_return base::Result<void>();
    }
    std::shared_ptr<FakeTable> table(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < tables.size() ? tables[i] : nullptr;
    }
    std::atomic<int> served{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeTable>> tables;
};

}  // namespace sqltest
