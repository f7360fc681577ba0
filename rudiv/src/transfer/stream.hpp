#pragma once
// File-service steps of a transfer and the archive streams built on them.
//
// Every file-service request of an endpoint passes one gate: refused at once
// when the endpoint's file flag is clear, the flag cleared while the request
// runs under the file-request limit (60 s), set again after a success or an
// error that leaves the connection in a known state (RemotePath, Permission,
// Conflict). Otherwise the flag stays clear and the connection is closed.
//
// A save archive is downloaded with the SHA-256 of exactly the bytes written
// and read again on the host to verify its size and digest.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "base/async/deadline.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/transfer/archive_digest.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rudiv::transfer::stream {

inline constexpr std::uint64_t kSaveFileRecordLength = 528;
inline constexpr std::uint32_t kMaxChunk = 1048576;

// "library-copy file transport is unusable" (Connection).
zezuz::error::ZezuzError file_transport_unusable();
zezuz::error::ZezuzError file_request_timed_out();
// Whether an error of a file request leaves its connection in a known state.
bool leaves_file_transport_usable(const zezuz::error::ZezuzError& error);
// Whether a save file of `size` bytes is refused before anything is read:
// empty, not whole records, or over `byte_budget`; and the refusal.
bool refused_archive_size(std::uint64_t size, std::uint64_t byte_budget);
zezuz::error::ZezuzError archive_size_refused();

// A host file opened for reading, in one step of the file service.
base::async::Awaitable<zezuz::Result<ifs::OpenedFile>> open_archive_to_read(NativeEndpoint& endpoint,
                                                                           const std::string& host_path);
void end_unusable_file_session(NativeEndpoint& endpoint);

// The file requests of one pass over an archive on one endpoint (a download,
// a verify read, one side of a copy or an upload) under one timer. Each
// request keeps its own limit, counted from its start: the timer is set for
// the first request's limit and, when it fires while a later request runs,
// moved on to that request's limit, so that it is set about once per limit
// instead of being set and cancelled for each of thousands of requests. When
// a request's limit passes before it ends, its connection is aborted, which
// ends what the request waits for, and the step fails as timed out.
// Registered with the endpoint while it lives; create it on the executor of
// the task that runs the pass (its timer completes there).
class FileRequestPass {
public:
    FileRequestPass(NativeEndpoint& endpoint, base::async::Executor ex);
    ~FileRequestPass();
    FileRequestPass(const FileRequestPass&) = delete;
    FileRequestPass& operator=(const FileRequestPass&) = delete;

    // A request of the pass starts, to end by `deadline`; it has ended.
    void begin(base::async::TimePoint deadline);
    void end();
    // Whether the current (or last) request's limit passed before it ended.
    bool expired() const;

    struct State;

private:
    NativeEndpoint& endpoint_;
    FileRequestPass* outer_;
    std::shared_ptr<State> state_;
};

namespace detail {
struct FileGate {
    NativeEndpoint& endpoint;
    ~FileGate() { end_unusable_file_session(endpoint); }
};
// Ends a pass's request however its step ends (an abandoned step too).
struct PassRequest {
    FileRequestPass& pass;
    ~PassRequest() { pass.end(); }
};
template <class R>
struct ValueOf;
template <class T, class E>
struct ValueOf<std::expected<T, E>> {
    using type = T;
};
}  // namespace detail

// Runs `make_op(files)` (an awaitable of a base::Result or zezuz::Result) as one
// file-service step of the endpoint.
template <class MakeOp>
auto run_file_service_step(NativeEndpoint& endpoint, MakeOp make_op) -> base::async::Awaitable<zezuz::Result<
    typename detail::ValueOf<typename std::invoke_result_t<MakeOp, ifs::FileServiceSession&>::value_type>::type>> {
    using Value =
        typename detail::ValueOf<typename std::invoke_result_t<MakeOp, ifs::FileServiceSession&>::value_type>::type;
    if (!endpoint.file_transport_usable || !endpoint.files) {
        co_return zezuz::Result<Value>(std::unexpected(file_transport_unusable()));
    }
    endpoint.file_transport_usable = false;
    detail::FileGate gate{endpoint};
    auto op = make_op(*endpoint.files);
    using Outcome = typename decltype(op)::value_type;
    std::optional<Outcome> raced;
    if (FileRequestPass* pass = endpoint.file_pass) {
        pass->begin(base::async::saturating_add(endpoint.limits.clock->now(), endpoint.limits.file_request));
        detail::PassRequest running{*pass};
        try {
            raced.emplace(co_await std::move(op));
        } catch (const boost::system::system_error& failure) {
            // The abort of a request whose limit passed; anything else is not
            // this step's to handle.
            if (!pass->expired() || failure.code() != boost::asio::error::operation_aborted) throw;
        }
        // The limit passed before the request ended: whatever it still
        // returned, its connection is gone.
        if (pass->expired()) raced.reset();
    } else if (auto timed = co_await base::async::timeout(*endpoint.limits.clock, endpoint.limits.file_request,
                                                          std::move(op))) {
        raced.emplace(std::move(*timed));
    }
    if (!raced) {
        co_return zezuz::Result<Value>(std::unexpected(file_request_timed_out()));
    }
    if (raced->has_value()) {
        endpoint.file_transport_usable = true;
        if constexpr (std::is_void_v<Value>) {
            co_return zezuz::Result<void>{};
        } else {
            co_return zezuz::Result<Value>(std::move(**raced));
        }
    }
    zezuz::error::ZezuzError error = [&] {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(raced->error())>, zezuz::error::ZezuzError>) {
            return std::move(raced->error());
        } else {
            return zezuz::error::from_boxed_error(std::move(raced->error()));
        }
    }();
    endpoint.file_transport_usable = leaves_file_transport_usable(error);
    co_return zezuz::Result<Value>(std::unexpected(std::move(error)));
}

