// Verification of a target the path conversion reports missing (CPFA0A7),
// with a stand-in conversion and host-sim's file server.

#include "rudiv/tests/ifs_host/support.hpp"

#include "rudiv/src/ifs/verify.hpp"
#include "rudiv/src/qsys/session/path_resolution_error.hpp"

#include <functional>
#include <map>

namespace {

using namespace rudiv;
using namespace rudiv::testing;
namespace pr = rudiv::qsys::session::path_resolution;

class VerifyMissingTarget : public HostFixture {
protected:
    // Paths listed in `qsys` convert to that name; every other path fails with CPFA0A7.
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::string> asked;
    // Runs once the conversion of that path has its answer, before the
    // answer is returned (another job's change between two answers).
    std::map<std::string, std::function<void()>> after_answer;
    ifs::PathConverter converter() {
        return [this](std::string_view path) -> boost::asio::awaitable<zezuz::Result<std::optional<std::string>>> {
            asked.emplace_back(path);
            zezuz::Result<std::optional<std::string>> answer =
                std::unexpected(zezuz::error::from_boxed_error(base::box<pr::PathResolutionError>("CPFA0A7", true)));
            if (auto it = answers.find(std::string(path)); it != answers.end()) answer = it->second;
            if (auto hook = after_answer.extract(std::string(path))) hook.mapped()();
            co_return answer;
        };
    }
};

TEST_F(VerifyMissingTarget, TellsMissingFromUnconvertibleAndLinked) {
    write_disk("ver/ABCD", "");
    write_disk("ver/file.txt", "x");
    auto s = session();
    ASSERT_TRUE(s);
    answers["/ver"] = std::nullopt;
    answers["/lib"] = std::string("MYLIB");

    // Missing, and only a differently cased name nearby: not a QSYS object.
    auto missing = run(ifs::verify_directory_entry(converter(), *s, "/ver/abcd"));
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_FALSE(*missing);

    // Present but not convertible: the conversion failure stands.
    auto present = run(ifs::verify_directory_entry(converter(), *s, "/ver/file.txt"));
    ASSERT_FALSE(present);
    EXPECT_TRUE(pr::is_cpfa0a7(present.error()));

    // A converted path is passed through unchanged.
    auto direct = run(ifs::verify_directory_entry(converter(), *s, "/lib"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(**direct, "MYLIB");

    auto linked = run(ifs::verify_directory_entry(converter(), *s, "/lib/new.txt"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().category(), zezuz::ErrorCategory::Unsupported);
    EXPECT_EQ(linked.error().display(),
              "missing target is inside a linked QSYS container; ordinary file access is not supported");

    // The host reports the patterned name missing; the parent is a directory.
    fault("return-code", "list-attributes", 2);
    auto pattern = run(ifs::verify_directory_entry(converter(), *s, "/ver/a?c"));
    ASSERT_FALSE(pattern);
    EXPECT_EQ(pattern.error().category(), zezuz::ErrorCategory::InvalidInput);
    EXPECT_EQ(pattern.error().display(), "cannot verify a literal directory entry containing pattern characters");

    // Its folder missing too (removed with it): a missing path, as the
    // host's attributes of the path say.
    for (const char* path : {"/gone/x.txt", "/ver/gone/deeper/x.txt"}) {
        SCOPED_TRACE(path);
        auto orphan = run(ifs::verify_directory_entry(converter(), *s, path));
        ASSERT_FALSE(orphan);
        EXPECT_EQ(orphan.error().category(), zezuz::ErrorCategory::RemotePath) << orphan.error().display();
    }

    // No slash at all: the conversion failure is returned.
    auto relative = run(ifs::verify_directory_entry(converter(), *s, "nowhere"));
    ASSERT_FALSE(relative);
    EXPECT_TRUE(pr::is_cpfa0a7(relative.error()));
    EXPECT_FALSE(s->exchange_pending());
}

// Another job's file made right after the conversion found no such path:
// before the file server is asked for the path's attributes, or before it is
// asked for the folder's listing (after the folder's own conversion). The
// path is an ordinary IFS entry, as the conversion asked once more says, not
// a name the host cannot convert.
TEST_F(VerifyMissingTarget, AFileMadeAfterTheConversionsAnswerIsAnOrdinaryEntry) {
    write_disk("late/kept.txt", "");
    answers["/late"] = std::nullopt;
    struct Case {
        const char* path;
        const char* made_after;  // the conversion after whose answer it appears
    };
    const Case cases[] = {{"/late/first.txt", "/late/first.txt"}, {"/late/second.txt", "/late"}};
    auto s = session();
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = c.path;
        after_answer[c.made_after] = [this, path] {
            write_disk(path.substr(1), "made");
            answers[path] = std::nullopt;
        };
        asked.clear();
        auto verified = run(ifs::verify_directory_entry(converter(), *s, path));
        EXPECT_TRUE(verified) << verified.error().display();
        if (verified) {
            EXPECT_FALSE(*verified);
        }
        EXPECT_EQ(asked.front(), path);
        EXPECT_EQ(asked.back(), path) << "the conversion is asked again";
    }
    EXPECT_FALSE(s->exchange_pending());
}

}  // namespace

namespace {

using namespace rudiv;
using namespace rudiv::testing;

class VerifyWithHostConversion : public HostFixture {};

TEST_F(VerifyWithHostConversion, MissingIfsPathAndQsysObject) {
    write_disk("hv/present.txt", "x");
    auto s = session();
    auto c = channel();
    ASSERT_TRUE(s && c);
    // A path the host reports missing (CPFA0A7) and that is not in its
    // directory is a missing IFS path: no QSYS object.
    auto missing = run(ifs::verify_directory_entry(*c, *s, "/hv/absent.txt"));
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_FALSE(*missing);
    auto present = run(ifs::verify_directory_entry(*c, *s, "/hv/present.txt"));
    ASSERT_TRUE(present) << present.error().display();
    EXPECT_FALSE(*present);
    auto member = run(ifs::verify_directory_entry(*c, *s, "/QSYS.LIB/SRCLIB.LIB/QCSRC.FILE/MAIN.MBR"));
    ASSERT_TRUE(member) << member.error().display();
    ASSERT_TRUE(*member);
    EXPECT_NE(member->value().find("MAIN"), std::string::npos) << **member;
    EXPECT_FALSE(s->exchange_pending());
}

}  // namespace
