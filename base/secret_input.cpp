#include "base/secret_input.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace base {

std::optional<SecureString> take_environment_secret(std::string_view name) {
    std::optional<SecureString> value;
    if (environ == nullptr) return value;
    std::vector<std::pair<char*, std::size_t>> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        char* text = *entry;
        const std::size_t length = std::strlen(text);
        if (length <= name.size() || text[name.size()] != '=' || std::string_view(text, name.size()) != name)
            continue;
        // The first entry is the one getenv would have returned.
        if (!value) value.emplace(std::string_view(text + name.size() + 1, length - name.size() - 1));
        entries.emplace_back(text, length);
    }
    const std::string key(name);
    ::unsetenv(key.c_str());
    // Out of the environment, each entry is wiped whole where it lies (the
    // block /proc/PID/environ shows, or a string setenv made), so not even
    // the variable's name is left there.
    for (const auto& [text, length] : entries) secure_wipe(text, length);
    // Measuring and copying the value went through vector registers.
    wipe_vector_registers();
    return value;
}

bool keep_secrets_out_of_dumps() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

Result<SecureString> read_secret_line(int input_fd, int output_fd, std::string_view prompt, std::size_t max_bytes) {
    for (std::string_view rest = prompt; !rest.empty();) {
        const ssize_t n = ::write(output_fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(box<IoError>(IoError::from_errno(errno)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    termios saved{};
    const bool terminal = ::tcgetattr(input_fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(input_fd, TCSAFLUSH, &quiet);
    }
    SecureString secret;
    // Room for the whole bound up front, so the buffer never moves while the
    // line arrives.
    secret.reserve(max_bytes);
    std::optional<IoError> failure;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(input_fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = IoError::from_errno(errno);
            break;
        }
        if (n == 0 || c == '\n') break;
        if (c == '\r') continue;
        if (secret.size() < max_bytes) secret.push_back(c);
        secure_wipe(&c, 1);
    }
    if (terminal) ::tcsetattr(input_fd, TCSAFLUSH, &saved);
    if (failure) return std::unexpected(box<IoError>(std::move(*failure)));
    return secret;
}

}  // namespace base
