// A C or C++ compile is located only when its command provably compiles the
// selected member and the member's physical lines are the compiler's lines.

#include "rudiv/src/compile_diagnostics/command/checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::compile_diagnostics;
using K = CompilerKind;

// The one member that the command cases are checked against. Commands in the accepted rows may
// write it in lower case, but this identity itself has to be in upper case, as the last check of
// the first test shows.
const MemberIdentity kM{"MYLIB", "QCSRC", "M"};

// Wraps x in depth pairs of parentheses, so nested(2) gives ((x)). The DEFINE rows put one more
// pair around it, so the deepest accepted command has 65 open at once and the first refused one
// 66.
std::string nested(int depth) { return std::string(depth, '(') + "x" + std::string(depth, ')'); }

TEST(CommandChecks, TheCommandMustNameExactlyTheMember) {
    struct Case {
        K kind;
        std::string command;
        bool proves;
    };
    // The accepted rows vary the form only: letter case, blanks inside parentheses, a QSYS/
    // prefix, a tab before a value, a doubled quote in a text. The refused rows start from such a
    // command and break one thing, for example an unqualified source file, a repeated keyword or a
    // missing blank between parameters.
    const Case cases[] = {
        {K::CrtCMod, "CRTCMOD MODULE(MYLIB/M) SRCFILE(MYLIB/QCSRC) SRCMBR(M)", true},
        {K::CrtCMod, "crtcmod srcmbr( m ) srcfile(mylib/qcsrc) module(mylib/m)", true},
        {K::CrtCMod, "QSYS/CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) TEXT('a (b'' c)')", true},
        {K::CrtCMod, "CRTCMOD MODULE\t(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M)", true},
        {K::CrtBndC, "CRTCMOD MODULE(MYLIB/M) SRCFILE(MYLIB/QCSRC) SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD PGM(MYLIB/M) SRCFILE(MYLIB/QCSRC) SRCMBR(M)", false},
        {K::CrtBndC, "CRTBNDC PGM(MYLIB/M) SRCFILE(MYLIB/QCSRC) SRCMBR(M)", true},
        {K::CrtBndRpg, "CRTBNDRPG PGM(MYLIB/M) SRCFILE(MYLIB/QCSRC) SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(QCSRC) SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(*LIBL/QCSRC) SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(*FIRST)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(OTHER)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) OPTION(*A) OPTION(*B)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) SRCSTMF('/a.c')", false},
        {K::CrtCMod, "CRTCMOD MYLIB/X SRCFILE(MYLIB/QCSRC) SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M); DLTLIB X", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC)SRCMBR(M)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) TEXT('abc)", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) TEXT()", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) DEFINE(" + nested(64) + ")", true},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M) DEFINE(" + nested(65) + ")", false},
        {K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(MYLIB/QCSRC) SRCMBR(M)\x01", false},
    };
    for (const auto& c : cases) EXPECT_EQ(command::proves_member_compile(c.kind, c.command, kM), c.proves) << c.command;
    // The second row above proves that a lower-case command matches the upper-case member. The
    // refusal here therefore comes from the lower-case identity, not from the letters in the
    // command.
    EXPECT_FALSE(command::proves_member_compile(K::CrtCMod, "CRTCMOD MODULE(X) SRCFILE(mylib/QCSRC) SRCMBR(M)",
                                                MemberIdentity{"mylib", "QCSRC", "M"}));
}

TEST(CommandChecks, SourcesWhoseLinesTheCompilerMayRenumber) {
    // True means the text is refused because line numbers could not be relied on. A directive
    // counts even after a byte order mark or a closed comment, but not inside a comment. The
    // literal with the question marks is split in two so that this test's own source holds no
    // trigraph; the joined text does.
    const std::pair<const char*, bool> cases[] = {
        {"int main(void) {\n  return 0;\n}\n", false},
        {"#line 10\n", true},
        {"  #  12 \"x.c\"\n", true},
        {"%: define X\n", true},
        {"  %%\n", true},
        {"a %: b\n", false},
        {"char *s = R\"(x)\";\n", true},
        {"char *s = u8R\"(x)\";\n", true},
        {"char *s = L\"x\";\n", false},
        {"char *s = \"open\n\";\n", true},
        {"char c = 'x;\n", true},
        {"int a = 1; /* #line 5 */\n// #line 7\n", false},
        {"/* never closed\n", true},
        {"x = a ?"
         "?= b;\n",
         true},
        {"#define A \\\n  line\n", false},
        {"#define L line\n", false},
        {"#if 1\n#endif\n", false},
        {"char *s = \"a\\\nb\";\n", false},
        {"\xEF\xBB\xBF#line 1\n", true},
        {"/* x\n*/ #line 3\n", true},
    };
    for (auto [text, unsupported] : cases) EXPECT_EQ(command::has_unsupported_c_source(text), unsupported) << text;
    // The explicit length of 3 keeps the zero byte. Built from the bare literal, the view would
    // end after the a and the case would test nothing.
    EXPECT_TRUE(command::has_unsupported_c_source(std::string_view("a\0b", 3)));
    // Blanks hold nothing else to refuse, so only the size decides: 262144 bytes (256 * 1024) are
    // still accepted and one more is not.
    EXPECT_TRUE(command::has_unsupported_c_source(std::string(262145, ' ')));
    EXPECT_FALSE(command::has_unsupported_c_source(std::string(262144, ' ')));
}

}  // namespace
