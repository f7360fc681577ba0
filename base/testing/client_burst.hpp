#pragma once
// Tests: a burst of clients on a Unix stream socket, from a child process of
// its own, so that the descriptors of the burst are not the test's; and the
// test process's soft limit on open descriptors lowered for a while, so that
// a server in it runs out of them as a server at the usual limit does.

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace base::testing {

// `count` clients connected at once to the socket at `path` (each connect
// that the listening queue takes), held until the burst ends: then the child
// closes them all and exits. Only plain system calls run in the child.
class ClientBurst {
public:
    ClientBurst(const std::string& path, std::size_t count);
    ~ClientBurst();
    ClientBurst(const ClientBurst&) = delete;
    ClientBurst& operator=(const ClientBurst&) = delete;

    // How many connected (waits for the child to have tried them all); 0
    // when the child could not be started.
    std::size_t connected();
    // Every client closed, the child gone.
    void end();

private:
    pid_t child_ = -1;
    int report_ = -1;  // the child's count
    int release_ = -1;  // closed: the child ends
    std::size_t connected_ = 0;
    bool counted_ = false;
};

// Lowers the soft RLIMIT_NOFILE to the descriptors open now and `room` more,
// for as long as it lives; the limit before is put back at its end (or at
// `restore`).
class LoweredOpenFileLimit {
public:
    explicit LoweredOpenFileLimit(std::size_t room);
    ~LoweredOpenFileLimit() { restore(); }
    LoweredOpenFileLimit(const LoweredOpenFileLimit&) = delete;
    LoweredOpenFileLimit& operator=(const LoweredOpenFileLimit&) = delete;

    bool lowered() const { return lowered_; }
    void restore();

private:
    unsigned long long before_ = 0;
    bool lowered_ = false;
};

// The descriptors this process has open now.
std::size_t open_descriptors();

}  // namespace base::testing
