/*
 * Builds the error values declared in the header and renders them as text. Operating system codes,
 * whether a raw errno or wrapped in a std or Boost error code, all pass through from_errno, so one
 * table decides their kind and the number is kept beside the message. Codes of other categories
 * become an IoError without a number. The display and debug forms then read those stored fields,
 * and find_io_error walks a finished chain of sources to pick out an IoError.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Read as unsigned char so that bytes from 0x80 are not negative: as signed values they would
    // pass the c < 0x20 test below and be escaped, where now UTF-8 sequences are copied through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

BoxedError text_error(std::string message) { return box<TextError>(std::move(message)); }

// The result carries no OS code and no source, so its display text is the message alone.
BoxedError io_error(IoErrorKind kind, std::string message) { return box<IoError>(kind, std::move(message)); }

// The names appear in IoError::debug. There is no default label, so a compiler that checks enum
// switches can point out a kind added without a name.
std::string_view to_string(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound:
            return "NotFound";
        case IoErrorKind::PermissionDenied:
            return "PermissionDenied";
        case IoErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case IoErrorKind::ConnectionReset:
            return "ConnectionReset";
        case IoErrorKind::HostUnreachable:
            return "HostUnreachable";
        case IoErrorKind::NetworkUnreachable:
            return "NetworkUnreachable";
        case IoErrorKind::ConnectionAborted:
            return "ConnectionAborted";
        case IoErrorKind::NotConnected:
            return "NotConnected";
        case IoErrorKind::AddrInUse:
            return "AddrInUse";
        case IoErrorKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case IoErrorKind::NetworkDown:
            return "NetworkDown";
        case IoErrorKind::BrokenPipe:
            return "BrokenPipe";
        case IoErrorKind::AlreadyExists:
            return "AlreadyExists";
        case IoErrorKind::WouldBlock:
            return "WouldBlock";
        case IoErrorKind::InvalidInput:
            return "InvalidInput";
        case IoErrorKind::InvalidData:
            return "InvalidData";
        case IoErrorKind::TimedOut:
            return "TimedOut";
        case IoErrorKind::WriteZero:
            return "WriteZero";
        case IoErrorKind::Interrupted:
            return "Interrupted";
        case IoErrorKind::Unsupported:
            return "Unsupported";
        case IoErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoErrorKind::OutOfMemory:
            return "OutOfMemory";
        case IoErrorKind::Other:
            return "Other";
        case IoErrorKind::IsADirectory:
            return "IsADirectory";
        case IoErrorKind::NotADirectory:
            return "NotADirectory";
        case IoErrorKind::DirectoryNotEmpty:
            return "DirectoryNotEmpty";
        case IoErrorKind::ReadOnlyFilesystem:
            return "ReadOnlyFilesystem";
        case IoErrorKind::ResourceBusy:
            return "ResourceBusy";
        case IoErrorKind::StorageFull:
            return "StorageFull";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "Other";
}

// Several codes may share a kind (EPERM and EACCES both give PermissionDenied), so the kind alone
// does not lead back to the errno. InvalidData, WriteZero and UnexpectedEof are never returned
// here.
IoErrorKind io_kind_from_errno(int code) {
    switch (code) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EPERM:
        case EACCES:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH:
            return IoErrorKind::HostUnreachable;
        case ENETUNREACH:
            return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED:
            return IoErrorKind::ConnectionAborted;
        case ENOTCONN:
            return IoErrorKind::NotConnected;
        case EADDRINUSE:
            return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoErrorKind::AddrNotAvailable;
        case ENETDOWN:
            return IoErrorKind::NetworkDown;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value, so this label covers it too.
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case ENOTEMPTY:
            return IoErrorKind::DirectoryNotEmpty;
        case EROFS:
            return IoErrorKind::ReadOnlyFilesystem;
        case EBUSY:
            return IoErrorKind::ResourceBusy;
        case ENOSPC:
            return IoErrorKind::StorageFull;
        default:
            return IoErrorKind::Other;
    }
}

// On Linux, ENOENT (2) gives kind NotFound, the message "No such file or directory" and code 2. A
// code the table does not know becomes Other but keeps its number.
IoError IoError::from_errno(int code) {
    // system_category().message is the thread-safe strerror.
    return IoError(io_kind_from_errno(code), std::system_category().message(code), code);
}

IoError IoError::from_error_code(const std::error_code& ec) {
    // Values of both categories are errno numbers here; a value of any other category has its own
    // numbering and would be misread by the errno table, so only its message is kept.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return IoError(IoErrorKind::Other, ec.message());
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
    namespace ae = boost::asio::error;
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return from_errno(ec.value());
    }
    // The comparison takes in category as well as value, so an equal number from another category
    // does not match.
    if (ec == ae::eof) return IoError(IoErrorKind::UnexpectedEof, "unexpected end of file");
    if (ec == ae::host_not_found || ec == ae::host_not_found_try_again || ec == ae::no_data || ec == ae::no_recovery)
        return IoError(IoErrorKind::Other, "failed to lookup address information: " + ec.message());
    return IoError(IoErrorKind::Other, ec.message());
}

std::string IoError::display() const {
    // Tests whether a code is present, not whether it is nonzero: a stored 0 is still shown as
    // "(os error 0)".
    if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
    return message_;
}

// Gives, for example, IoError { kind: NotFound, message: "No such file or directory", code: 2 }.
// The code part is left out when there is none, and a source is not shown.
std::string IoError::debug() const {
    std::string out = "IoError { kind: ";
    out += to_string(kind_);
    out += ", message: " + debug_quote(message_);
    if (os_code_) out += ", code: " + std::to_string(*os_code_);
    out += " }";
    return out;
}

// The outermost match wins. The pointer refers into the chain and owns nothing, so it must not
// outlive the error passed in.
const IoError* find_io_error(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->source()) {
        if (auto io = e->as<IoError>()) return io;
    }
    return nullptr;
}

}  // namespace base
