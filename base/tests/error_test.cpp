/*
 * Checks how operating system, Boost and standard error codes become IoError values, and how
 * errors print, nest and escape text. A code passes through a conversion that picks a kind and
 * keeps the number where it is an errno; display and debug then build their texts from kind,
 * message and optional code. Errors can hold a boxed source, and the chain test covers finding an
 * IoError and asking for a concrete type.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <thread>

namespace {

using base::IoError;
using base::IoErrorKind;

// Distinct codes may share a kind, as EACCES and EPERM do, so the original number is kept beside
// it. EDOM stands for codes without a kind of their own: they become Other and still keep their
// number.
TEST(IoError, ErrnoMapsToKindsAndKeepsTheCode) {
    const struct {
        int code;
        IoErrorKind kind;
    } cases[] = {
        {ENOENT, IoErrorKind::NotFound},
        {EACCES, IoErrorKind::PermissionDenied},
        {EPERM, IoErrorKind::PermissionDenied},
        {ECONNREFUSED, IoErrorKind::ConnectionRefused},
        {ECONNRESET, IoErrorKind::ConnectionReset},
        {EHOSTUNREACH, IoErrorKind::HostUnreachable},
        {ENETUNREACH, IoErrorKind::NetworkUnreachable},
        {ECONNABORTED, IoErrorKind::ConnectionAborted},
        {ENOTCONN, IoErrorKind::NotConnected},
        {EADDRINUSE, IoErrorKind::AddrInUse},
        {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
        {ENETDOWN, IoErrorKind::NetworkDown},
        {EPIPE, IoErrorKind::BrokenPipe},
        {EEXIST, IoErrorKind::AlreadyExists},
        {EAGAIN, IoErrorKind::WouldBlock},
        {EINVAL, IoErrorKind::InvalidInput},
        {ETIMEDOUT, IoErrorKind::TimedOut},
        {EINTR, IoErrorKind::Interrupted},
        {ENOSYS, IoErrorKind::Unsupported},
        {ENOMEM, IoErrorKind::OutOfMemory},
        {EISDIR, IoErrorKind::IsADirectory},
        {ENOTDIR, IoErrorKind::NotADirectory},
        {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
        {EROFS, IoErrorKind::ReadOnlyFilesystem},
        {EBUSY, IoErrorKind::ResourceBusy},
        {ENOSPC, IoErrorKind::StorageFull},
        {EDOM, IoErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto e = IoError::from_errno(c.code);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.os_code(), c.code);
    }
}

TEST(IoError, DisplayOfAnOsErrorEndsWithTheCode) {
    auto e = IoError::from_errno(ECONNREFUSED);
    // The number behind ECONNREFUSED differs between platforms, so the expected text is built from
    // the macro.
    EXPECT_EQ(e.display(), "Connection refused (os error " + std::to_string(ECONNREFUSED) + ")");
    // Without a code, display adds no suffix and debug leaves out the code field.
    IoError plain(IoErrorKind::UnexpectedEof, "early eof");
    EXPECT_EQ(plain.display(), "early eof");
    EXPECT_EQ(plain.debug(), "IoError { kind: UnexpectedEof, message: \"early eof\" }");
    IoError with_code(IoErrorKind::ConnectionReset, "reset", 10054);
    EXPECT_EQ(with_code.display(), "reset (os error 10054)");
    EXPECT_EQ(with_code.debug(), "IoError { kind: ConnectionReset, message: \"reset\", code: 10054 }");
}

TEST(IoError, FromErrorCodes) {
    namespace ae = boost::asio::error;
    auto refused = IoError::from_error_code(boost::system::error_code(ae::connection_refused));
    EXPECT_EQ(refused.kind(), IoErrorKind::ConnectionRefused);
    EXPECT_EQ(refused.os_code(), ECONNREFUSED);

    auto timed_out = IoError::from_error_code(boost::system::error_code(ae::timed_out));
    EXPECT_EQ(timed_out.kind(), IoErrorKind::TimedOut);

    // End of file is Asio's own condition, numbered in a separate category. Its value is no errno,
    // so reporting it as an OS code would name an unrelated error.
    auto eof = IoError::from_error_code(boost::system::error_code(ae::eof));
    EXPECT_EQ(eof.kind(), IoErrorKind::UnexpectedEof);
    EXPECT_FALSE(eof.os_code());

    auto no_host = IoError::from_error_code(boost::system::error_code(ae::host_not_found));
    EXPECT_EQ(no_host.kind(), IoErrorKind::Other);
    EXPECT_FALSE(no_host.os_code());
    // The rest of the text comes from the resolver's category, so just the fixed prefix is
    // compared.
    EXPECT_TRUE(no_host.display().starts_with("failed to lookup address information: ")) << no_host.display();

    // The same conversion takes a std::error_code, here from the generic category, whose values
    // are errno numbers.
    auto std_reset = IoError::from_error_code(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(std_reset.kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(std_reset.os_code(), ECONNRESET);
}

TEST(ErrorChain, FindsTheFirstIoErrorAndTellsTypes) {
    auto inner = base::box<IoError>(IoErrorKind::BrokenPipe, "pipe", EPIPE);
    IoError outer(IoErrorKind::Other, "outer", std::nullopt, inner);
    // The search looks at the error itself before its source: the outer Other wins although a
    // BrokenPipe lies inside.
    EXPECT_EQ(base::find_io_error(outer), &outer);
    EXPECT_EQ(outer.source(), inner.get());

    base::TextError text("just text");
    EXPECT_EQ(base::find_io_error(text), nullptr);
    EXPECT_EQ(text.display(), "just text");
    EXPECT_EQ(text.source(), nullptr);
    EXPECT_NE(text.as<base::TextError>(), nullptr);
    // Asking for a type the error does not have gives null, so callers must test the result.
    EXPECT_EQ(text.as<IoError>(), nullptr);

    base::BoxedError boxed = base::text_error("boxed");
    EXPECT_EQ(boxed->display(), "boxed");
    base::BoxedError io = base::io_error(IoErrorKind::TimedOut, "timed out");
    // Stops the test on null, since the next line dereferences the result.
    ASSERT_NE(base::find_io_error(*io), nullptr);
    EXPECT_EQ(base::find_io_error(*io)->kind(), IoErrorKind::TimedOut);

    // Boxed errors move between threads.
    std::string seen;
    // The thread holds its own copy of the handle, and join() completes the write to seen before
    // it is compared.
    std::thread([b = boxed, &seen] { seen = b->display(); }).join();
    EXPECT_EQ(seen, "boxed");
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(base::debug_quote("a\"b\\c\n\r\t\x01\x7f"
                                "é"),
              "\"a\\\"b\\\\c\\n\\r\\t\\u{1}\\u{7f}é\"");
    EXPECT_EQ(base::TextError("x\ny").debug(), "\"x\\ny\"");
}

}  // namespace
