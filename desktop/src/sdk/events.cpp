/*
 * Passes events from producer threads to the UI thread with a bound on how many are queued, and
 * writes bytes as JSON number arrays. emit takes a slot under the mutex, posts the event and
 * returns; the posted task gives the slot back, which wakes a waiting emit.
 */
#include "desktop/src/sdk/events.hpp"

#include "desktop/src/main/application.hpp"

#include <condition_variable>
#include <mutex>

namespace quovanta::sdk {

namespace {

class MainViewEvents final : public EventSink, public std::enable_shared_from_this<MainViewEvents> {
public:
    MainViewEvents(app::Application& app, std::size_t in_flight) : app_(app), limit_(in_flight) {}

    bool emit(std::string_view event, std::string payload_json) override {
        {
            std::unique_lock lock(mutex_);
            // On the UI thread this wait could not end, since the tasks that free slots run there.
            room_.wait(lock, [&] { return closed_ || in_flight_ < limit_; });
            if (closed_) return false;
            ++in_flight_;
        }
        // The task shares ownership, so the sink outlives its queued events.
        auto self = shared_from_this();
        app_.shell().post([self, event = std::string(event), payload = std::move(payload_json)] {
            // An event still queued at close is dropped, but its slot is given back.
            if (!self->is_closed()) self->app_.shell().emit(platform::webview::EventTarget::to("main"), event, payload);
            self->delivered();
        });
        return true;
    }

    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        room_.notify_all();
    }

private:
    bool is_closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    void delivered() {
        std::lock_guard lock(mutex_);
        --in_flight_;
        room_.notify_one();
    }

    app::Application& app_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t in_flight_ = 0;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<EventSink> main_view_events(app::Application& app, std::size_t in_flight) {
    // With a limit of 0 no emit would ever find room.
    return std::make_shared<MainViewEvents>(app, in_flight == 0 ? 1 : in_flight);
}

void append_byte_array(std::string& out, std::string_view bytes) {
    // At most three digits and a comma per byte; bytes 7 and 205 give [7,205].
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        unsigned v = static_cast<unsigned char>(bytes[i]);
        std::size_t n = 0;
        if (v >= 100) digits[n++] = char('0' + v / 100);
        if (v >= 10) digits[n++] = char('0' + v / 10 % 10);
        digits[n++] = char('0' + v % 10);
        out.append(digits, n);
    }
    out.push_back(']');
}

}  // namespace quovanta::sdk