namespace detail {
template <class T>
base::async::Awaitable<std::optional<T>> in_optional(base::async::Awaitable<T> op) {
    co_return co_await std::move(op);
}
}  // namespace detail

// Two steps at the same time (on two endpoints, each with a connection of
// its own, or a host request and a local write); both run to their end.
template <class A, class B>
base::async::Awaitable<std::pair<A, B>> side_by_side(base::async::Awaitable<A> a, base::async::Awaitable<B> b) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto both =
        asio::experimental::make_parallel_group(asio::co_spawn(ex, detail::in_optional(std::move(a)), asio::deferred),
                                                asio::co_spawn(ex, detail::in_optional(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, a_failure, a_result, b_failure, b_result] = co_await std::move(both);
    (void)order;
    if (a_failure) std::rethrow_exception(a_failure);
    if (b_failure) std::rethrow_exception(b_failure);
    co_return std::pair<A, B>{std::move(*a_result), std::move(*b_result)};
}

// Merges the outcome of work on an open host archive with the outcome of
// closing its handle: a failed close is a warning, and the result when the
// work itself succeeded.
zezuz::Result<void> close_archive_handle(zezuz::Result<void> work, zezuz::Result<void> close, std::string_view path,
                                         OperationRecord& record);
zezuz::Result<std::string> close_archive_handle(zezuz::Result<std::string> work, zezuz::Result<void> close,
                                                std::string_view path, OperationRecord& record);

// Where a downloaded archive goes; a write may take part of what it is given.
class ArchiveOutput {
public:
    virtual ~ArchiveOutput() = default;
    virtual base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) = 0;
    virtual base::async::Awaitable<zezuz::Result<void>> flush() = 0;
    // Whether a write completes without waiting on anything (a blocking
    // write to a local file), so that no time limit could end it.
    virtual bool writes_at_once() const { return false; }
    // An output that keeps what it was written and can give it back as
    // written (a local file this process created and alone writes): how many
    // bytes it holds, counted from its first write; none when it cannot (the
    // default). The verify read of a download into such an output (in
    // blocks over 128 KiB) compares the host's bytes with the ones it holds
    // instead of hashing them.
    virtual std::optional<std::uint64_t> bytes_held() const { return std::nullopt; }
    // Reads into `into` the bytes held from `offset` on (an output that holds
    // bytes); the count read, less than asked only at the end of what it
    // holds.
    virtual zezuz::Result<std::size_t> read_back(std::uint64_t offset, std::span<std::uint8_t> into);
    // Whether read_back may run on another thread while the output is still
    // written, for the bytes it held already (positioned reads of a local
    // file). The SHA-256 of a download with its verify read into such an
    // output is then read back from it behind the writes, on a thread of its
    // own, instead of being taken from the blocks received.
    virtual bool reads_back_while_written() const { return false; }
    // Whether write_now may make this output's writes from another thread
    // than the download's reader (blocking writes of a local file that
    // nothing else writes at the same time): a download then hands its
    // blocks to a writer thread of its own, which writes what is queued in
    // one call, off the reader's path. The download calls either write or
    // write_now, never both.
    virtual bool writes_from_any_thread() const { return false; }
    // Writes `pieces` in order, blocking, from one thread at a time; the
    // count written, which may be a part (counted from the first piece).
    virtual zezuz::Result<std::size_t> write_now(std::span<const iovec> pieces);
};

// A local file this process created and alone writes, through its
// descriptor: it counts what it was written and gives it back as written
// (the kernel's page cache holds it), for the verify read to compare with
// the host's bytes. A writer calls count_written for every byte written.
class HeldFileOutput : public ArchiveOutput {
public:
    bool writes_at_once() const override { return true; }
    std::optional<std::uint64_t> bytes_held() const override { return held_.load(std::memory_order_acquire); }
    zezuz::Result<std::size_t> read_back(std::uint64_t offset, std::span<std::uint8_t> into) override;
    bool reads_back_while_written() const override { return true; }
    bool writes_from_any_thread() const override { return true; }
    // One writev to the descriptor (EINTR taken care of), counted.
    zezuz::Result<std::size_t> write_now(std::span<const iovec> pieces) override;
    // write_now of the bytes as one piece.
    base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override;

protected:
    explicit HeldFileOutput(int fd) : fd_(fd) {}
    void count_written(std::size_t n) { held_.fetch_add(n, std::memory_order_release); }
    int fd_ = -1;

private:
    // The bytes written, from the file's start; a writer thread counts them
    // while the reader may look.
    std::atomic<std::uint64_t> held_ = 0;
};

