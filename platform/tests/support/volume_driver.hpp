#pragma once
// An in-process stand-in for the kernel side of the volume layer, for tests:
// it calls a FileSystem's members as an adapter would, owns the buffers of
// asynchronous requests until they are answered, collects the answers and
// checks that every request is answered exactly once. A second answer, and a
// request still unanswered when the test (or a release of its entry) waits
// for it, are recorded as faults.
//
// Answers may arrive on any thread; the driver's own members are called from
// the test's thread.

#include "platform/src/volume/file_system.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace platform::volume::testing {

class VolumeDriver;

namespace detail {

struct DriverState {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> faults;
    std::uint64_t next_id = 1;
};

// What the driver knows of every request it started; read under the state's
// lock.
class TrackedCall {
public:
    virtual ~TrackedCall() = default;
    virtual bool has_outcome() const = 0;

    const FileContext* context = nullptr;
    std::string label;
    bool reported_unanswered = false;
};

}  // namespace detail

// One asynchronous request in flight: its buffer and, once answered, its
// outcome.
template <class T>
class Pending final : public ReplyTarget<T>, public detail::TrackedCall {
public:
    explicit Pending(std::shared_ptr<detail::DriverState> state) : state_(std::move(state)) {}

    void complete(Outcome<T> outcome) override {
        std::lock_guard lock(state_->mutex);
        if (outcome_) {
            state_->faults.push_back(label + " answered twice");
            return;
        }
        outcome_ = std::move(outcome);
        state_->answered.notify_all();
    }

    void completed_again(const Outcome<T>&) override {
        std::lock_guard lock(state_->mutex);
        state_->faults.push_back(label + " answered twice");
    }

    bool has_outcome() const override { return outcome_.has_value(); }

    // Bytes a read put into its buffer, or a write's data.
    std::vector<std::uint8_t> buffer;
    // Entries a directory read added, and whether it marked the end.
    std::vector<DirInfo> entries;
    bool ended = false;

private:
    friend class VolumeDriver;
    std::shared_ptr<detail::DriverState> state_;
    std::optional<Outcome<T>> outcome_;
};

// A directory buffer with room for a given number of entries; its measure is
// the number of entries it holds.
class EntryBuffer final : public DirectoryBuffer {
public:
    EntryBuffer(std::vector<DirInfo>& entries, bool& ended, std::size_t capacity)
        : entries_(entries), ended_(ended), capacity_(capacity) {}
    bool add(const DirInfo& entry) override {
        if (entries_.size() >= capacity_) return false;
        entries_.push_back(entry);
        return true;
    }
    void add_end() override { ended_ = true; }
    std::uint32_t bytes_transferred() const override { return static_cast<std::uint32_t>(entries_.size()); }

private:
    std::vector<DirInfo>& entries_;
    bool& ended_;
    std::size_t capacity_;
};

// Records what a notification delivery hands over; refuses to open a batch
// while `refuse` is set.
class RecordingNotificationSink final : public NotificationSink {
public:
    NtStatus begin_batch() override {
        ++batches;
        return refuse ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    NtStatus notify(const ChangeNotification& notification) override {
        delivered.push_back(notification);
        return STATUS_SUCCESS;
    }
    bool refuse = false;
    int batches = 0;
    std::vector<ChangeNotification> delivered;
};

class VolumeDriver {
public:
    using ReadCall = std::shared_ptr<Pending<std::uint32_t>>;
    using WriteCall = std::shared_ptr<Pending<WriteReply>>;
    using ListCall = std::shared_ptr<Pending<std::uint32_t>>;

    // `answer_limit` bounds each wait for an answer; it only guards a test
    // against hanging on a request that is never answered.
    explicit VolumeDriver(FileSystem& file_system,
                          std::chrono::steady_clock::duration answer_limit = std::chrono::seconds(30))
        : file_system_(file_system), answer_limit_(answer_limit) {}

    FileSystem& file_system() { return file_system_; }

    Outcome<Opened> open(std::string file_name, std::uint32_t create_options, std::uint32_t granted_access,
                         std::uint32_t process_id = 0) {
        return file_system_.open(OpenRequest{.file_name = std::move(file_name),
                                             .create_options = create_options,
                                             .granted_access = granted_access,
                                             .caller = Caller{process_id}});
    }

