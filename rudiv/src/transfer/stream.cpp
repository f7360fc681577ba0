#include "rudiv/src/transfer/stream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace rudiv::transfer::stream {

using zezuz::error::ErrorCategory;
using zezuz::error::ZezuzError;

ZezuzError file_transport_unusable() {
    return zezuz::error::with_category(
        ErrorCategory::Connection,
        base::IoError(base::IoErrorKind::NotConnected, "library-copy file transport is unusable"));
}

ZezuzError file_request_timed_out() {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::TimedOut, "library-copy file-service request timed out"));
}

bool leaves_file_transport_usable(const ZezuzError& error) {
    const auto category = error.category();
    return category == ErrorCategory::RemotePath || category == ErrorCategory::Permission ||
           category == ErrorCategory::Conflict;
}

void end_unusable_file_session(NativeEndpoint& endpoint) {
    if (!endpoint.file_transport_usable) {
        endpoint.files.reset();
    }
}

namespace {

template <class T>
zezuz::Result<T> merge_close(zezuz::Result<T> work, zezuz::Result<void> close, std::string_view path,
                             OperationRecord& record) {
    if (!close) {
        record.cleanup_warnings.push_back("archive handle close failed for " + std::string(path) + ": " +
                                          close.error().display());
        if (work) {
            return std::unexpected(std::move(close.error()));
        }
    }
    return work;
}

std::uint32_t chunk_of(const NativeEndpoint& endpoint) {
    return std::clamp<std::uint32_t>(endpoint.chunk_size, 1, kMaxChunk);
}

base::async::Awaitable<zezuz::Result<void>> close_host_handle(NativeEndpoint& endpoint, const std::string& path,
                                                             std::uint32_t handle) {
    auto step = run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::close_file(files, path, handle); });
    co_return co_await std::move(step);
}

base::async::Awaitable<zezuz::Result<std::vector<std::uint8_t>>> read_chunk(NativeEndpoint& endpoint,
                                                                           const std::string& path,
                                                                           std::uint32_t handle, std::uint64_t offset,
                                                                           std::uint32_t length) {
    auto step = run_file_service_step(endpoint, [&](ifs::FileServiceSession& files) {
        return ifs::read::read_at(files, path, offset, handle, length);
    });
    co_return co_await std::move(step);
}

ZezuzError output_timed_out() {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::TimedOut, "archive output stream timed out"));
}

// Steps 2 to 8 of a download, on an open handle.
base::async::Awaitable<zezuz::Result<std::string>> copy_open_archive(NativeEndpoint& endpoint, const std::string& path,
                                                                    const ifs::OpenedFile& opened,
                                                                    std::uint64_t byte_budget, ArchiveOutput& output,
                                                                    const CancelFlag& cancel, OperationRecord& record,
                                                                    ProgressSender* progress) {
    const std::uint64_t size = opened.size;
    if (size == 0 || size % kSaveFileRecordLength != 0 || size > byte_budget) {
        co_return std::unexpected(data_error(
            "save archive is empty, exceeds its byte budget or has an invalid save-file record length"));
    }
    const std::uint32_t chunk = chunk_of(endpoint);
    PipelinedSha256 digest;
    auto& clock = *endpoint.limits.clock;
    const auto write_limit = endpoint.limits.file_request;
    record.publish(TransferPhase::Transferring, size, progress);
    const std::uint64_t start = record.bytes_copied;
    std::uint64_t done = 0;
    while (done < size) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size - done));
        auto bytes = co_await read_chunk(endpoint, path, opened.handle, done, length);
        if (!bytes) {
            co_return std::unexpected(std::move(bytes.error()));
        }
        if (bytes->size() != length) {
            co_return std::unexpected(data_error("save archive became short during export"));
        }
        std::span<const std::uint8_t> rest(*bytes);
        while (!rest.empty()) {
            if (auto checked = check_cancelled(cancel); !checked) {
                co_return std::unexpected(std::move(checked.error()));
            }
            auto written = co_await base::async::timeout(clock, write_limit, output.write(rest));
            if (!written) {
                co_return std::unexpected(output_timed_out());
            }
            if (!*written) {
                co_return std::unexpected(std::move(written->error()));
            }
            const std::size_t n = **written;
            if (n == 0 || n > rest.size()) {
                co_return std::unexpected(data_error("archive output reported an invalid write length"));
            }
            rest = rest.subspan(n);
            done += n;
            record.bytes_copied = start + done;
            record.publish(TransferPhase::Transferring, size, progress);
        }
        // Exactly the bytes written, hashed while the next block is read.
        digest.add(std::move(*bytes));
    }
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto beyond = co_await read_chunk(endpoint, path, opened.handle, size, 1);
    if (!beyond) {
        co_return std::unexpected(std::move(beyond.error()));
    }
    if (!beyond->empty()) {
        co_return std::unexpected(data_error("save archive grew during export"));
    }
    auto flushed = co_await base::async::timeout(clock, write_limit, output.flush());
    if (!flushed) {
        co_return std::unexpected(output_timed_out());
    }
    if (!*flushed) {
        co_return std::unexpected(std::move(flushed->error()));
    }
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    co_return digest.finish();
}

