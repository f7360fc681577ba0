// The source-file catalog export: commands against host-sim's remote-command
// server, the stream file through its file server, and the cleanup of both
// temporary objects on every outcome.

#include "rudiv/tests/ifs_host/support.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/qsys/session/source_files/catalog.hpp"

namespace {

using namespace rudiv;
using namespace rudiv::testing;
namespace sf = rudiv::qsys::session::source_files;

// Runs the source-file catalog query over a command session and a file session on the simulated
// host, then looks for leftovers on both sides: the table in QTEMP and the stream file under /tmp.
// Each host test opens its own session pair, because the query needs both and the table can only
// be seen from the job that made it. Fixed tokens make both names predictable, so a test can look
// for them, occupy them beforehand or aim a fault at them. The last test feeds the record parser
// and the SQL quoting directly and needs no host.
class SourceFileCatalog : public HostFixture {
protected:
    // A command session on a fresh channel.
    static std::unique_ptr<qsys::CommandSession> command_session() {
        // A missing channel gives a null session; the tests check the pointer before they
        // dereference it.
        auto c = channel();
        if (!c) return nullptr;
        return std::make_unique<qsys::CommandSession>(qsys::session::open_command_session(std::move(*c)));
    }
    // Whether QTEMP of the session's job still holds the table.
    bool table_exists(qsys::CommandSession& session, const std::string& table) {
        // QTEMP belongs to one job, so the check must run on the session that ran the query. A
        // command that could not be run also yields false, but the EXPECT_TRUE below reports it,
        // so such a failure cannot pass for a dropped table.
        auto r = run(qsys::session::run_cl_command(session, "CHKOBJ OBJ(QTEMP/" + table + ") OBJTYPE(*FILE)"));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r && r->return_code == 0;
    }
};

TEST_F(SourceFileCatalog, ListsSourceFilesAndCleansUp) {
    auto command = command_session();
    auto files = session();
    ASSERT_TRUE(command && files);
    const qsys::CommandFileSessionPair pair{*command, *files};
    // The high half is zero and the low half is not, which shows what each name uses: the table
    // name gets eight digits, 00000000, while the path carries all sixteen, 00000000DEADBEEF.
    const std::uint64_t token = 0x00000000DEADBEEF;
    auto names = run(sf::query_source_file_catalog_with_token(pair, "SRCLIB", token));
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_EQ(*names, (std::set<std::string>{"QCSRC", "QRPGLESRC"}));
    const auto n = sf::catalog_names(token);
    EXPECT_EQ(n.table, "IF00000000");
    EXPECT_EQ(n.stream_path, "/tmp/zezuz-source-files-00000000DEADBEEF.txt");
    EXPECT_FALSE(fs::exists(ifs_root() / "tmp/zezuz-source-files-00000000DEADBEEF.txt"));
    EXPECT_FALSE(table_exists(*command, n.table));

    auto empty = run(sf::query_source_file_catalog(pair, "EMPTYLIB"));
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_TRUE(empty->empty());
    // An apostrophe stays inside the literal: no rows, no injected SQL.
    auto quoted = run(sf::query_source_file_catalog(pair, "SRC' OR '1'='1"));
    ASSERT_TRUE(quoted) << quoted.error().display();
    EXPECT_TRUE(quoted->empty());
    // The token of the last two queries is not known here, so the whole directory is checked
    // instead of one path. Anything else left in tmp would fail this too.
    EXPECT_TRUE(fs::is_empty(ifs_root() / "tmp"));
}

TEST_F(SourceFileCatalog, CommandsEmptyTheSessionsMetadataCache) {
    auto command = command_session();
    auto files = session();
    ASSERT_TRUE(command && files);
    auto metadata = run(qsys::session::source_file_metadata(*command, "SRCLIB", "QRPGLESRC"));
    ASSERT_TRUE(metadata && *metadata) << (metadata ? "not a source file" : metadata.error().display());
    auto& cache = command->state.metadata;
    // Both caches must hold something first, or finding them empty after the query would prove
    // nothing.
    ASSERT_FALSE(cache.descriptions.empty());
    ASSERT_FALSE(cache.source_formats.empty());
    auto names = run(sf::query_source_file_catalog({*command, *files}, "SRCLIB"));
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_TRUE(cache.descriptions.empty());
    EXPECT_TRUE(cache.source_formats.empty());

    // A state bound to another channel is refused before the host sees anything.
    auto other = command_session();
    ASSERT_TRUE(other);
    std::swap(command->state, other->state);
    auto refused = run(sf::query_source_file_catalog_with_token({*command, *files}, "SRCLIB", 0x99));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "source-file metadata belongs to another command channel");
    EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
    // The empty directory is the evidence that the refusal came before the stream file was
    // created.
    EXPECT_TRUE(fs::is_empty(ifs_root() / "tmp"));
}

TEST_F(SourceFileCatalog, ExistingStreamFileStopsBeforeAnyCommand) {
    auto command = command_session();
    auto files = session();
    ASSERT_TRUE(command && files);
    const qsys::CommandFileSessionPair pair{*command, *files};
    const std::uint64_t token = 0x1234;
    // The token is padded to sixteen digits in the path. The content is the lone end record, a
    // valid empty catalog, so a query that read this old file would succeed with no names instead
    // of failing.
    write_disk("tmp/zezuz-source-files-0000000000001234.txt", "0\n");
    auto r = run(sf::query_source_file_catalog_with_token(pair, "SRCLIB", token));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "path already exists for /tmp/zezuz-source-files-0000000000001234.txt (return code 4)");
    EXPECT_EQ(read_disk("tmp/zezuz-source-files-0000000000001234.txt"), "0\n");
    // Other tests here expect tmp to be empty, so the planted file has to go.
    fs::remove(ifs_root() / "tmp/zezuz-source-files-0000000000001234.txt");
}