    // The last handle goes, as a kernel ends an open: once the entry's
    // requests are answered (a fault for each that is not within the answer
    // limit), cleanup, then close.
    void release(FileContextRef context, std::string_view file_name, CleanupFlags flags = {}) {
        {
            std::unique_lock lock(state_->mutex);
            const auto settled = [&] {
                for (const auto& call : calls_) {
                    if (call->context == context.get() && !call->has_outcome()) return false;
                }
                return true;
            };
            if (!state_->answered.wait_for(lock, answer_limit_, settled)) record_unanswered(context.get());
        }
        file_system_.cleanup(context, file_name, flags);
        file_system_.close(std::move(context));
    }

    ReadCall read(FileContextRef context, std::uint64_t offset, std::uint32_t length) {
        auto call = start<std::uint32_t>("read", context);
        call->buffer.assign(length, 0);
        file_system_.read(std::move(context), ReadRequest{.buffer = call->buffer, .offset = offset},
                          PendingReply<std::uint32_t>(call));
        return call;
    }

    WriteCall write(FileContextRef context, std::uint64_t offset, std::vector<std::uint8_t> bytes,
                    bool write_to_end_of_file = false) {
        auto call = start<WriteReply>("write", context);
        call->buffer = std::move(bytes);
        file_system_.write(
            std::move(context),
            WriteRequest{.buffer = call->buffer, .offset = offset, .write_to_end_of_file = write_to_end_of_file},
            PendingReply<WriteReply>(call));
        return call;
    }

    ListCall read_directory(FileContextRef context, std::string marker, std::size_t capacity,
                            std::optional<std::string> pattern = std::nullopt) {
        auto call = start<std::uint32_t>("read_directory", context);
        auto buffer = std::make_shared<EntryBuffer>(call->entries, call->ended, capacity);
        buffers_.push_back(buffer);
        file_system_.read_directory(std::move(context),
                                    ReadDirectoryRequest{.pattern = std::move(pattern), .marker = std::move(marker)},
                                    *buffer, PendingReply<std::uint32_t>(call));
        return call;
    }

    // One tick of the notification timer: what the file system delivered.
    std::vector<ChangeNotification> deliver_notifications() {
        RecordingNotificationSink sink;
        file_system_.deliver_notifications(sink);
        return sink.delivered;
    }

    // The outcome of a request, waiting up to the answer limit; a request
    // still unanswered then is a fault, and the result is empty.
    template <class T>
    std::optional<Outcome<T>> wait(const std::shared_ptr<Pending<T>>& call) {
        std::unique_lock lock(state_->mutex);
        if (!state_->answered.wait_for(lock, answer_limit_, [&] { return call->outcome_.has_value(); })) {
            report(*call);
            return std::nullopt;
        }
        return call->outcome_;
    }

    // Whether a request has its answer already; never waits.
    template <class T>
    bool answered(const std::shared_ptr<Pending<T>>& call) {
        std::lock_guard lock(state_->mutex);
        return call->outcome_.has_value();
    }

    // Records a fault for every request started and not answered yet.
    void expect_all_answered() {
        std::lock_guard lock(state_->mutex);
        record_unanswered(nullptr);
    }

    std::vector<std::string> faults() const {
        std::lock_guard lock(state_->mutex);
        return state_->faults;
    }

private:
    template <class T>
    std::shared_ptr<Pending<T>> start(std::string_view kind, const FileContextRef& context) {
        auto call = std::make_shared<Pending<T>>(state_);
        std::lock_guard lock(state_->mutex);
        call->label = fmt::format("{} #{}", kind, state_->next_id++);
        call->context = context.get();
        calls_.push_back(call);
        return call;
    }

    // Under the state's lock; each request is reported once.
    void report(detail::TrackedCall& call) {
        if (call.reported_unanswered) return;
        call.reported_unanswered = true;
        state_->faults.push_back(call.label + " never answered");
    }

    // Under the state's lock: the unanswered requests of `context` (all when
    // null).
    void record_unanswered(const FileContext* context) {
        for (const auto& call : calls_) {
            if ((context == nullptr || call->context == context) && !call->has_outcome()) report(*call);
        }
    }

    FileSystem& file_system_;
    std::chrono::steady_clock::duration answer_limit_;
    std::shared_ptr<detail::DriverState> state_ = std::make_shared<detail::DriverState>();
    std::vector<std::shared_ptr<detail::TrackedCall>> calls_;
    std::vector<std::shared_ptr<EntryBuffer>> buffers_;
};

}  // namespace platform::volume::testing