base::async::Awaitable<zezuz::Result<std::string>> reread_open_archive(NativeEndpoint& endpoint,
                                                                      const std::string& path,
                                                                      const ifs::OpenedFile& opened,
                                                                      std::uint64_t expected_size,
                                                                      const CancelFlag& cancel) {
    if (opened.size != expected_size) {
        co_return std::unexpected(data_error("archive size changed before verification"));
    }
    const std::uint32_t chunk = chunk_of(endpoint);
    PipelinedSha256 digest;
    std::uint64_t done = 0;
    while (done < expected_size) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, expected_size - done));
        auto bytes = co_await read_chunk(endpoint, path, opened.handle, done, length);
        if (!bytes) {
            co_return std::unexpected(std::move(bytes.error()));
        }
        if (bytes->size() != length) {
            co_return std::unexpected(data_error("short archive read during verification"));
        }
        digest.add(std::move(*bytes));
        done += length;
    }
    auto beyond = co_await read_chunk(endpoint, path, opened.handle, expected_size, 1);
    if (!beyond) {
        co_return std::unexpected(std::move(beyond.error()));
    }
    if (!beyond->empty()) {
        co_return std::unexpected(data_error("archive grew during verification"));
    }
    co_return digest.finish();
}

}  // namespace

zezuz::Result<void> close_archive_handle(zezuz::Result<void> work, zezuz::Result<void> close, std::string_view path,
                                         OperationRecord& record) {
    return merge_close(std::move(work), std::move(close), path, record);
}

zezuz::Result<std::string> close_archive_handle(zezuz::Result<std::string> work, zezuz::Result<void> close,
                                                std::string_view path, OperationRecord& record) {
    return merge_close(std::move(work), std::move(close), path, record);
}

zezuz::Result<std::unique_ptr<FileArchiveOutput>> FileArchiveOutput::create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    }
    return std::unique_ptr<FileArchiveOutput>(new FileArchiveOutput(fd));
}

FileArchiveOutput::~FileArchiveOutput() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::async::Awaitable<zezuz::Result<std::size_t>> FileArchiveOutput::write(std::span<const std::uint8_t> bytes) {
    while (true) {
        const auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) {
            co_return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
        }
    }
}

base::async::Awaitable<zezuz::Result<void>> FileArchiveOutput::flush() {
    if (::fsync(fd_) != 0) {
        co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    }
    co_return zezuz::Result<void>{};
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[out[i] >> 4]);
        hex.push_back(kDigits[out[i] & 0xF]);
    }
    return hex;
}

// Small blocks are gathered into batches of at least kBatch bytes before they
// are handed over, so that the hand-over (a wake-up of the digest thread)
// happens once a batch, not once a block; up to kQueued batches wait, so that
// the reader goes on while the digest thread waits for a processor.
struct PipelinedSha256::State {
    static constexpr std::size_t kBatch = std::size_t{1} << 20;
    static constexpr std::size_t kQueued = 4;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queued;
    std::vector<std::uint8_t> gathering;  // the reader's side only
    bool hashing = false;
    bool stopping = false;
    Sha256 digest;
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queued.empty() || stopping; });
            if (queued.empty()) return;
            std::vector<std::uint8_t> batch = std::move(queued.front());
            queued.pop_front();
            hashing = true;
            changed.notify_all();
            lock.unlock();
            digest.update(batch);
            batch = {};
            lock.lock();
            hashing = false;
            changed.notify_all();
        }
    }
    void hand_over(std::vector<std::uint8_t> batch) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queued.size() < kQueued; });
        queued.push_back(std::move(batch));
        changed.notify_all();
    }
    void flush() {
        if (!gathering.empty()) hand_over(std::exchange(gathering, {}));
    }
};

PipelinedSha256::PipelinedSha256() : state_(std::make_unique<State>()) {
    state_->worker = std::thread([state = state_.get()] { state->run(); });
}

PipelinedSha256::~PipelinedSha256() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->queued.clear();
    }
    state_->changed.notify_all();
    state_->worker.join();
}

void PipelinedSha256::add(std::vector<std::uint8_t> block) {
    auto& state = *state_;
    if (block.empty()) return;
    if (state.gathering.empty() && block.size() >= State::kBatch) {
        state.hand_over(std::move(block));
        return;
    }
    if (state.gathering.empty()) state.gathering.reserve(State::kBatch + block.size());
    state.gathering.insert(state.gathering.end(), block.begin(), block.end());
    if (state.gathering.size() >= State::kBatch) state.flush();
}

std::string PipelinedSha256::finish() {
    state_->flush();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->queued.empty() && !state_->hashing; });
    return state_->digest.finish();
}

base::async::Awaitable<zezuz::Result<std::string>> download_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                   std::uint64_t byte_budget, ArchiveOutput& output,
                                                                   const CancelFlag& cancel, OperationRecord& record,
                                                                   ProgressSender* progress) {
    auto open = run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::read::open_for_read(files, host_path); });
    auto opened = co_await std::move(open);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto copied = co_await copy_open_archive(endpoint, host_path, *opened, byte_budget, output, cancel, record,
                                             progress);
    auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
    co_return close_archive_handle(std::move(copied), std::move(closed), host_path, record);
}

base::async::Awaitable<zezuz::Result<std::string>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                 std::uint64_t expected_size, const CancelFlag& cancel,
                                                                 OperationRecord& record) {
    auto open = run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::read::open_for_read(files, host_path); });
    auto opened = co_await std::move(open);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto digest = co_await reread_open_archive(endpoint, host_path, *opened, expected_size, cancel);
    auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
    co_return close_archive_handle(std::move(digest), std::move(closed), host_path, record);
}

}  // namespace rudiv::transfer::stream
