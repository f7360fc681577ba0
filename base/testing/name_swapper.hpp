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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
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
    static std::unique_ptr<NameSwapper> as_user(const char* user, std::filesystem::path a, std::filesystem::path b) {
        const passwd* account = ::getpwnam(user);
        if (!account || ::geteuid() != 0) return nullptr;
        return std::make_unique<NameSwapper>(std::move(a), std::move(b), account->pw_uid, account->pw_gid);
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
    // Whether a race loop goes on after `round` rounds: for `rounds` rounds,
    // then on until the swapper has made `at_least` exchanges, up to 50 times
    // as many rounds. A loaded machine may run the swapper late; the race is
    // then tried for longer, not missed.
    bool racing(int round, int rounds, long at_least) const {
        return round < rounds || (swaps() < at_least && round < rounds * 50);
    }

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

// The scene of such a race: <base>/private (0700, the test's own user) holds
// f.txt with "SECRET"; <base>/shared, given to `user` when the test runs as
// root, holds sub/f.txt ("inside") and sub_link, a link to the private
// folder. Swapping shared/sub and shared/sub_link (`swapper()`) is what the
// other user can do in a folder of theirs. Removed at the end.
class LinkSwapScene {
public:
    explicit LinkSwapScene(const char* user = "qvother") : user_(user) {
        char dir[] = "/tmp/qv-link-swap-XXXXXX";
        if (!::mkdtemp(dir)) return;
        base_ = dir;
        ::chmod(base_.c_str(), 0755);
        std::filesystem::create_directories(base_ / "private");
        ::chmod((base_ / "private").c_str(), 0700);
        put(base_ / "private/f.txt", "SECRET");
        std::filesystem::create_directories(shared() / "sub");
        put(shared() / "sub/f.txt", "inside");
        std::filesystem::create_symlink(base_ / "private", shared() / "sub_link");
        if (const passwd* other = ::getpwnam(user); other && ::geteuid() == 0) {
            for (const auto& p : {shared(), shared() / "sub", shared() / "sub/f.txt", shared() / "sub_link"})
                (void)::lchown(p.c_str(), other->pw_uid, other->pw_gid);
        }
    }
    ~LinkSwapScene() {
        std::error_code ignored;
        if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    }
    LinkSwapScene(const LinkSwapScene&) = delete;
    LinkSwapScene& operator=(const LinkSwapScene&) = delete;

    bool ready() const { return !base_.empty(); }
    const std::filesystem::path& base() const { return base_; }
    std::filesystem::path shared() const { return base_ / "shared"; }
    std::filesystem::path private_folder() const { return base_ / "private"; }
    // The other user swapping (a thread of this user's when the test cannot
    // change accounts: `by_other_user()` tells which).
    std::unique_ptr<NameSwapper> swapper() {
        auto swapper = NameSwapper::as_user(user_, shared() / "sub", shared() / "sub_link");
        other_ = swapper != nullptr;
        if (!swapper) swapper = std::make_unique<NameSwapper>(shared() / "sub", shared() / "sub_link");
        return swapper;
    }
    bool by_other_user() const { return other_; }

private:
    static void put(const std::filesystem::path& path, std::string_view text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    const char* user_;
    std::filesystem::path base_;
    bool other_ = false;
};

}  // namespace base::testing
