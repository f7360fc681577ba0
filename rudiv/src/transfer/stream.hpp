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
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rudiv::transfer::stream {

inline constexpr std::uint64_t kSaveFileRecordLength = 528;
inline constexpr std::uint32_t kMaxChunk = 1048576;

// "library-copy file transport is unusable" (Connection).
zezuz::error::ZezuzError file_transport_unusable();
zezuz::error::ZezuzError file_request_timed_out();
// Whether an error of a file request leaves its connection in a known state.
bool leaves_file_transport_usable(const zezuz::error::ZezuzError& error);
void end_unusable_file_session(NativeEndpoint& endpoint);

namespace detail {
struct FileGate {
    NativeEndpoint& endpoint;
    ~FileGate() { end_unusable_file_session(endpoint); }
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
    auto raced = co_await base::async::timeout(*endpoint.limits.clock, endpoint.limits.file_request, std::move(op));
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
};

// A local file (created or truncated, mode 0600).
class FileArchiveOutput final : public ArchiveOutput {
public:
    static zezuz::Result<std::unique_ptr<FileArchiveOutput>> create(const std::string& path);
    ~FileArchiveOutput() override;
    base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override;
    base::async::Awaitable<zezuz::Result<void>> flush() override;

private:
    explicit FileArchiveOutput(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// SHA-256 as 64 lower-case hexadecimal digits.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    std::string finish();

private:
    void* context_;
};

// SHA-256 computed behind the reader, on a thread of its own: blocks handed
// over (gathered into batches of 1 MiB) are hashed while the next ones are
// read. At most four batches wait; handing over more waits until the oldest
// is being hashed.
class PipelinedSha256 {
public:
    PipelinedSha256();
    ~PipelinedSha256();
    PipelinedSha256(const PipelinedSha256&) = delete;
    PipelinedSha256& operator=(const PipelinedSha256&) = delete;
    void add(std::vector<std::uint8_t> block);
    // Waits for the last block; the digest of every block added, in order.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Copies the staged archive at `host_path` to `output`: its size must be a
// positive multiple of 528 within `byte_budget`; every chunk is checked, a
// byte past the end refused. Returns the digest of the bytes written.
base::async::Awaitable<zezuz::Result<std::string>> download_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                   std::uint64_t byte_budget, ArchiveOutput& output,
                                                                   const CancelFlag& cancel, OperationRecord& record,
                                                                   ProgressSender* progress);

// Reads the host file again: it must still have `expected_size` bytes, no
// more and no less. Returns its digest.
base::async::Awaitable<zezuz::Result<std::string>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                 std::uint64_t expected_size, const CancelFlag& cancel,
                                                                 OperationRecord& record);

}  // namespace rudiv::transfer::stream
