#pragma once
// The drive context's metadata session pair: the main command session and the
// main file session, each behind its own asynchronous lock. Whoever needs both
// takes the command lock first and the file lock second.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "base/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace voduzo::filesystem::sessions {

template <class Session>
struct LockedSession {
    explicit LockedSession(Session s) : session(std::move(s)) {}
    base::async::Semaphore lock{1};
    Session session;
};

struct MetadataPair {
    MetadataPair(rudiv::qsys::CommandSession command, rudiv::ifs::FileServiceSession files)
        : command(std::move(command)), files(std::move(files)) {}
    LockedSession<rudiv::qsys::CommandSession> command;
    LockedSession<rudiv::ifs::FileServiceSession> files;
};

// Both locks of a metadata pair, released file lock first.
struct PairHold {
    base::async::SemaphorePermit command;
    base::async::SemaphorePermit files;
    PairHold() = default;
    PairHold(PairHold&&) noexcept = default;
    PairHold& operator=(PairHold&& other) noexcept {
        release();
        command = std::move(other.command);
        files = std::move(other.files);
        return *this;
    }
    ~PairHold() { release(); }
    void release() {
        files.reset();
        command.reset();
    }
};

// Takes the command lock, then the file lock.
inline boost::asio::awaitable<PairHold> lock_pair(MetadataPair& pair) {
    PairHold hold;
    hold.command = co_await pair.command.lock.acquire();
    hold.files = co_await pair.files.lock.acquire();
    co_return hold;
}

// The pair as the host operations borrow it (hold both locks).
inline rudiv::qsys::CommandFileSessionPair borrow(MetadataPair& pair) {
    return {pair.command.session, pair.files.session};
}

}  // namespace voduzo::filesystem::sessions
