// The command session against host-sim: CL commands, the channel binding of its
// state, and object descriptions.

#include "rudiv/tests/qsys_host/support.hpp"

#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/session/return_code_area.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace {

using namespace rudiv::qsys;
using qsys_test::Host;
using qsys_test::run;

// The suite shares one host process, while each test opens its own command sessions on it. A
// library made by one test can still be there for the tests that run after it.
class QsysSession : public ::testing::Test {
protected:
    // Ownership moves from the unique_ptr to the raw static pointer, which TearDownTestSuite
    // deletes. A failed start leaves null here.
    static void SetUpTestSuite() { host_ = Host::start().release(); }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can use host_ without a
        // null check.
        if (!host_) GTEST_SKIP() << "host-sim did not start";
    }
    static Host* host_;
};
Host* QsysSession::host_ = nullptr;

TEST_F(QsysSession, ClCommandsReturnTheHostReplyAndEmptyTheCache) {
    auto session = host_->session();
    auto& cache = session.state.metadata;
    // The entry is put in by hand, so an empty cache after the command can only come from the
    // command itself.
    cache.descriptions[source_file::file_key("devlib", "qrpglesrc")] = {FileDescription{112, true}, cache.clock->now()};

    auto created = run(session::run_cl_command(session, "CRTLIB LIB(NEWLIB) TEXT('made by a test')"));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->return_code, 0);
    EXPECT_TRUE(check_command_return_code("create library", *created));
    // The command made NEWLIB and the entry was for DEVLIB: the whole cache goes, whatever object
    // the command names.
    EXPECT_TRUE(cache.descriptions.empty());

    // The first command emptied the cache. Without a new entry the last check of this test would
    // pass even if nothing were cleared.
    cache.descriptions[source_file::file_key("DEVLIB", "QRPGLESRC")] = {FileDescription{112, true}, cache.clock->now()};
    // NEWLIB exists by now, so the host rejects the command. The call still succeeds: a rejection
    // arrives as a reply with a non-zero return code and messages, and check_command_return_code
    // is what turns it into an error.
    auto again = run(session::run_cl_command(session, "CRTLIB LIB(NEWLIB)"));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_NE(again->return_code, 0);
    ASSERT_FALSE(again->messages.empty());
    auto checked = check_command_return_code("create library", *again);
    ASSERT_FALSE(checked);
    const std::string text = checked.error();
    EXPECT_TRUE(text.starts_with("create library failed with return code " + std::to_string(again->return_code) + ": " +
                                 again->messages.front().id + ": "))
        << text;
    EXPECT_TRUE(cache.descriptions.empty()) << "a rejected command empties the cache too";
}

TEST_F(QsysSession, StateOfAnotherChannelIsRefusedBeforeAnythingIsSent) {
    auto first = host_->session();
    auto second = host_->session();
    // After the swap each session holds the state that was bound to the other one's channel.
    std::swap(first.state, second.state);
    first.state.list_space_ready = true;
    // This entry is a marker: it must outlive the refused command below.
    first.state.metadata.descriptions[source_file::file_key("A", "B")] = {FileDescription{},
                                                                          first.state.metadata.clock->now()};

    auto command = run(session::run_cl_command(first, "CRTLIB LIB(NEVER)"));
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().display(), "source-file metadata belongs to another command channel");
    EXPECT_EQ(command.error().category(), zezuz::ErrorCategory::InvalidInput);
    // A command refused before sending leaves the cache alone, unlike one the host rejects, which
    // empties it.
    EXPECT_EQ(first.state.metadata.descriptions.size(), 1u);
    auto description = run(session::object_description(first, "QSYS", "DEVLIB", "LIB"));
    ASSERT_FALSE(description);
    EXPECT_EQ(description.error().display(), "source-file metadata belongs to another command channel");

    // With its own state back the session can send again, and it asks the host itself whether
    // CRTLIB got through.
    std::swap(first.state, second.state);
    auto check = run(session::run_cl_command(first, "CHKOBJ OBJ(QSYS/NEVER) OBJTYPE(*LIB)"));
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_NE(check->return_code, 0) << "the library was never created";
}

