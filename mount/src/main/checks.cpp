/*
 * Turns parsed options and outside input into values the start-up can use, or into an error. The
 * functions share no state, so their order is the caller's choice. Checking the service options
 * yields the ports together with the TLS configuration, and reads the CA file on the way. The user
 * profile and the password come from a given value first and from a prompt otherwise.
 */
#include "mount/src/main/checks.hpp"

#include "base/secret_input.hpp"

#include "rudiv/src/qsys/object_description.hpp"

#include "base/json/reader.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace voduzo::main {

namespace {

base::BoxedError invalid_input(std::string text) {
    return base::box<base::IoError>(base::IoErrorKind::InvalidInput, std::move(text));
}

// The whole CA bundle, bounded before it is read.
base::Result<std::string> read_ca_bundle(const std::string& path) {
    auto fail = [&](int code) {
        auto error = base::IoError::from_errno(code);
        return std::unexpected(
            base::box<base::IoError>(error.kind(), "--tls-ca / ZEZUZ_TLS_CA " + path + ": " + std::strerror(code)));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // Saved at once, since the close below may overwrite errno.
            const int code = errno;
            if (code == EINTR) continue;
            ::close(fd);
            return fail(code);
        }
        if (n == 0) break;
        // Tested before the append, so the string never grows past 16 MiB: a file of exactly that
        // size passes, one more byte is refused. Counting the bytes read, instead of asking for
        // the file's size, also bounds a pipe or device.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxCaBundleBytes) {
            ::close(fd);
            return std::unexpected(invalid_input("--tls-ca / ZEZUZ_TLS_CA " + path + ": larger than 16 MiB"));
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

base::Result<zezuz::connection::ServicePorts> validate_service_options(const Args& args) {
    if (args.tls_ca && !args.tls) return std::unexpected(invalid_input("--tls-ca / ZEZUZ_TLS_CA requires --tls"));
    // An absent port compares unequal to 0, so only a port given as 0 is refused here and below.
    if (args.sql_port == 0) return std::unexpected(invalid_input("SQL port must be between 1 and 65535"));
    if (args.debugger_hub_port == 0)
        return std::unexpected(invalid_input("debugger Hub port must be between 1 and 65535"));
    if (args.signon_port == 0 || args.command_port == 0 || args.file_port == 0)
        return std::unexpected(invalid_input("service ports must be between 1 and 65535"));
    zezuz::connection::TlsConfigPtr tls;
    if (args.tls) {
        // Empty unless --tls-ca was given; a CA file that cannot be read ends the check instead of
        // falling back to the system's store.
        std::optional<std::string> pem;
        if (args.tls_ca) {
            auto bytes = read_ca_bundle(*args.tls_ca);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            pem = std::move(*bytes);
        }
        auto config = zezuz::connection::tls::build_client_config(pem);
        if (!config) return std::unexpected(base::box<base::IoError>(std::move(config.error())));
        tls = std::move(*config);
    }
    auto ports = zezuz::connection::service_ports(std::move(tls), args.signon_port, args.command_port, args.file_port,
                                                  args.tls_ca.has_value());
    if (!ports) return std::unexpected(base::box<base::IoError>(std::move(ports.error())));
    return std::move(*ports);
}

std::expected<std::uint32_t, std::string> check_max_file_size(std::uint64_t bytes) {
    // Rounds up without adding to the byte count first, which could overflow near the 64-bit
    // maximum: 67108864 bytes give 64 and 67108865 give 65. One byte above 4095 MiB already rounds
    // to 4096 and is refused, so the cast below keeps the value.
    const std::uint64_t mib = bytes / (1u << 20) + (bytes % (1u << 20) != 0 ? 1 : 0);
    if (bytes == 0 || mib >= 4096)
        return std::unexpected(
            std::string("max-file-size / VODUZO_MAX_FILE_SIZE must be positive and fit ZEZUZ's "
                        "1\u20134095 MiB limit and platform allocation limits"));
    return static_cast<std::uint32_t>(mib);
}

std::expected<rudiv::filesystem::ListingFilters, std::string> read_listing_filters(std::string_view text) {
    auto value = base::json::read(text, {.max_bytes = kMaxListingFiltersBytes, .max_depth = 128});
    if (!value) return std::unexpected("VODUZO_LISTING_FILTERS: " + value.error().display());
    auto filters = rudiv::filesystem::parse_listing_filters(*value);
    if (!filters) return std::unexpected("VODUZO_LISTING_FILTERS: " + filters.error());
    return std::move(*filters);
}

base::Result<std::string> resolve_user_profile(const Args& args, std::istream& input, std::ostream& prompt) {
    if (args.user) {
        auto user = rudiv::qsys::trim_unicode_white(*args.user);
        if (!user.empty()) return user;
    }
    for (;;) {
        prompt << "ZID i user profile: " << std::flush;
        // Tested after the flush, so a failed output ends with an error before input is awaited.
        if (!prompt)
            return std::unexpected(
                base::box<base::IoError>(base::IoErrorKind::BrokenPipe, "cannot write the user profile prompt"));
        std::string line;
        for (int c; (c = input.get()) != std::char_traits<char>::eof() && c != '\n';) {
            // Tested before a character is stored: 1024 fit, and a further one that is not the
            // line end fails.
            if (line.size() >= kMaxUserLine) return std::unexpected(invalid_input("the user profile line is too long"));
            line.push_back(static_cast<char>(c));
        }
        auto user = rudiv::qsys::trim_unicode_white(line);
        if (!user.empty()) return user;
        // End of input is looked at only after the line itself, so a last line without a line end
        // still counts as the profile.
        if (input.eof())
            return std::unexpected(
                base::box<base::IoError>(base::IoErrorKind::UnexpectedEof, "no user profile was given"));
    }
}

base::Result<base::SecureString> read_password_from(int input_fd, int output_fd, std::string_view prompt) {
    return base::read_secret_line(input_fd, output_fd, prompt, kMaxPasswordBytes);
}

base::Result<base::SecureString> read_password(std::optional<base::SecureString> from_environment) {
    if (from_environment) return std::move(*from_environment);
    // The controlling terminal is opened directly, so the prompt works while standard input or
    // output is redirected.
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return std::unexpected(base::box<base::IoError>(
            base::IoError::from_errno(errno).kind(),
            "no terminal to read the password from; set ZEZUZ_PASSWORD for a mount without one"));
    auto password = read_password_from(terminal, terminal, "ZID i password: ");
    ::close(terminal);
    return password;
}

}  // namespace voduzo::main
