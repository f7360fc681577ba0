#pragma once
// Errors as values. Every fallible operation returns std::expected<T, E>;
// nothing throws across an API. Polymorphic errors form a source chain and can
// be recognised by type inside a box.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace boost::system {
class error_code;
}

namespace base {

// A polymorphic error: display text, debug form, optional source, type identity.
class Error {
public:
    virtual ~Error() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual const Error* source() const { return nullptr; }

    // Type identity: the error itself as T, or nullptr.
    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(this);
    }
};

// An owned, boxed error. Immutable once built, so it can be shared between threads.
using BoxedError = std::shared_ptr<const Error>;

template <class T>
using Result = std::expected<T, BoxedError>;

template <class E, class... Args>
BoxedError box(Args&&... args) {
    return std::make_shared<const E>(std::forward<Args>(args)...);
}

// Quotes a text the way debug forms show strings: double quotes, with \" \\ \n \r \t \0
// and \u{XX} escapes for other control characters.
std::string debug_quote(std::string_view text);

// An error that carries only a message.
class TextError final : public Error {
public:
    explicit TextError(std::string message) : message_(std::move(message)) {}
    std::string display() const override { return message_; }
    std::string debug() const override { return debug_quote(message_); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

BoxedError text_error(std::string message);

// The kinds of I/O failure the system tells apart.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    // Added after the first set; the values above keep their order.
    IsADirectory,
    NotADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    ResourceBusy,
    StorageFull,
};

std::string_view to_string(IoErrorKind kind);

// An I/O error: a kind, a message and, when it came from the operating system, its code.
// The display text of an OS error ends with " (os error N)".
class IoError final : public Error {
public:
    IoError(IoErrorKind kind, std::string message, std::optional<std::int32_t> os_code = std::nullopt,
            BoxedError source = nullptr)
        : kind_(kind), message_(std::move(message)), os_code_(os_code), source_(std::move(source)) {}

    // From an errno value: kind mapped from the code, message from the C library's text.
    static IoError from_errno(int code);
    // From a Boost.System / Asio error code (system category keeps its errno; Asio's
    // misc and netdb categories map to kinds without an OS code: end of file ->
    // UnexpectedEof; name-resolution failures -> Other, with the text
    // "failed to lookup address information: " + the resolver's message).
    static IoError from_error_code(const boost::system::error_code& ec);
    static IoError from_error_code(const std::error_code& ec);

    IoErrorKind kind() const { return kind_; }
    std::optional<std::int32_t> os_code() const { return os_code_; }
    const std::string& message() const { return message_; }

    std::string display() const override;
    std::string debug() const override;
    const Error* source() const override { return source_.get(); }

private:
    IoErrorKind kind_;
    std::string message_;
    std::optional<std::int32_t> os_code_;
    BoxedError source_;
};

IoErrorKind io_kind_from_errno(int code);

BoxedError io_error(IoErrorKind kind, std::string message);

// The first I/O error in the chain starting at `error` (itself included), or nullptr.
const IoError* find_io_error(const Error& error);

}  // namespace base