TEST_F(QsysSession, ForgettingOneFileMatchesNamesInUpperCase) {
    auto session = host_->session();
    auto& cache = session.state.metadata;
    const auto now = cache.clock->now();
    cache.descriptions[source_file::file_key("DEVLIB", "QRPGLESRC")] = {FileDescription{112, true}, now};
    cache.source_formats[source_file::file_key("DEVLIB", "QRPGLESRC")] = {SourceFileMetadata{112, 37}, now};
    cache.descriptions[source_file::file_key("DEVLIB", "QCLSRC")] = {FileDescription{92, true}, now};
    // The lower-case name finds the upper-case key and drops both the description and the source
    // format of that file. The entry for QCLSRC stays, which is the one description counted below.
    ASSERT_TRUE(source_file::check_transfer_channel(session, "devlib", "qrpglesrc"));
    // A file with nothing cached is no error, and it removes nothing.
    ASSERT_TRUE(source_file::check_transfer_channel(session, "NOLIB", "NOFILE"));
    EXPECT_EQ(cache.descriptions.size(), 1u);
    EXPECT_TRUE(cache.source_formats.empty());
}

TEST_F(QsysSession, ObjectDescriptions) {
    auto session = host_->session();
    auto library = run(session::object_description(session, "QSYS", "devlib", "LIB"));
    // Only the 0x0501 failure skips the test. Any other error falls through to the assertion and
    // fails it.
    if (!library) QSYS_SKIP_IF_NO_PROGRAM(library.error());
    ASSERT_TRUE(library) << library.error().display();
    EXPECT_EQ(library->name, "DEVLIB");
    EXPECT_EQ(library->library, "QSYS");
    EXPECT_EQ(library->object_type, "LIB");
    EXPECT_EQ(library->text, "Development library");
    EXPECT_EQ(library->created.size(), 13u);

    auto file = run(session::object_description(session, "DEVLIB", "QRPGLESRC", "FILE"));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->object_type, "FILE");
    EXPECT_EQ(file->attribute, "PF");
    EXPECT_EQ(file->text, "RPG sources");

    // A missing object is reported as an error of the call, whereas the missing data area in the
    // next test comes back as a value.
    auto missing = run(session::object_description(session, "DEVLIB", "NOSUCH", "PGM"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("retrieve object description failed with 0x"))
        << missing.error().display();
}

TEST_F(QsysSession, ReturnCodeDataAreaCarriesTheCompileEvidence) {
    auto session = host_->session();
    using rudiv::compiler::RpgApiError;
    using rudiv::compiler::RpgUninterpretable;
    auto missing = run(session::retrieve_return_code_data_area(session.channel));
    if (!missing) QSYS_SKIP_IF_NO_PROGRAM(missing.error());
    ASSERT_TRUE(missing) << missing.error().display();
    // The absence of the data area is an answer, not a failure: the call succeeds and the variant
    // holds the API error.
    ASSERT_TRUE(std::holds_alternative<RpgApiError>(*missing)) << "the job has no RETURNCODE yet";
    EXPECT_EQ(std::get<RpgApiError>(*missing).message_id.size(), 7u);
    EXPECT_GE(std::get<RpgApiError>(*missing).bytes_available, 16u);

    // QTEMP belongs to one job, so the area has to be created through the same session whose
    // channel reads it back.
    auto created = run(session::run_cl_command(
        session, "CRTDTAARA DTAARA(QTEMP/RETURNCODE) TYPE(*CHAR) LEN(400) VALUE('RNS9304 compiled with 0 errors')"));
    ASSERT_TRUE(created) << created.error().display();
    ASSERT_TRUE(check_command_return_code("create data area", *created))
        << check_command_return_code("x", *created).error();
    auto evidence = run(session::retrieve_return_code_data_area(session.channel));
    ASSERT_TRUE(evidence) << evidence.error().display();
    // Not a compiler's summary: the area is kept as read, with why it was not decoded.
    ASSERT_TRUE(std::holds_alternative<RpgUninterpretable>(*evidence));
    const auto& area = std::get<RpgUninterpretable>(*evidence);
    EXPECT_EQ(area.reason, "invalid RPG evidence flag");
    // All 400 characters of LEN(400) are kept, although the VALUE text fills only the first 30.
    // That is why the text is compared by its start.
    EXPECT_EQ(area.raw.size(), 400u);
    // Bytes that cannot be decoded become an empty string, which then fails the comparison instead
    // of throwing.
    const auto value = zezuz::ccsid::decode(area.raw, static_cast<std::uint16_t>(area.job_ccsid)).value_or("");
    EXPECT_TRUE(value.starts_with("RNS9304 compiled with 0 errors")) << value;
}

}  // namespace
