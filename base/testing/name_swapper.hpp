#pragma once
// Tests of races with another local process: a thread that exchanges two
// names again and again (renameat2 RENAME_EXCHANGE, so each name is always
// there: a folder one moment, a link the next) while the code under test
// runs, until stopped. A name missing at the moment is simply not swapped.
// `NameSwapper::as_user` runs the swapping in a child process of another
// account instead (when the test runs as root), as a second local user who
// owns the folder of the two names would race the program.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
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

    // The account of `user` swaps the names, from a child process that has
    // dropped to it; nothing when the account is missing or the test cannot
    // change accounts (not root).
    static std::optional<NameSwapper> as_user(const char* user, std::filesystem::path a, std::filesystem::path b) {
        const passwd* account = ::getpwnam(user);
        if (!account || ::geteuid() != 0) return std::nullopt;
        return std::optional<NameSwapper>(std::in_place, std::move(a), std::move(b), account->pw_uid, account->pw_gid);
    }

    NameSwapper(std::filesystem::path a, std::filesystem::path b, uid_t uid, gid_t gid)
        : a_(std::move(a)), b_(std::move(b)) {
        void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        shared_ = new (shared) Shared;
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls from here: the parent may have other threads.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            while (!shared_->stop.load()) {
                if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
                    shared_->swaps.fetch_add(1);
                ::sched_yield();
            }
            ::_exit(0);
        }
    }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;
    ~NameSwapper() {
        stop();
        if (shared_) ::munmap(shared_, sizeof(Shared));
    }

    // Stops swapping; with `restore`, the names as they were at the start.
    void stop(bool restore = true) {
        if (child_ > 0) {
            shared_->stop.store(true);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
            swaps_.store(shared_->swaps.load());
        } else if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        } else {
            return;
        }
        if (restore && swaps_.load() % 2 == 1) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
    // How many exchanges were made (a race test that saw few tried nothing).
    long swaps() const { return child_ > 0 ? shared_->swaps.load() : swaps_.load(); }

private:
    std::filesystem::path a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
    struct Shared {
        std::atomic<long> swaps{0};
        std::atomic<bool> stop{false};
    };
    pid_t child_ = -1;
    Shared* shared_ = nullptr;
};

}  // namespace base::testing