// A local file (created or truncated, mode 0600).
class FileArchiveOutput final : public HeldFileOutput {
public:
    static zezuz::Result<std::unique_ptr<FileArchiveOutput>> create(const std::string& path);
    ~FileArchiveOutput() override;
    // To the disk (fsync): a write the kernel could not store after all
    // fails here, before anything is read back.
    base::async::Awaitable<zezuz::Result<void>> flush() override;

private:
    explicit FileArchiveOutput(int fd) : HeldFileOutput(fd) {}
};

// Copies the staged archive at `host_path` to `output`: its size must be a
// positive multiple of 528 within `byte_budget`; every chunk is checked, a
// byte past the end refused. Returns the digest of the bytes written.
base::async::Awaitable<zezuz::Result<std::string>> download_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                   std::uint64_t byte_budget, ArchiveOutput& output,
                                                                   const CancelFlag& cancel, OperationRecord& record,
                                                                   ProgressSender* progress);

// download_archive that also records in `proof` what a later verify_archive
// needs to check the host's copy on several threads.
base::async::Awaitable<zezuz::Result<std::string>> download_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                   std::uint64_t byte_budget, ArchiveOutput& output,
                                                                   const CancelFlag& cancel, OperationRecord& record,
                                                                   ProgressSender* progress, ArchiveProof& proof);

// Reads the host file again: it must still have `expected_size` bytes, no
// more and no less. Returns its digest.
base::async::Awaitable<zezuz::Result<std::string>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                 std::uint64_t expected_size, const CancelFlag& cancel,
                                                                 OperationRecord& record);
// The same read, checked against the proof recorded when the bytes passed
// first: whether the host file holds exactly those bytes. This proves what
// comparing the two digests proves, with the hashing spread over threads.
base::async::Awaitable<zezuz::Result<bool>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                          std::uint64_t expected_size, const CancelFlag& cancel,
                                                          OperationRecord& record, const ArchiveProof& proof);

// The same read compared with the `expected_size` bytes that `held` (an
// output that holds its bytes) keeps from `from` on: whether the host file
// holds exactly those bytes, at every offset.
base::async::Awaitable<zezuz::Result<bool>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                          std::uint64_t expected_size, const CancelFlag& cancel,
                                                          OperationRecord& record, ArchiveOutput& held,
                                                          std::uint64_t from);

// What download_and_verify_archive proved.
struct VerifiedDownload {
    std::string sha256;  // of exactly the bytes written
    bool same = false;   // the host file read again held exactly those bytes
};

// download_archive and then verify_archive against the download's proof, as
// one pass that proves the same (at blocks over 128 KiB into an output that
// holds its bytes, see ArchiveOutput::bytes_held, the verify read compares
// the host's bytes with the output's at every offset instead, its size and
// the probe past the end as before: what equal digests prove, byte for
// byte; one that gives them back while it is written, a local file, has the
// digest read back from it behind the writes; at blocks of up to 128 KiB
// an output a thread may write, see ArchiveOutput::writes_from_any_thread,
// is written by a thread of the download while the next blocks are read),
// with the verify read starting as soon as the download's last request has
// ended (every block written, the output flushed, the handle closed) while
// the download's digest is still finishing on its thread: each segment the
// verify read checks waits for the states the digest records at its start
// and end. A file changed after the
// download's last read still shows. `before_verify` runs between the two
// with the archive's size (a failure there, such as a cancellation, ends the
// pass with it). A failed download ends the pass with its failure, as
// download_archive returns it, before the verify read starts; a failed
// verify read with its own; a verdict is returned only once the download's
// digest is final.
base::async::Awaitable<zezuz::Result<VerifiedDownload>> download_and_verify_archive(
    NativeEndpoint& endpoint, std::string host_path, std::uint64_t byte_budget, ArchiveOutput& output,
    const CancelFlag& cancel, OperationRecord& record, ProgressSender* progress,
    std::function<zezuz::Result<void>(std::uint64_t size)> before_verify = {});

// Copies the first `length` bytes of the local file `fd` into the new host
// stream file `host_path` through the file service and proves the copy: the
// path is staged with the endpoint before it is opened, the host file must
// be new or empty, the local file must end at exactly `length` bytes whose
// SHA-256 is `sha256`, and the host file is read back afterwards and checked
// against what was sent. Chunks are the file session's largest write
// (1 byte when it reports none, at most 1 MiB).
base::async::Awaitable<zezuz::Result<void>> upload_archive(NativeEndpoint& endpoint, std::string host_path, int fd,
                                                          std::uint64_t length, std::string_view sha256,
                                                          const CancelFlag& cancel, OperationRecord& record,
                                                          ProgressSender* progress);

}  // namespace rudiv::transfer::stream
