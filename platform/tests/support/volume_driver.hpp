#pragma once
// An in-process stand-in for the kernel side of the volume layer, for tests:
// it calls a FileSystem's members as an adapter would, owns the buffers of
// asynchronous requests until they are answered, collects the answers and
// checks that every request is answered exactly once. A second answer, and a
// request still unanswered when the test asks, are recorded as faults.

#include "platform/src/volume/file_system.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

}  // namespace detail

// One asynchronous request in flight: its buffer and, once answered, its
// outcome.
template <class T>
class Pending final : public ReplyTarget<T> {
public:
    Pending(std::shared_ptr<detail::DriverState> state, std::string label)
        : state_(std::move(state)), label_(std::move(label)) {}

    void complete(Outcome<T> outcome) override {
        std::lock_guard lock(state_->mutex);
        if (outcome_) {
            state_->faults.push_back(label_ + " answered twice");
            return;
        }
        outcome_ = std::move(outcome);
        state_->answered.notify_all();
    }

    void completed_again(const Outcome<T>&) override {
        std::lock_guard lock(state_->mutex);
        state_->faults.push_back(label_ + " answered twice");
    }

    bool is_answered() const {
        std::lock_guard lock(state_->mutex);
        return outcome_.has_value();
    }

    const std::string& label() const { return label_; }

    // Bytes a read put into its buffer (valid once answered).
    std::vector<std::uint8_t> buffer;
    // Entries a directory read added, and whether it marked the end.
    std::vector<DirInfo> entries;
    bool ended = false;

private:
    friend class VolumeDriver;
    std::shared_ptr<detail::DriverState> state_;
    std::string label_;
    std::optional<Outcome<T>> outcome_;
    bool reported_unanswered_ = false;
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

// Records what a notification delivery hands over; refuses while `refuse` is
// set (the batch does not open).
class RecordingNotificationSink final : public NotificationSink {
public:
    NtStatus begin_batch() override { return refuse ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS; }
    NtStatus notify(const ChangeNotification& notification) override {
        delivered.push_back(notification);
        return STATUS_SUCCESS;
    }
    bool refuse = false;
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

    // The last handle goes: cleanup, then close, as a kernel ends an open.
    void release(FileContextRef context, std::string_view file_name, CleanupFlags flags = {}) {
        file_system_.cleanup(context, file_name, flags);
        file_system_.close(std::move(context));
    }

    ReadCall read(FileContextRef context, std::uint64_t offset, std::uint32_t length) {
        auto call = start<std::uint32_t>("read");
        call->buffer.assign(length, 0);
        file_system_.read(std::move(context), ReadRequest{.buffer = call->buffer, .offset = offset},
                          PendingReply<std::uint32_t>(call));
        return call;
    }

    WriteCall write(FileContextRef context, std::uint64_t offset, std::vector<std::uint8_t> bytes,
                    bool write_to_end_of_file = false) {
        auto call = start<WriteReply>("write");
        call->buffer = std::move(bytes);
        file_system_.write(
            std::move(context),
            WriteRequest{.buffer = call->buffer, .offset = offset, .write_to_end_of_file = write_to_end_of_file},
            PendingReply<WriteReply>(call));
        return call;
    }

    ListCall read_directory(FileContextRef context, std::string marker, std::size_t capacity,
                            std::optional<std::string> pattern = std::nullopt) {
        auto call = start<std::uint32_t>("read_directory");
        auto buffer = std::make_shared<EntryBuffer>(call->entries, call->ended, capacity);
        buffers_.push_back(buffer);
        file_system_.read_directory(std::move(context),
                                    ReadDirectoryRequest{.pattern = std::move(pattern), .marker = std::move(marker)},
                                    *buffer, PendingReply<std::uint32_t>(call));
        return call;
    }

    // The outcome of a request, waiting up to the answer limit; a request
    // still unanswered then is a fault, and the result is empty.
    template <class T>
    std::optional<Outcome<T>> wait(const std::shared_ptr<Pending<T>>& call) {
        std::unique_lock lock(state_->mutex);
        if (!state_->answered.wait_for(lock, answer_limit_, [&] { return call->outcome_.has_value(); })) {
            if (!call->reported_unanswered_) state_->faults.push_back(call->label() + " never answered");
            call->reported_unanswered_ = true;
            return std::nullopt;
        }
        return call->outcome_;
    }

    // Records a fault for every request started and not answered yet (once
    // per request).
    void expect_all_answered() {
        std::lock_guard lock(state_->mutex);
        for (const auto& check : unanswered_checks_) {
            if (auto label = check()) state_->faults.push_back(*label + " never answered");
        }
    }

    std::vector<std::string> faults() const {
        std::lock_guard lock(state_->mutex);
        return state_->faults;
    }

private:
    template <class T>
    std::shared_ptr<Pending<T>> start(std::string_view kind) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state_->mutex);
            id = state_->next_id++;
        }
        auto call = std::make_shared<Pending<T>>(state_, fmt::format("{} #{}", kind, id));
        // Called under the state's lock.
        unanswered_checks_.push_back([call]() -> std::optional<std::string> {
            if (call->outcome_ || call->reported_unanswered_) return std::nullopt;
            call->reported_unanswered_ = true;
            return call->label();
        });
        return call;
    }

    FileSystem& file_system_;
    std::chrono::steady_clock::duration answer_limit_;
    std::shared_ptr<detail::DriverState> state_ = std::make_shared<detail::DriverState>();
    std::vector<std::function<std::optional<std::string>()>> unanswered_checks_;
    std::vector<std::shared_ptr<EntryBuffer>> buffers_;
};

}  // namespace platform::volume::testing
