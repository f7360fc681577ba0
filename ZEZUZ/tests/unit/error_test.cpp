/*
 * Pins down how failures of different origin become one ZezuzError, and how that is worded for the
 * user. The source may be bare text, an IoError, a host return code, a host message id or another
 * boxed error. Bare text is judged by its wording, an IoError also by its kind and OS code, and a
 * message id by the id alone. The result carries a category, sometimes a conflict kind or a code,
 * and still displays the source's wording. describe_error then turns it into a message and a short
 * code. Many expected strings are exact, so rewording a message in the library breaks a test.
 */
#include "ZEZUZ/src/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using base::IoError;
using base::IoErrorKind;
using zezuz::error::ConflictKind;
using zezuz::error::ErrorCategory;
namespace ze = zezuz::error;

// One message and the classification expected from its text. The conflict kind is set only in rows
// whose category is Conflict.
struct MessageCase {
    const char* text;
    ErrorCategory category;
    std::optional<ConflictKind> conflict;
};

TEST(ErrorClassification, MessagesLandInTheirCategory) {
    // Several rows fix which rule wins when a text fits more than one. "Permission denied: already
    // exists" is a conflict, and "password level 2 is not supported" is Unsupported, not
    // Authentication. Others fix how strict a match is: "invalid listing filter: x" counts at the
    // start of the text but not after "bad value: ", and a trailing space after CPFA0A9 or a
    // capital R before CPFA09C gives Unknown. CPFA09E is still recognised after the capital R.
    const MessageCase cases[] = {
        {"connection refused", ErrorCategory::Connection, std::nullopt},
        {"The password is incorrect", ErrorCategory::Authentication, std::nullopt},
        {"password level 2 is not supported", ErrorCategory::Unsupported, std::nullopt},
        {"Permission denied: already exists", ErrorCategory::Conflict, ConflictKind::AlreadyExists},
        {"file not found", ErrorCategory::RemotePath, std::nullopt},
        {"invalid listing filter: x", ErrorCategory::InvalidInput, std::nullopt},
        {"bad value: invalid listing filter: x", ErrorCategory::Unknown, std::nullopt},
        {"file data CCSID 37 is not supported", ErrorCategory::Unsupported, std::nullopt},
        {"character '\xE2\x82\xAC' (U+20AC) is not representable in CCSID 37", ErrorCategory::Data, std::nullopt},
        {"Source line 3 encodes to 90 bytes but the source file allows 80", ErrorCategory::Data, std::nullopt},
        {"object is in use", ErrorCategory::Conflict, ConflictKind::Busy},
        {"conflict", ErrorCategory::Unknown, std::nullopt},
        {"", ErrorCategory::Unknown, std::nullopt},
        {"resolve IFS target failed: CPFA09E", ErrorCategory::Conflict, ConflictKind::Busy},
        {"resolve IFS target failed: CPFA0A9", ErrorCategory::RemotePath, std::nullopt},
        {"resolve IFS target failed: CPFA09C", ErrorCategory::Permission, std::nullopt},
        {"resolve IFS target failed: CPF9999", ErrorCategory::Unknown, std::nullopt},
        {"resolve IFS target failed: CPFA0A9 ", ErrorCategory::Unknown, std::nullopt},
        {"Resolve IFS target failed: CPFA09C", ErrorCategory::Unknown, std::nullopt},
        {"Resolve IFS target failed: CPFA09E", ErrorCategory::Conflict, ConflictKind::Busy},
        {"invalid ZEZUZ_MAX_FILE_SIZE_MIB: expected a positive integer", ErrorCategory::InvalidInput, std::nullopt},
        {"invalid ZID i packet length 7", ErrorCategory::Protocol, std::nullopt},
        {"early eof", ErrorCategory::Connection, std::nullopt},
        {"user profile is unknown (0x00020001)", ErrorCategory::Authentication, std::nullopt},
        // Lock messages as the host writes them, and as an invariant-only decode showed them.
        {"Member FOO file BAR in QGPL: job 123/X/Y holds *EXCLRD lock", ErrorCategory::Conflict, ConflictKind::Busy},
        {"Member FOO file BAR in QGPL: job 123/X/Y holds .EXCLRD lock", ErrorCategory::Conflict, ConflictKind::Busy},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
    // failed.
    for (const auto& c : cases) {
        const auto e = ze::from_message(c.text);
        EXPECT_EQ(e.category(), c.category) << c.text;
        EXPECT_EQ(e.conflict_kind(), c.conflict) << c.text;
        // Classifying must not alter the wording, not even that of the empty message.
        EXPECT_EQ(e.display(), c.text);
    }
}

TEST(ErrorClassification, OsCodesFromText) {
    // Winsock codes such as 10061 and 10054 are accepted in looser wording too, as the next line
    // shows with "code 10054 here".
    EXPECT_EQ(ze::os_code_from_message("Connection Refused (os error 10061)"), 10061);
    EXPECT_EQ(ze::os_code_from_message("failed, code 10054 here"), 10054);
    // A small number in the same form is not taken as a code merely because the form fits.
    EXPECT_EQ(ze::os_code_from_message("failed (os error 5)"), std::nullopt);
    // The wording alone is enough for a category, but it never makes up an OS code: that needs a
    // number in the text.
    EXPECT_EQ(ze::from_message("connection refused").os_code(), std::nullopt);
    EXPECT_EQ(ze::from_message("Connection Refused (os error 10061)").os_code(), 10061);
    // Linux errno values only in the exact "(os error N)" form.
    EXPECT_EQ(ze::os_code_from_message("Connection refused (os error 111)"), ECONNREFUSED);
    // The number must match as a whole: 1110 starts with 111, and the 1040 below starts with 104,
    // yet neither may be read as the shorter errno value.
    EXPECT_EQ(ze::os_code_from_message("weird (os error 1110)"), std::nullopt);
    EXPECT_EQ(ze::os_code_from_message("command failed with return code 1040"), std::nullopt);
    // The words "socket gone" are not what is under test here; the code 108 (ESHUTDOWN on Linux)
    // marks this as a connection error.
    EXPECT_EQ(ze::from_message("socket gone (os error 108)").category(), ErrorCategory::Connection);
}

TEST(ErrorClassification, IoErrors) {
    // Like MessageCase, but the input already carries a kind and perhaps an OS code.
    struct Case {
        IoError error;
        ErrorCategory category;
        std::optional<ConflictKind> conflict;
    };
    // Texts such as "x" and "whatever" say nothing, so in those rows the kind or the code must
    // decide. A known message id in the text outranks the kind: ConnectionRefused with CPFA09C
    // becomes Permission. The kind in turn outranks ordinary wording: "invalid ZID i packet length
    // 7" is Data here because of InvalidData, while the same text without a kind is Protocol. With
    // kind Other, the code decides, as for EBUSY and EEXIST.
    const Case cases[] = {
        {IoError(IoErrorKind::AlreadyExists, "x"), ErrorCategory::Conflict, ConflictKind::AlreadyExists},
        {IoError(IoErrorKind::Other, "x", 32), ErrorCategory::Conflict, ConflictKind::Busy},
        {IoError(IoErrorKind::NotFound, "whatever"), ErrorCategory::RemotePath, std::nullopt},
        {IoError(IoErrorKind::ConnectionRefused, "resolve IFS target failed: CPFA09C"), ErrorCategory::Permission,
         std::nullopt},
        {IoError(IoErrorKind::UnexpectedEof, "early eof"), ErrorCategory::Connection, std::nullopt},
        {IoError(IoErrorKind::InvalidData, "invalid ZID i packet length 7"), ErrorCategory::Data, std::nullopt},
        // Linux errno counterparts.
        {IoError::from_errno(ECONNREFUSED), ErrorCategory::Connection, std::nullopt},
        {IoError::from_errno(ECONNRESET), ErrorCategory::Connection, std::nullopt},
        {IoError::from_errno(ETIMEDOUT), ErrorCategory::Connection, std::nullopt},
        {IoError::from_errno(EHOSTUNREACH), ErrorCategory::Connection, std::nullopt},
        {IoError::from_errno(ENETUNREACH), ErrorCategory::Connection, std::nullopt},
        {IoError::from_errno(ECONNABORTED), ErrorCategory::Connection, std::nullopt},
        {IoError(IoErrorKind::Other, "gone", ESHUTDOWN), ErrorCategory::Connection, std::nullopt},
        {IoError(IoErrorKind::Other, "x", EBUSY), ErrorCategory::Conflict, ConflictKind::Busy},
        {IoError(IoErrorKind::Other, "x", EEXIST), ErrorCategory::Conflict, ConflictKind::AlreadyExists},
        {IoError::from_errno(EBUSY), ErrorCategory::Conflict, ConflictKind::Busy},
        {IoError::from_errno(EEXIST), ErrorCategory::Conflict, ConflictKind::AlreadyExists},
    };
    for (const auto& c : cases) {
        const auto e = ze::from_io_error(c.error);
        EXPECT_EQ(e.category(), c.category) << c.error.debug();
        EXPECT_EQ(e.conflict_kind(), c.conflict) << c.error.debug();
        // The OS code is carried over unchanged, and an error without one stays without one.
        EXPECT_EQ(e.os_code(), c.error.os_code());
        EXPECT_EQ(e.display(), c.error.display());
    }
}

TEST(ErrorModel, BoxedErrorsKeepCategoryAndNest) {
    // This error has already been classified, so wrapping it again must take over its category and
    // conflict kind.
    auto inner = base::box<zezuz::ZezuzError>(ze::from_message("object is in use"));
    const auto outer = ze::from_boxed_error(inner);
    EXPECT_EQ(outer.category(), ErrorCategory::Conflict);
    EXPECT_EQ(outer.conflict_kind(), ConflictKind::Busy);
    // Comparing addresses shows that the wrapper refers to the very same inner object, not to a
    // copy of it.
    EXPECT_EQ(outer.source(), inner.get());
    EXPECT_EQ(outer.display(), "object is in use");

    // The caller's category stands even though the text gives no hint of it.
    const auto named = ze::with_category(ErrorCategory::Data, base::TextError("anything"));
    EXPECT_EQ(named.category(), ErrorCategory::Data);
    EXPECT_EQ(named.conflict_kind(), std::nullopt);
    EXPECT_EQ(ze::category_of(named), ErrorCategory::Data);
    // No host code is set, so the debug text leaves that field out entirely, while an empty
    // conflict kind or OS code is printed as None.
    EXPECT_EQ(named.debug(), "ZezuzError { category: Data, conflict_kind: None, os_code: None, source: \"anything\" }");
}

TEST(ErrorModel, HostCodesDecideAndStay) {
    // The category comes from the caller; the return code is kept beside it for later lookup and
    // does not replace the displayed text.
    const auto refused = ze::from_host_code(ze::HostReturnCode{0xE009, 0x00040001}, ErrorCategory::Authentication,
                                            std::nullopt, "unrecognized sign-on return code (0x00040001)");
    EXPECT_EQ(refused.category(), ErrorCategory::Authentication);
    EXPECT_EQ(refused.display(), "unrecognized sign-on return code (0x00040001)");
    // The server is printed in hex and the value in decimal: 0x00040001 is 4 * 65536 + 1 = 262145.
    EXPECT_EQ(refused.debug(),
              "ZezuzError { category: Authentication, conflict_kind: None, os_code: None, host_code: "
              "Some(ReturnCode { server: E009, value: 262145 }), source: \"unrecognized sign-on return code "
              "(0x00040001)\" }");
    // The code is found through any nesting, and a conflict kind outside Conflict is dropped.
    const auto outer = ze::from_boxed_error(base::box<zezuz::ZezuzError>(refused));
    // The lookup returns a pointer, null when there is no host code, so the ASSERT has to come
    // before the dereference below.
    ASSERT_NE(ze::find_host_code(outer), nullptr);
    EXPECT_EQ(*ze::find_host_code(outer), ze::HostCode(ze::HostReturnCode{0xE009, 0x00040001}));
    EXPECT_EQ(ze::find_host_code(ze::from_message("file is in use")), nullptr);
    // Busy is passed in together with Data, and the result has no conflict kind. This keeps the
    // rule that a conflict kind goes with the Conflict category.
    EXPECT_EQ(
        ze::from_host_code(ze::HostReturnCode{1, 2}, ErrorCategory::Data, ConflictKind::Busy, "x").conflict_kind(),
        std::nullopt);

    // A host message id and the classification that must follow from it.
    struct Case {
        const char* id;
        ErrorCategory category;
        std::optional<ConflictKind> conflict;
    };
    // CPF9999 stands for an id without a category of its own. It must give Unknown even though the
    // source text used below would count as a busy conflict if judged by its wording.
    const Case ids[] = {
        {"CPFA09E", ErrorCategory::Conflict, ConflictKind::Busy}, {"CPFA0A9", ErrorCategory::RemotePath, std::nullopt},
        {"CPFA09C", ErrorCategory::Permission, std::nullopt},     {"CPF3CF1", ErrorCategory::Protocol, std::nullopt},
        {"CPF9999", ErrorCategory::Unknown, std::nullopt},
    };
    for (const auto& c : ids) {
        // The source's wording plays no part: only the id decides.
        const auto e = ze::from_message_id(c.id, base::text_error("object is in use"));
        EXPECT_EQ(e.category(), c.category) << c.id;
        EXPECT_EQ(e.conflict_kind(), c.conflict) << c.id;
        // The id is kept on the error even when it maps to Unknown, so a caller can still see what
        // the host reported.
        EXPECT_EQ(e.host_code(), ze::HostCode(ze::HostMessageId{c.id})) << c.id;
        EXPECT_EQ(e.display(), "object is in use");
    }
}

TEST(ErrorModel, DescribeError) {
    const auto conn = ze::from_message("connection refused");
    // A host name made up of blanks counts as not given, so the general name takes its place.
    EXPECT_EQ(ze::describe_error(conn, "  ").message,
              "Unable to connect to the ZID i. Check the hostname, network connection, and connection details.");
    // A name that is not blank goes in exactly as passed, its own spaces included, which explains
    // the double space before h.
    EXPECT_EQ(ze::describe_error(conn, " h ").message,
              "Unable to connect to  h . Check the hostname, network connection, and connection details.");
    // The host argument may be left out; the code does not depend on it.
    EXPECT_EQ(ze::describe_error(conn).code, "connection");
    // A server that took the connection and never answered.
    const auto silent = ze::with_category(ze::ErrorCategory::Connection,
                                          IoError(base::IoErrorKind::TimedOut, "sign-on startup timed out after 30 seconds"));
    // The timeout gets its own advice, but the code checked below stays "connection", so callers
    // that go by the code treat both failures alike.
    EXPECT_EQ(ze::describe_error(silent, "h").message,
              "No answer from h in time. Check that the ZID i and its host servers are running and reachable.");
    EXPECT_EQ(ze::describe_error(silent, "h").code, "connection");

    // With no category to go by there is no prepared sentence, so the message falls back to the
    // detail text.
    const auto unknown = ze::from_message("something odd");
    const auto report = ze::describe_error(unknown);
    EXPECT_EQ(report.message, report.detail);
    EXPECT_EQ(report.code, "unknown");

    const auto io = ze::from_io_error(IoError::from_errno(ECONNREFUSED));
    // The OS code survives both steps, from IoError to ZezuzError and from there to the report.
    EXPECT_EQ(ze::describe_error(io).os_code, ECONNREFUSED);
    // An error that was never classified can be passed directly; its text is enough to find the
    // busy wording.
    EXPECT_EQ(ze::describe_error(base::TextError("file is in use")).message, "The ZID i object is currently in use.");
    // A conflict without a kind is neither busy nor already existing, so it gets the general
    // conflict sentence.
    const auto other = ze::with_category(ErrorCategory::Conflict, base::TextError("clash"));
    EXPECT_EQ(ze::describe_error(other).message,
              "The ZID i object conflicts with another operation or existing object.");
}

}  // namespace
