// Listings, reads, writes and one-shot requests against host-sim's file server.

#include "rudiv/tests/ifs_host/support.hpp"

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/virtual_file.hpp"
#include "rudiv/src/ifs/write.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/deadline.hpp"

#include <unistd.h>

namespace {

using namespace rudiv;
using namespace rudiv::testing;

// Drives the file-service client through listings, reads, writes, renames and deletions, and
// compares the result with the files on disk behind the simulated host. Faults are armed just
// before the request they are to spoil; those that touch the connection setup have to be armed
// before session() is called. Many tests end by asking exchange_pending(): it is false after an
// orderly refusal, when the session can go on, and true after a reply that was broken off or never
// finished, when the session refuses further requests. A second suite repeats connecting, listing
// and reading over TLS.
class IfsFiles : public HostFixture {};

// Keeps the order of the entries, so comparing the result also checks the listing order.
std::vector<std::string> names(const std::vector<ifs::AttributeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST_F(IfsFiles, ConnectsAndListsInListingOrder) {
    write_disk("list/b.txt", "bb");
    write_disk("list/A.txt", "a");
    write_disk("list/ab", "");
    write_disk("list/a", "");
    fs::create_directories(ifs_root() / "list" / "sub");
    auto s = session();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->job_name.empty());
    EXPECT_EQ(s->preferred_ccsid, 1200);
    EXPECT_EQ(s->datastream_level, 16);
    // Backslashes and a trailing separator are accepted; this is the same directory as /list.
    auto entries = run(ifs::list_directory(*s, "\\list\\"));
    ASSERT_TRUE(entries) << text_of(entries.error());
    // The order ignores case: "A.txt" stands between "a" and "ab" because the dot sorts before
    // "b". A plain byte order would put "A.txt" first, since capitals come before small letters.
    EXPECT_EQ(names(*entries), (std::vector<std::string>{"a", "A.txt", "ab", "b.txt", "sub"}));
    EXPECT_TRUE(entries->back().is_directory());
    // Index 3 is b.txt, which holds two bytes.
    EXPECT_EQ((*entries)[3].size, 2u);

    // A path without a leading slash is taken from the root.
    auto one = run(ifs::path_attributes(*s, "list/b.txt"));
    ASSERT_TRUE(one) << text_of(one.error());
    EXPECT_EQ(one->size, 2u);
    EXPECT_FALSE(one->is_directory());
    EXPECT_TRUE(run(ifs::check_root_attributes(*s)));

    auto missing = run(ifs::list_directory(*s, "/no/such/dir"));
    ASSERT_FALSE(missing);
    const auto err = zezuz::error::from_boxed_error(missing.error());
    EXPECT_EQ(err.category(), zezuz::ErrorCategory::RemotePath) << err.display();
    // The host's refusal completes the exchange, so the same session can serve the listing below.
    EXPECT_FALSE(s->exchange_pending());

    auto libs = run(ifs::list_directory(*s, "/qsys.lib"));
    ASSERT_TRUE(libs) << text_of(libs.error());
    auto lib_names = names(*libs);
    // Searched for by name, since other libraries may be listed as well.
    EXPECT_NE(std::find(lib_names.begin(), lib_names.end(), "SRCLIB.LIB"), lib_names.end());
}

TEST_F(IfsFiles, ReadsInChunksAtBothLevels) {
    // Three blocks of 1 MiB and five bytes, so the file takes more than one chunk and ends off a
    // block boundary.
    std::string content(3 * 1048576 + 5, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 4096 makes bytes at the same place in
    // neighbouring 4096-byte blocks differ by one.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    write_disk("read/big.bin", content);
    for (int level : {16, 15}) {
        // The level is settled while connecting, so the fault must be armed before session() opens
        // the connection.
        if (level == 15) fault("datastream-level", "exchange-attributes", 15);
        auto s = session();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->datastream_level, level);
        auto whole = run(ifs::virtual_file::read(*s, "/read/big.bin", std::nullopt, UINT64_MAX));
        ASSERT_TRUE(whole) << text_of(whole.error());
        EXPECT_TRUE(string_of(*whole) == content) << level;
        // ByteRange takes the length first and the offset second. The range starts 6 bytes before
        // the 1 MiB mark and is 4 bytes longer than 1 MiB, ending at 2097150.
        auto part = run(
            ifs::virtual_file::read(*s, "/read/big.bin", ifs::virtual_file::ByteRange{1048580, 1048570}, UINT64_MAX));
        ASSERT_TRUE(part) << text_of(part.error());
        EXPECT_TRUE(string_of(*part) == content.substr(1048570, 1048580));
        // Past the end: end of file, not an error.
        auto tail = run(ifs::virtual_file::read(*s, "/read/big.bin",
                                                ifs::virtual_file::ByteRange{100, content.size() - 10}, UINT64_MAX));
        ASSERT_TRUE(tail) << text_of(tail.error());
        // 100 bytes are asked for but only 10 lie behind the offset.
        EXPECT_EQ(tail->size(), 10u);
        // The last argument caps the size. A file above it is an error, not a shortened result,
        // and the session stays usable.
        auto capped = run(ifs::virtual_file::read(*s, "/read/big.bin", std::nullopt, 1000));
        ASSERT_FALSE(capped);
        EXPECT_EQ(text_of(capped.error()), "file exceeds maximum size");
        EXPECT_FALSE(s->exchange_pending());
    }
}

TEST_F(IfsFiles, LargeOffsetsNeedTheLongForm) {
    // 4294967396, just beyond what a 32-bit offset can express.
    const std::uint64_t at = (std::uint64_t{1} << 32) + 100;
    {
        std::ofstream(ifs_root() / "sparse.bin").put('\0');
        // Extending the file with truncate leaves a hole, so only the ten bytes at the end are
        // written although the file is over 4 GiB long.
        ASSERT_EQ(truncate((ifs_root() / "sparse.bin").c_str(), static_cast<off_t>(at + 10)), 0);
        std::fstream f(ifs_root() / "sparse.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write("0123456789", 10);
    }
    auto s = session();
    ASSERT_TRUE(s);
    auto opened = run(ifs::read::open_for_read(*s, "/sparse.bin"));
    ASSERT_TRUE(opened) << text_of(opened.error());
    EXPECT_EQ(opened->size, at + 10);
    auto data = run(ifs::read::read_at(*s, "/sparse.bin", at + 2, opened->handle, 20));
    ASSERT_TRUE(data) << text_of(data.error());
    // The read starts 2 bytes into the ten digits, so 8 of the 20 bytes asked for exist.
    EXPECT_EQ(string_of(*data), "23456789");
    auto whole = run(ifs::read::read_whole_file(*s, "/sparse.bin", opened->size, opened->handle));
    EXPECT_EQ(text_of(whole.error()), "file is too large for one file-service read: /sparse.bin");
    auto written = run(ifs::write::write_file(*s, bytes_of("XY"), "/sparse.bin", at, opened->handle));
    EXPECT_FALSE(written);  // read handle
    EXPECT_TRUE(run(ifs::close_file(*s, "/sparse.bin", opened->handle)));
    // The first argument is the offset, here beyond 32 bits, and the result counts the bytes
    // written, not the file size.
    auto positioned = run(ifs::virtual_file::write(at, std::nullopt, *s, "/sparse.bin", bytes_of("XY"), false, true));
    ASSERT_TRUE(positioned) << text_of(positioned.error());
    EXPECT_EQ(*positioned, 2u);

    fault("datastream-level", "exchange-attributes", 15);
    // The level belongs to a session, so the older one needs a second connection.
    auto old = session();
    ASSERT_TRUE(old);
    auto handle = run(ifs::read::open_for_read(*old, "/sparse.bin"));
    ASSERT_TRUE(handle) << text_of(handle.error());
    auto refused = run(ifs::read::read_at(*old, "/sparse.bin", at, handle->handle, 2));
    EXPECT_EQ(text_of(refused.error()), "file offset 4294967396 requires file-service data stream level 16 or newer");
    // The start still fits in 32 bits, but the second byte lies at 4294967296. The error names
    // that offset and not the one passed in.
    auto edge = run(ifs::read::read_at(*old, "/sparse.bin", 0xFFFFFFFF, handle->handle, 2));
    EXPECT_EQ(text_of(edge.error()), "file offset 4294967296 requires file-service data stream level 16 or newer");
    EXPECT_FALSE(old->exchange_pending());
    EXPECT_TRUE(run(ifs::close_file(*old, "/sparse.bin", handle->handle)));
    // Removed because of its apparent size of more than 4 GiB.
    fs::remove(ifs_root() / "sparse.bin");
}

TEST_F(IfsFiles, WritesTruncatesRenamesAndDeletes) {
    auto s = session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(ifs::create_directory(*s, "/work")));
    EXPECT_TRUE(fs::is_directory(ifs_root() / "work"));
    auto again = run(ifs::create_directory(*s, "/work"));
    EXPECT_EQ(text_of(again.error()), "path already exists for /work (return code 4)");
    // Blanks and slashes alone come down to the root, which must not be modified.
    EXPECT_EQ(text_of(run(ifs::create_directory(*s, "  //  ")).error()), "refusing to modify the IFS root directory");

    // The last two arguments are create and overwrite. Create alone fails on an existing file,
    // overwrite alone fails on a missing one, and with neither the call is refused.
    auto created = run(ifs::write::replace_file_content(*s, "/work/a.txt", bytes_of("hello world"), true, false));
    ASSERT_TRUE(created) << text_of(created.error());
    EXPECT_EQ(*created, 11u);
    EXPECT_EQ(read_disk("work/a.txt"), "hello world");
    auto exists = run(ifs::write::replace_file_content(*s, "/work/a.txt", bytes_of("x"), true, false));
    EXPECT_EQ(text_of(exists.error()), "path already exists for /work/a.txt (return code 4)");
    auto missing = run(ifs::write::replace_file_content(*s, "/work/none.txt", bytes_of("x"), false, true));
    EXPECT_EQ(text_of(missing.error()), "file not found for /work/none.txt (return code 2)");
    EXPECT_EQ(text_of(run(ifs::write::replace_file_content(*s, "/work/a.txt", {}, false, false)).error()),
              "ifs/write requires create or overwrite to be enabled");
    ASSERT_TRUE(run(ifs::write::replace_file_content(*s, "/work/a.txt", bytes_of("HELLO"), true, true)));
    // The five new bytes replace eleven, so the old tail must be cut off.
    EXPECT_EQ(read_disk("work/a.txt"), "HELLO");

    // Virtual writes: positioned, whole content shorter and longer, size change.
    ASSERT_TRUE(run(ifs::virtual_file::write(3, 1, *s, "/work/a.txt", bytes_of("pp"), false, true)));
    // With data and an offset, the second argument of 1 does not shorten the file: two bytes from
    // offset 3 turn HELLO into HELpp, still five long.
    EXPECT_EQ(read_disk("work/a.txt"), "HELpp");
    ASSERT_TRUE(
        run(ifs::virtual_file::write(std::nullopt, std::nullopt, *s, "/work/a.txt", bytes_of("ab"), false, true)));
    // Without an offset the data is the whole new content, so the file shrinks from five bytes to
    // two.
    EXPECT_EQ(read_disk("work/a.txt"), "ab");
    ASSERT_TRUE(
        run(ifs::virtual_file::write(std::nullopt, std::nullopt, *s, "/work/a.txt", bytes_of("abcdef"), false, true)));
    EXPECT_EQ(read_disk("work/a.txt"), "abcdef");
    auto grown = run(ifs::virtual_file::write(std::nullopt, 4096, *s, "/work/a.txt", {}, false, true));
    ASSERT_TRUE(grown) << text_of(grown.error());
    // Only a size was given. The file grows to 4096 bytes, but the result counts data written,
    // which is none.
    EXPECT_EQ(*grown, 0u);
    EXPECT_EQ(fs::file_size(ifs_root() / "work/a.txt"), 4096u);
    // Offset 0 is not the same as no offset: it asks for a positioned write, which is refused for
    // a member path.
    EXPECT_EQ(text_of(run(ifs::virtual_file::write(0, std::nullopt, *s, "/qsys.lib/a.lib/b.file/c.mbr", bytes_of("x"),
                                                   true, true))
                          .error()),
              "persistent handles are unavailable for QSYS members");

    // Persistent handle: open, write at offsets, close.
    auto handle = run(ifs::write::open_for_write(*s, "/work/p.bin", true, false));
    ASSERT_TRUE(handle) << text_of(handle.error());
    // The second half is written first, so the right text shows that the offset decides the place
    // and not the order of the calls.
    EXPECT_TRUE(run(ifs::write::write_file(*s, bytes_of("world"), "/work/p.bin", 6, handle->handle)));
    EXPECT_TRUE(run(ifs::write::write_file(*s, bytes_of("hello "), "/work/p.bin", 0, handle->handle)));
    EXPECT_TRUE(run(ifs::close_handle(*s, "/work/p.bin", handle->handle)));
    EXPECT_EQ(read_disk("work/p.bin"), "hello world");

    ASSERT_TRUE(run(ifs::rename(*s, "/work/p.bin", "/work/q.bin", false)));
    EXPECT_TRUE(fs::exists(ifs_root() / "work/q.bin"));
    EXPECT_FALSE(fs::exists(ifs_root() / "work/p.bin"));
    // With the last argument false an existing target is not replaced.
    auto clash = run(ifs::rename(*s, "/work/q.bin", "/work/a.txt", false));
    EXPECT_FALSE(clash);
    EXPECT_EQ(text_of(run(ifs::rename(*s, "/work/q.bin", "/", false)).error()),
              "refusing to modify the IFS root directory");

    // The directory still holds a.txt and q.bin.
    auto not_empty = run(ifs::remove_directory(*s, "/work"));
    EXPECT_EQ(text_of(not_empty.error()), "directory is not empty for /work (return code 9)");
    ASSERT_TRUE(run(ifs::delete_file(*s, "/work/q.bin")));
    EXPECT_EQ(text_of(run(ifs::delete_file(*s, "/work/q.bin")).error()),
              "file not found for /work/q.bin (return code 2)");
    EXPECT_FALSE(s->exchange_pending());
}

TEST_F(IfsFiles, RemovesTrees) {
    write_disk("tree/f", "1");
    write_disk("tree/b/g", "2");
    fs::create_directories(ifs_root() / "tree/c/d");
    write_disk("tree/c/d/h", "3");
    auto s = session();
    ASSERT_TRUE(s);
    // A lone backslash is the root as well, and the recursive flag does not lift the refusal.
    EXPECT_EQ(text_of(run(ifs::remove_tree(*s, "\\", true)).error()), "refusing to modify the IFS root directory");
    EXPECT_FALSE(s->exchange_pending());
    // Without the recursive flag only a single object is removed: a filled directory fails, while
    // the plain file below goes.
    auto flat = run(ifs::remove_tree(*s, "/tree", false));
    EXPECT_EQ(text_of(flat.error()), "directory is not empty for /tree (return code 9)");
    ASSERT_TRUE(run(ifs::remove_tree(*s, "/tree/f", false)));
    EXPECT_FALSE(fs::exists(ifs_root() / "tree/f"));

    // A failing deletion in the middle stops the walk and leaves the rest.
    fault("return-code", "delete-file", 5);
    // The file tree/f is already gone, so the fault hits one of the two nested files. The walk
    // returns that error instead of going on.
    auto denied = run(ifs::remove_tree(*s, "/tree", true));
    EXPECT_EQ(zezuz::error::from_boxed_error(denied.error()).category(), zezuz::ErrorCategory::Permission);
    EXPECT_TRUE(fs::exists(ifs_root() / "tree/b"));

    // The fault is used up, so a second call can finish what the first one left.
    ASSERT_TRUE(run(ifs::remove_tree(*s, "/tree", true)));
    EXPECT_FALSE(fs::exists(ifs_root() / "tree"));
}

TEST_F(IfsFiles, ReturnCodesAreDescribed) {
    write_disk("rc.txt", "x");
    auto s = session();
    ASSERT_TRUE(s);
    // Codes 18 and 40 give the same general text, so the number in the message is what tells them
    // apart.
    const std::pair<int, const char*> cases[] = {{1, "file is in use"},
                                                 {5, "access denied"},
                                                 {12, "resource is not available"},
                                                 {18, "file-service request failed"},
                                                 {32, "sharing violation"},
                                                 {40, "file-service request failed"}};
    // Each code goes through a delete and an open, showing that the text depends on the code and
    // not on the request.
    for (auto [code, text] : cases) {
        fault("return-code", "delete-file", code);
        auto r = run(ifs::delete_file(*s, "/rc.txt"));
        EXPECT_EQ(text_of(r.error()), std::string(text) + " for /rc.txt (return code " + std::to_string(code) + ")");
        fault("return-code", "open-file", code);
        auto o = run(ifs::read::open_for_read(*s, "/rc.txt"));
        EXPECT_EQ(text_of(o.error()), std::string(text) + " for /rc.txt (return code " + std::to_string(code) + ")");
        // The host's code travels with the error; its category comes from the code.
        const zezuz::error::HostCode expected = zezuz::error::HostReturnCode{0xE002, static_cast<std::uint32_t>(code)};
        // The pointers are borrowed; r and o own the errors and live until the end of the loop
        // body.
        for (const auto* e : {r.error().get(), o.error().get()}) {
            const auto* carried = zezuz::error::find_host_code(*e);
            ASSERT_NE(carried, nullptr) << code;
            EXPECT_EQ(*carried, expected);
            EXPECT_EQ(zezuz::error::category_of(*e), ifs::return_code_category(static_cast<std::uint16_t>(code)));
        }
    }
    EXPECT_FALSE(s->exchange_pending());
    // This succeeds only because none of the faulted deletes above really removed the file.
    EXPECT_TRUE(run(ifs::delete_file(*s, "/rc.txt")));
}

TEST_F(IfsFiles, ReadFaults) {
    write_disk("faults.bin", std::string(5000, 'z'));
    auto s = session();
    ASSERT_TRUE(s);
    auto opened = run(ifs::read::open_for_read(*s, "/faults.bin"));
    ASSERT_TRUE(opened);
    // A short chunk: end of file for read_at, a failure when the whole length is required.
    fault("short-read", "read-file", 1000);
    auto eof = run(ifs::read::read_at(*s, "/faults.bin", 0, opened->handle, 5000));
    ASSERT_TRUE(eof) << text_of(eof.error());
    // The fault holds back 1000 bytes: 5000 asked for, 4000 delivered.
    EXPECT_EQ(eof->size(), 4000u);
    fault("short-read", "read-file", 1000);
    auto whole = run(ifs::read::read_whole_file(*s, "/faults.bin", 5000, opened->handle));
    EXPECT_EQ(text_of(whole.error()), "file-service returned 4000 of 5000 requested bytes for /faults.bin");
    // Data split over a chain of replies is put back together.
    fault("read-split", "read-file", 3);
    auto split = run(ifs::read::read_whole_file(*s, "/faults.bin", 5000, opened->handle));
    ASSERT_TRUE(split) << text_of(split.error());
    EXPECT_EQ(split->size(), 5000u);
    EXPECT_FALSE(s->exchange_pending());
    // More data than asked: a protocol error, and the session is finished.
    fault("overlong-read", "read-file", 1);
    auto over = run(ifs::read::read_at(*s, "/faults.bin", 0, opened->handle, 10));
    ASSERT_FALSE(over);
    auto err = zezuz::error::from_boxed_error(over.error());
    // Unlike the short reads above, this breaks the protocol itself, so the category is Protocol
    // and the bytes are not cut down to the ten asked for.
    EXPECT_EQ(err.category(), zezuz::ErrorCategory::Protocol);
    EXPECT_EQ(err.display(), "file read reply exceeds requested length 10");
    EXPECT_TRUE(s->exchange_pending());
    // Even the close is refused, so this session can no longer release its handle.
    auto refused = run(ifs::close_file(*s, "/faults.bin", opened->handle));
    EXPECT_EQ(text_of(refused.error()), "session has an incomplete exchange; reconnect before issuing another request");
}

TEST_F(IfsFiles, ChainBitAndNameFaults) {
    write_disk("chain/a", "1");
    write_disk("chain/b", "2");
    auto s = session();
    ASSERT_TRUE(s);
    // The first reply claims to be the last: the listing ends there.
    fault("chain-bit", "list-attributes", 2);
    auto first_only = run(ifs::list_directory(*s, "/chain"));
    ASSERT_TRUE(first_only) << text_of(first_only.error());
    // One of the two entries. The cases below use new sessions, so the second reply, still unread
    // here, cannot be taken for an answer to them.
    EXPECT_EQ(first_only->size(), 1u);

    // The last reply claims more follow: the listing waits for a reply that
    // never comes; the caller's deadline abandons it and the session is done.
    auto w = session();
    ASSERT_TRUE(w);
    fault("chain-bit", "list-attributes", 1);
    InstantClock clock;
    // The deadline runs on the test clock, so the 30 seconds are not really waited for.
    auto waiting = run(base::async::with_deadline(clock, std::chrono::seconds(30), ifs::list_directory(*w, "/chain")));
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(w->exchange_pending());

    auto t = session();
    ASSERT_TRUE(t);
    fault("bad-name", "list-attributes", 1);
    auto lone = run(ifs::list_directory(*t, "/chain"));
    // The first form of the fault gives a name of whole 16-bit units that is not valid UTF-16; the
    // second, below, gives a field with half a unit left over. Each is reported in its own words.
    EXPECT_EQ(text_of(lone.error()), "invalid UTF-16 file name: invalid utf-16: lone surrogate found");
    auto u = session();
    ASSERT_TRUE(u);
    fault("bad-name", "list-attributes", 2);
    auto odd = run(ifs::list_directory(*u, "/chain"));
    EXPECT_EQ(text_of(odd.error()), "UTF-16 field has an odd byte length");
}

TEST_F(IfsFiles, FrameFaults) {
    write_disk("frames.txt", "abc");
    {
        auto s = session();
        ASSERT_TRUE(s);
        // Each block opens its own session, since a broken frame can leave a session unusable for
        // the next case.
        fault("truncate", "list-attributes", 30);
        auto cut = run(ifs::path_attributes(*s, "/frames.txt"));
        ASSERT_FALSE(cut);
        // The I/O error sits inside the boxed error, so it is looked up there instead of being
        // compared by text.
        auto io = base::find_io_error(*cut.error());
        ASSERT_TRUE(io);
        EXPECT_EQ(io->kind(), base::IoErrorKind::UnexpectedEof);
        EXPECT_TRUE(s->exchange_pending());
    }
    {
        auto s = session();
        ASSERT_TRUE(s);
        fault("packet-length", "list-attributes", 19);
        auto bad = run(ifs::path_attributes(*s, "/frames.txt"));
        // The reply is rejected because of the length it declares, and the message names that
        // number.
        EXPECT_EQ(text_of(bad.error()), "invalid ZID i file-service packet length 19");
    }
    {
        // A server that stops answering: the caller's deadline abandons the
        // exchange and the session refuses further work.
        auto s = session();
        ASSERT_TRUE(s);
        fault("hang", "list-attributes");
        InstantClock clock;
        // The last argument becomes the error text, so a caller sees which operation ran out of
        // time.
        auto r =
            run(base::async::with_deadline(clock, std::chrono::seconds(30), ifs::path_attributes(*s, "/frames.txt"),
                                           "file-service request timed out"));
        EXPECT_EQ(text_of(r.error()), "file-service request timed out");
        auto next = run(ifs::path_attributes(*s, "/frames.txt"));
        EXPECT_EQ(text_of(next.error()),
                  "session has an incomplete exchange; reconnect before issuing another request");
    }
    {
        // Connect-time refusals.
        fault("preferred-ccsid", "exchange-attributes", 13488);
        auto s = session();
        // Connecting still succeeds with the other CCSID; the first request that needs a path is
        // what fails. It leaves no exchange open, so the session is not marked as broken.
        ASSERT_TRUE(s);
        auto refused = run(ifs::list_directory(*s, "/"));
        EXPECT_EQ(text_of(refused.error()), "file-service selected CCSID 13488; only UTF-16 CCSID 1200 is implemented");
        EXPECT_FALSE(s->exchange_pending());
        fault("password-level", "exchange-seeds", 1);
        // Connects directly instead of through session(), because the test needs the error and not
        // just a missing session.
        auto level = run(ifs::connect(sign_on(), sim_->port("file")));
        EXPECT_EQ(level.error().display(), "file-service password level 1 does not match sign-on level 2");
        fault("omit-job-name", "start-server");
        auto nameless = run(ifs::connect(sign_on(), sim_->port("file")));
        EXPECT_EQ(nameless.error().display(), "file-service start reply did not include a job name");
    }
}

// Full write blocks arrive at host-sim one after another in storage it
// reuses; each must land whole, at its own offset, also when small requests
// come between them.
TEST_F(IfsFiles, WritesFullBlocksInOrder) {
    auto s = session();
    ASSERT_TRUE(s);
    ASSERT_GT(s->server_word, 1u);
    // server_word is the block size used for writes, so the sizes below follow whatever the host
    // offered.
    const std::size_t block = s->server_word;
    std::string content(5 * block + 123, '\0');
    // If the block size is a multiple of 256, i * 13 alone would make all blocks alike; i / block
    // makes each differ from the one before, so a block stored in the wrong place shows up.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / block);
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    auto written = run(ifs::write::replace_file_content(*s, "/full-blocks.bin", bytes, true, true));
    ASSERT_TRUE(written) << text_of(written.error());
    EXPECT_EQ(*written, content.size());
    EXPECT_TRUE(read_disk("full-blocks.bin") == content);

    // Large and small writes in turn, the large ones backwards.
    auto handle = run(ifs::write::open_for_write(*s, "/mixed-blocks.bin", true, false));
    ASSERT_TRUE(handle) << text_of(handle.error());
    std::string expected(3 * block, '.');
    // From the last block to the first. Together the three blocks cover the whole file, so none of
    // the dots in the expected text remain.
    for (std::size_t at : {2 * block, block, std::size_t{0}}) {
        const auto part = std::span(bytes).subspan(at, block);
        ASSERT_TRUE(run(ifs::write::write_file(*s, part, "/mixed-blocks.bin", at, handle->handle)));
        expected.replace(at, block, content.substr(at, block));
        // The small write lands inside the block just written and must come after it, or the block
        // would cover it again. The expected text is changed in the same order.
        ASSERT_TRUE(run(ifs::write::write_file(*s, bytes_of("#"), "/mixed-blocks.bin", at + 7, handle->handle)));
        expected[at + 7] = '#';
    }
    ASSERT_TRUE(run(ifs::close_file(*s, "/mixed-blocks.bin", handle->handle)));
    EXPECT_TRUE(read_disk("mixed-blocks.bin") == expected);
}

TEST_F(IfsFiles, WriteFaultsAndBlockSizes) {
    fault("block-size", "exchange-attributes", 0);
    auto s = session();
    ASSERT_TRUE(s);
    // The host offers a block size of zero, and writing must still move forward: the five bytes
    // below have to arrive whole.
    EXPECT_EQ(s->server_word, 0u);
    auto one_byte_blocks = run(ifs::write::replace_file_content(*s, "/blocks.txt", bytes_of("abcde"), true, true));
    ASSERT_TRUE(one_byte_blocks) << text_of(one_byte_blocks.error());
    EXPECT_EQ(read_disk("blocks.txt"), "abcde");

    auto t = session();
    ASSERT_TRUE(t);
    ASSERT_GT(t->server_word, 0u);
    fault("short-write", "write-file", 2);
    auto short_write = run(ifs::write::replace_file_content(*t, "/blocks.txt", bytes_of("0123456789"), false, true));
    // The fault takes 2 off the count: 8 of 10 bytes. A short write is an error and not a partial
    // success.
    EXPECT_EQ(text_of(short_write.error()), "file-service wrote 8 of 10 bytes to /blocks.txt");
    EXPECT_FALSE(t->exchange_pending());  // the handle was still closed
    fault("return-code", "close-file", 6);
    // The read itself works, but a failed close turns the call into an error, so the data does not
    // reach the caller.
    auto close_failed = run(ifs::virtual_file::read(*t, "/blocks.txt", std::nullopt, 100));
    EXPECT_EQ(text_of(close_failed.error()), "invalid file handle for /blocks.txt (return code 6)");
}

}  // namespace

