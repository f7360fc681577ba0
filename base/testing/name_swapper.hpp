#pragma once
// Tests of races with another local process: a thread that exchanges two
// names again and again (renameat2 RENAME_EXCHANGE, so each name is always
// there: a folder one moment, a link the next) while the code under test
// runs, until stopped. A name missing at the moment is simply not swapped.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace base::testing {

class NameSwapper {
public:
    NameSwapper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;
    ~NameSwapper() { stop(); }

    // Stops swapping; with `restore`, the names as they were at the start.
    void stop(bool restore = true) {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
        if (restore && swaps_.load() % 2 == 1) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
    // How many exchanges were made (a race test that saw few tried nothing).
    long swaps() const { return swaps_.load(); }

private:
    std::filesystem::path a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

}  // namespace base::testing