TEST_F(SourceFileCatalog, FailuresStillCleanUp) {
    auto command = command_session();
    auto files = session();
    ASSERT_TRUE(command && files);
    const qsys::CommandFileSessionPair pair{*command, *files};
    // The table exists already in QTEMP: CREATE TABLE fails, nothing is
    // dropped, the stream file is removed.
    const std::uint64_t token = 0xAB00000000000001;
    // The high half of this token is AB000000, so the table left behind below does not collide
    // with the one for tokens 0x77 and 0x88, whose high halves are zero.
    const auto n = sf::catalog_names(token);
    auto pre = run(qsys::session::run_cl_command(
        *command, qsys::runsql_command("CREATE TABLE QTEMP." + n.table + " (N VARCHAR(81))")));
    ASSERT_TRUE(pre && pre->return_code == 0) << (pre ? pre->debug() : pre.error().display());
    auto r = run(sf::query_source_file_catalog_with_token(pair, "SRCLIB", token));
    ASSERT_FALSE(r);
    // Only the start of the message is compared; the return code itself is left open.
    EXPECT_TRUE(r.error().display().starts_with("query source-file catalog failed with return code "))
        << r.error().display();
    EXPECT_TRUE(table_exists(*command, n.table));  // not ours: left alone
    EXPECT_FALSE(fs::exists(ifs_root() / ("tmp/zezuz-source-files-AB00000000000001.txt")));

    // Removal of the stream file fails after a success: the names are dropped.
    fault("return-code", "delete-file", 13);
    // The export and the read succeed, yet a failed cleanup turns the whole query into an error.
    // The next checks show that the table is dropped even though the file could not be removed.
    auto cleanup = run(sf::query_source_file_catalog_with_token(pair, "SRCLIB", 0x77));
    ASSERT_FALSE(cleanup);
    EXPECT_EQ(cleanup.error().display(),
              "source-file catalog cleanup failed: request denied for /tmp/zezuz-source-files-0000000000000077.txt "
              "(return code 13)");
    EXPECT_FALSE(table_exists(*command, sf::catalog_names(0x77).table));
    // The fault was used up by the query's own delete, so this one reaches the host. It also
    // proves that the file was still there, and empties tmp again.
    ASSERT_TRUE(run(ifs::delete_file(*files, "/tmp/zezuz-source-files-0000000000000077.txt")));

    // A read failure after the export: the table is dropped, the file removed.
    fault("return-code", "open-file", 5);
    // Token 0x88 gives the same table name as 0x77, so this query gets as far as reading only
    // because the previous one dropped its table.
    auto read_failed = run(sf::query_source_file_catalog_with_token(pair, "SRCLIB", 0x88));
    ASSERT_FALSE(read_failed);
    EXPECT_EQ(read_failed.error().display(),
              "access denied for /tmp/zezuz-source-files-0000000000000088.txt (return code 5)");
    EXPECT_EQ(read_failed.error().category(), zezuz::ErrorCategory::Permission);
    EXPECT_FALSE(table_exists(*command, sf::catalog_names(0x88).table));
    EXPECT_FALSE(fs::exists(ifs_root() / "tmp/zezuz-source-files-0000000000000088.txt"));
}

TEST(SourceFileCatalogText, Parsing) {
    using qsys::source_file::parse_source_file_catalog;
    // A record is a tag followed by data: 1 and the hex digits of a name, or 0 alone as the end
    // record. The end record by itself is an empty catalog.
    EXPECT_EQ(*parse_source_file_catalog("0\n"), std::set<std::string>{});
    // The hex 71 72 73 is "qrs" and comes back as "QRS": names are folded to upper case.
    EXPECT_EQ(*parse_source_file_catalog("1717273\r\n0"), (std::set<std::string>{"QRS"}));
    // Padded records, CR LF ends and a last line without an end read alike.
    EXPECT_EQ(*parse_source_file_catalog("1515253  \r\n0 \n1616263\t"), (std::set<std::string>{"QRS", "ABC"}));
    // In order: a record after the end record, an empty record, an unknown tag, no hex digits, an
    // odd number of digits, a byte that is not UTF-8, "A" and "a" that fold to the same name, a
    // slash, a name of eleven characters, and no end record. The last rule keeps a cut-off export
    // from passing as a shorter catalog.
    const std::pair<const char*, const char*> bad[] = {
        {"0\n0\n", "invalid source-file catalog record"},
        {"\n0\n", "invalid source-file catalog record"},
        {"2AB\n0\n", "invalid source-file catalog record"},
        {"1\n0\n", "invalid source-file catalog hex"},
        {"1ABC\n0\n", "invalid source-file catalog hex"},
        {"1FF\n0\n", "invalid source-file catalog UTF-8"},
        {"141\n161\n0\n", "invalid or duplicate source-file catalog name"},
        {"12F\n0\n", "invalid or duplicate source-file catalog name"},
        {"14142434445464748494A4B\n0\n", "invalid or duplicate source-file catalog name"},
        {"141\n", "missing source-file catalog sentinel"}};
    for (auto [text, error] : bad) EXPECT_EQ(parse_source_file_catalog(text).error(), error) << text;
    // The apostrophe is doubled twice: the SQL literal turns A'B into 'A''B', and the CL string
    // around the statement doubles each apostrophe again, giving ''A''''B''. The text searched for
    // lies inside that.
    EXPECT_EQ(
        qsys::runsql_command(qsys::source_file::catalog_export_sql("T", "A'B")).find("'A''''B'") != std::string::npos,
        true);
}

}  // namespace