namespace {

using namespace rudiv;
using namespace rudiv::testing;

class IfsOverTls : public HostFixture {
protected:
    // Starts a host with a TLS server identity. The default configuration has to be passed here,
    // as the options replace the suite's usual start.
    static void SetUpTestSuite() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::Server;
        options.extra = default_host_config();
        start_host(std::move(options));
    }
};

TEST_F(IfsOverTls, ConnectsListsAndReadsOverTls) {
    write_disk("secure/a.txt", "over tls");
    std::ifstream in(sim_->ca_bundle());
    const std::string pem{std::istreambuf_iterator<char>(in), {}};
    // The client is set up with the simulated host's own CA bundle, which is what lets it accept
    // that host's certificate.
    auto tls = zezuz::connection::tls::build_client_config(pem);
    ASSERT_TRUE(tls) << tls.error().display();
    // Sign-on, command and file service each have their own TLS port, separate from the plain
    // ports used above.
    auto ports = zezuz::connection::service_ports(*tls, sim_->tls_port("signon"), sim_->tls_port("command"),
                                                  sim_->tls_port("file"));
    ASSERT_TRUE(ports);
    // Sign-on comes first; the context it returns is what the file-service connection is then
    // opened with.
    auto ctx = run(zezuz::authentication::connect_signon("localhost", "testuser",
                                                         base::SecureString(std::string_view("Secret1")), *ports));
    ASSERT_TRUE(ctx) << ctx.error().display();
    auto s = run(ifs::connect(*ctx, sim_->tls_port("file")));
    ASSERT_TRUE(s) << s.error().display();
    auto entries = run(ifs::list_directory(*s, "/secure"));
    ASSERT_TRUE(entries) << text_of(entries.error());
    ASSERT_EQ(entries->size(), 1u);
    auto data = run(ifs::virtual_file::read(*s, "/secure/a.txt", std::nullopt, 1024));
    ASSERT_TRUE(data) << text_of(data.error());
    EXPECT_EQ(string_of(*data), "over tls");
    EXPECT_TRUE(run(ifs::close_connection(*s)));
}

}  // namespace
