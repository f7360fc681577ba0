// The shared records of compile diagnostics: which commands are compilers,
// native member names, severity names and the source digest.

#include "rudiv/src/compile_diagnostics/records.hpp"
#include "rudiv/src/compile_diagnostics/classify.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::compile_diagnostics;
using K = CompilerKind;

TEST(CompileRecords, CommandsClassifyByTheirFirstToken) {
    // Letter case does not matter, and QSYS is the only library accepted in front of the name. The
    // token ends at white space, so "CRTBNDRPG(A)" is one unknown name and not the compiler with a
    // parameter.
    const std::pair<const char*, K> cases[] = {
        {"crtbndrpg PGM(A/B)", K::CrtBndRpg},
        {" \t QSYS/CRTRPGMOD MODULE(A/B)", K::CrtRpgMod},
        {"qsys/crtbndcl", K::CrtBndCl},
        {"QSYS/CRTSQLCPPI OBJ(A/B)", K::CrtSqlCppI},
        {"\nCRTCBLPGM", K::CrtCblPgm},
        {"MYLIB/CRTBNDRPG PGM(A/B)", K::None},
        {"*LIBL/CRTBNDRPG", K::None},
        {"CRTBNDRPG(A)", K::None},
        {"CRTRPG PGM(A)", K::None},
        {"QSYS/CRTSQLCBLIX", K::None},  // 16 bytes
        {"\vCRTBNDRPG", K::None},       // a vertical tab is not white space here
        {"", K::None},
        {"   \t", K::None},
    };
    for (auto [command, kind] : cases) EXPECT_EQ(classify_compile_command(command), kind) << command;
}

TEST(CompileRecords, NativeNamesAndDisplay) {
    // The refused rows hold, in order, a name of 11 characters, lower case, a leading digit, an
    // empty name, a dot and quotes. One bad part is enough to refuse the whole member.
    const std::pair<MemberIdentity, bool> cases[] = {
        {{"MYLIB", "QRPGLESRC", "$X_1"}, true},
        {{"#LIB", "@FILE", "A1234567890"}, false},
        {{"mylib", "QRPGLESRC", "A"}, false},
        {{"MYLIB", "1FILE", "A"}, false},
        {{"MYLIB", "", "A"}, false},
        {{"MYLIB", "QRPGLESRC", "A.B"}, false},
        {{"MYLIB", "Q\"SRC\"", "A"}, false},
    };
    for (const auto& [member, native] : cases) EXPECT_EQ(member.is_native(), native) << member.display();
    EXPECT_EQ((MemberIdentity{"MYLIB", "QRPGLESRC", "PAYROLL"}.display()), "MYLIB/QRPGLESRC(PAYROLL)");
}

TEST(CompileRecords, SeverityNames) {
    // The values sit on both sides of the two borders: 0 to 1 and 19 to 20.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "information"}, {1, "warning"}, {19, "warning"}, {20, "error"}, {99, "error"}};
    for (auto [severity, name] : cases) EXPECT_EQ(severity_name(severity), name) << severity;
}

TEST(CompileRecords, DigestIgnoresTheLineEndForm) {
    EXPECT_EQ(normalized_source_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto lf = normalized_source_digest("a\nb\n");
    // The three line end forms must give one digest, so that a source does not seem changed
    // because it was stored with other line ends.
    EXPECT_EQ(normalized_source_digest("a\r\nb\r\n"), lf);
    EXPECT_EQ(normalized_source_digest("a\rb\r"), lf);
    // A lone CR followed by CR LF is two line ends, not one or three, so the empty line between a
    // and b survives.
    EXPECT_EQ(normalized_source_digest("a\r\r\nb\n"), normalized_source_digest("a\n\nb\n"));
    // A missing final line end does change the digest; only the form of a line end is ignored, not
    // its presence.
    EXPECT_NE(normalized_source_digest("a\nb"), lf);
    EXPECT_EQ(lf.size(), 64u);
}

}  // namespace
