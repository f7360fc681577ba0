// The file server as its own process, spoken to over a raw socket with the
// request layouts a client sends.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using hostsim::testing::HostSim;
using hostsim::wire::Bytes;

using hostsim_test::u16;
using hostsim_test::u32;
// The cast to 64 bits comes before the shift, because shifting a 32-bit value by 32 is undefined.
// The high half is read first: bytes 00 00 00 01 00 00 00 0A give (1 << 32) | 10 = 4294967306.
std::uint64_t u64(const Bytes& b, std::size_t at) { return (std::uint64_t{u32(b, at)} << 32) | u32(b, at + 4); }

// One directory entry as list() decodes it from a reply frame. The fields with defaults are filled
// in afterwards, so an entry whose template is too short to hold the link flag keeps 0 there.
struct Listed {
    std::string name;
    // The tests expect 1 for a file or member, 2 for a directory or a source file in a library,
    // and 3 for a link.
    std::uint16_t type;
    std::uint64_t size;
    // Taken as the server states it in the frame header, so a test can tell the 72-byte template
    // from the 54-byte one.
    std::uint16_t template_length = 0;
    std::uint32_t modified = 0;
    std::uint32_t attributes = 0;  // fixed attributes
    std::uint8_t link_flag = 0;    // offset 91, when the template reaches it
};

// The fields of a change-attributes request (0x000B); 0 leaves a date or the
// attributes as they are, the size is set when given.
struct Change {
    // Optional because 0 is a real size: truncating to nothing must stay distinct from leaving the
    // size alone.
    std::optional<std::uint64_t> size;
    std::uint32_t modified = 0;
    std::uint32_t accessed = 0;
    // In the tests 0x01 makes a file read-only and 0x80 makes it writable again. Clearing needs a
    // non-zero value, since 0 means no change.
    std::uint32_t attributes = 0;
    // Added to `modified`; the server is expected to answer 20 when this reaches a full second,
    // 1000000.
    std::uint32_t modified_micros = 0;
};

// The return code of an exchange whose reply never came.
constexpr std::uint16_t kNoReply = 0xFFFF;

// A file-server conversation: sign-on, attribute exchange, then requests in
// the short (level below 16) or long forms.
class FileClient {
public:
    // Runs three exchanges in order: seeds, sign-on, attributes. Each needs the one before, and
    // any failure returns early with ready_ still false, so a test has to check ready() before it
    // sends requests. start_rc() tells a refused sign-on apart from an exchange that broke off
    // earlier.
    FileClient(std::uint16_t port, const std::string& user = "TESTUSER", const std::string& password = "Secret1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A server that stays silent makes recv fail after ten seconds. frame() then returns an
        // empty buffer, so a test fails instead of hanging.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        hostsim::auth::Seed cs{1, 2, 3, 4, 5, 6, 7, 8};
        // The length is known up front, 20 header bytes plus the 8-byte seed, so this request does
        // not go through finish().
        Bytes seeds = header(28, 0x7001, 8);
        // header() writes zero to the two bytes at offset 4; this request and the sign-on set the
        // first of them by hand.
        seeds[4] = 3;
        seeds.insert(seeds.end(), cs.begin(), cs.end());
        send(seeds);
        auto r = frame();
        // The reply must reach byte 32 before the copy below: the return code is at 20 to 23 and
        // the server's seed at 24 to 31.
        if (r.size() < 32 || u16(r, 18) != 0xF001 || u32(r, 20) != 0) return;
        hostsim::auth::Seed ss{};
        std::copy(r.begin() + 24, r.begin() + 32, ss.begin());
        // Both seeds go into the substitute, so it can only be computed after the server's seed
        // has arrived, and the password itself is not sent.
        auto sub = hostsim::auth::expected_substitute(2, user, password, cs, ss);
        if (!sub) return;
        hostsim::wire::Writer w;
        w.bytes(header(0, 0x7002, 2));
        w.buffer()[4] = 2;
        w.u8(3);
        w.u8(1);
        // An item's length counts its own four bytes and the two-byte code point, hence the 6 on
        // top of the data.
        w.u32(static_cast<std::uint32_t>(sub->size() + 6));
        w.u16(0x1105);
        w.bytes(*sub);
        // The same rule with a fixed size: 16 leaves ten bytes for the user ID field, so the field
        // has to be exactly that long.
        w.u32(16);
        w.u16(0x1104);
        w.bytes(hostsim::auth::user_id_field(user));
        send(finish(w));
        r = frame();
        // A reply too short to hold a return code, or none at all, counts as 0xFFFFFFFF and so as
        // a failed sign-on.
        start_rc_ = r.size() >= 24 ? u32(r, 20) : 0xFFFFFFFF;
        if (start_rc_ != 0) return;
        hostsim::wire::Writer x;
        // 42 is the 20-byte header, a 10-byte template (2 + 2 + 2 + 4) and a 12-byte item holding
        // three CCSIDs. Adding a field means changing the total, the template length or the item
        // length to match.
        x.bytes(header(42, 0x0016, 10));
        x.u16(0);
        // Level 16 is asked for, but the level in the reply is what counts: a host configured for
        // 15 answers 15, and the client then uses the short forms.
        x.u16(0x10);
        x.u16(5);
        x.u32(0xFFFFFFFF);
        x.u32(12);
        x.u16(0x000A);
        x.u16(1200);
        x.u16(13488);
        x.u16(61952);
        send(x.take());
        r = frame();
        // The last field read below is the two-byte value at offset 36, so 38 bytes are needed.
        if (r.size() < 38 || u16(r, 18) != 0x8009) return;
        level_ = u16(r, 22);
        block_ = u32(r, 26);
        ccsid_ = u16(r, 36);
        ready_ = true;
    }
    // Closing the socket is also how tests end a job without a farewell. Several put a client in
    // an inner scope so that its handles go before the next step.
    ~FileClient() { ::close(fd_); }

    bool ready() const { return ready_; }
    std::uint32_t start_rc() const { return start_rc_; }
    std::uint16_t level() const { return level_; }
    std::uint32_t block() const { return block_; }
    // Selects the layout in the open, read, write and change requests and where open_reply() finds
    // the size. Listings do not use it, since their 64-bit sizes already start at level 8.
    bool is_long() const { return level_ >= 16; }

    // Every reply of one exchange (until the chain bit is clear).
    std::vector<Bytes> chain() {
        // Collects frames until one is not chained. An empty result means that not even one whole
        // reply arrived, which the malformed-request test reads as the connection having ended.
        std::vector<Bytes> out;
        for (;;) {
            auto f = frame();
            if (f.size() < 20) return out;
            out.push_back(f);
            auto id = u16(f, 18);
            bool chained = id == 0x8001 || id == 0x8003 || id == 0x8005;
            // The chain bit is the low bit of the 16-bit field at offset 20, so it sits in byte
            // 21. frame() guarantees only 20 bytes, hence the size check before the byte is read.
            if (!chained || f.size() < 22 || (f[21] & 1) == 0) return out;
        }
    }

    // Sends one list request and turns the chained replies into entries. A return code other than
    // 0 and 18 becomes the error and drops the entries gathered so far.
    std::expected<std::vector<Listed>, std::uint16_t> list(const std::string& pattern) {
        auto name = utf16(pattern);
        hostsim::wire::Writer w;
        // The length is written as 0 here and patched by finish(), because the name at the end
        // varies in size.
        w.bytes(header(0, 0x000A, 20));
        w.u16(0);
        w.u32(0);
        w.u16(1200);
        w.u32(1);
        w.u16(0);
        w.u16(0xFFFF);
        w.u16(0x0101);
        w.u16(1);
        name_item(w, 0x0002, name);
        send(finish(w));
        std::vector<Listed> out;
        for (const auto& f : chain()) {
            if (u16(f, 18) == 0x8001) {
                // 18 says that there are no more entries. It is not an error, so a pattern that
                // matches nothing gives an empty list.
                if (u16(f, 22) != 0 && u16(f, 22) != 18) return std::unexpected(u16(f, 22));
                continue;
            }
            // Items start after the 20-byte header and the template: at 92 for a 72-byte template,
            // at 74 for one of 54 bytes.
            std::size_t at = 20 + u16(f, 16);
            // The 64-bit size ends at byte 89, so it is used only when the level offers it and the
            // frame reaches that far. Otherwise the 32-bit size at 46 is taken.
            Listed e{{}, u16(f, 54), level_ >= 8 && f.size() >= 89 ? u64(f, 81) : u32(f, 46)};
            e.template_length = u16(f, 16);
            e.modified = u32(f, 30);
            e.attributes = u32(f, 50);
            // Byte 91 belongs to the template only when the items start behind it. With a 54-byte
            // template the same offset would fall among the items and give a meaningless flag.
            if (at > 91) e.link_flag = f[91];
            auto items = hostsim::wire::parse_items(f, at);
            if (!items) return std::unexpected(0xFFFF);
            for (const auto& it : *items) {
                // A name that cannot be decoded shows up as "?", so a comparison in a test fails
                // visibly while the other entries are still returned.
                if (it.cp == 0x0002) e.name = hostsim::wire::decode(it.data, 1200).value_or("?");
            }
            out.push_back(e);
        }
        return out;
    }

    // Open: returns handle and size, or the return code.
    std::expected<std::pair<std::uint32_t, std::uint64_t>, std::uint16_t> open(const std::string& path, bool write,
                                                                               std::uint16_t option,
                                                                               std::uint16_t share = 0) {
        // Split into two halves so that a test can send an open, leave it waiting in the server
        // and collect the reply later.
        send_open(path, write, option, share);
        return open_reply();
    }

    // Sends without reading, so the caller must fetch the answer with open_reply() before it makes
    // another request on this connection. Otherwise that request would read the open's reply as
    // its own.
    void send_open(const std::string& path, bool write, std::uint16_t option, std::uint16_t share = 0) {
        hostsim::wire::Writer w;
        std::uint16_t tl = is_long() ? 44 : 36;
        w.bytes(header(0, 0x0002, tl));
        w.u16(0);
        w.u16(1200);
        w.u32(1);
        w.u16(write ? 0xFFFF : 0);
        // 2 asks for write access, 1 for read. The tests also read through handles opened with 2.
        w.u16(write ? 2 : 1);
        w.u16(share);
        w.u16(0);
        // `option` counts only for writing; a read always sends 8. As the tests use them, 8 needs
        // an existing file (else return code 2), 4 needs a new one (else 4), 1 creates a member
        // and 2 would replace the content.
        w.u16(write ? option : 8);
        w.fill(8, 0);
        w.u16(1);
        // Pads the template to its stated length. 28 bytes are written by now, so 8 zeros follow
        // in the short form and 16 in the long form.
        w.fill(tl - 28, 0);
        name_item(w, 0x0002, utf16(path));
        send(finish(w));
    }

    // A frame with ID 0x8001 carries only a return code, so for an open it means refusal. Any
    // other reply holds the handle at 22 and the size at 89 in the long form or 62 in the short
    // form. No reply gives 0xFFFF.
    std::expected<std::pair<std::uint32_t, std::uint64_t>, std::uint16_t> open_reply() {
        auto r = frame();
        if (r.size() < 24) return std::unexpected(0xFFFF);
        if (u16(r, 18) == 0x8001) return std::unexpected(u16(r, 22));
        return std::pair{u32(r, 22), is_long() ? u64(r, 89) : std::uint64_t{u32(r, 62)}};
    }

    // Returns the bytes of all chained data frames joined together, so a reply split by the server
    // looks the same to the caller as one in a single frame.
    std::expected<Bytes, std::uint16_t> read(std::uint32_t handle, std::uint64_t offset, std::uint32_t length) {
        hostsim::wire::Writer w;
        w.bytes(header(0, 0x0003, is_long() ? 38 : 22));
        w.u16(0);
        w.u32(handle);
        w.u32(0);
        // The long form leaves this 32-bit field zero and carries the offset in the 64-bit field
        // at the end. The short form can therefore address only the first 4 GiB.
        w.u32(is_long() ? 0 : static_cast<std::uint32_t>(offset));
        w.u32(length);
        w.u32(0);
        if (is_long()) {
            w.u64(0);
            w.u64(offset);
        }
        send(finish(w));
        Bytes data;
        for (const auto& f : chain()) {
            if (u16(f, 18) == 0x8001) {
                // 22 marks the end of the file and keeps the data received before it. That is how
                // a read that crosses the end returns fewer bytes than asked for, without an
                // error.
                if (u16(f, 22) != 0 && u16(f, 22) != 22) return std::unexpected(u16(f, 22));
                continue;
            }
            data.insert(data.end(), f.begin() + 30, f.end());
        }
        return data;
    }

    // Write: the return code and the unwritten count.
    std::pair<std::uint16_t, std::uint32_t> write(std::uint32_t handle, std::uint64_t offset, const Bytes& data) {
        hostsim::wire::Writer w;
        w.bytes(header(0, 0x0004, is_long() ? 34 : 18));
        w.u16(0);
        w.u32(handle);
        w.u32(0);
        w.u32(is_long() ? 0 : static_cast<std::uint32_t>(offset));
        w.u16(2);
        w.u16(0xFFFF);
        if (is_long()) {
            w.u64(0);
            w.u64(offset);
        }
        name_item(w, 0x0020, data);
        send(finish(w));
        auto r = frame();
        // The unwritten count ends at byte 32, so a shorter reply cannot be read and is reported
        // as kNoReply. The cut-request test depends on that value to notice a lost connection.
        if (r.size() < 32) return {kNoReply, 0};
        return {u16(r, 22), u32(r, 28)};
    }

    // The length is fixed: 20 bytes of header plus a 21-byte template (2 + 4 + 2 + 2 + 2 + 9).
    std::uint16_t close(std::uint32_t handle) {
        hostsim::wire::Writer w;
        w.bytes(header(41, 0x0009, 21));
        w.u16(0);
        w.u32(handle);
        w.u16(2);
        w.u16(0xFFFF);
        w.u16(0x64);
        w.fill(9, 0);
        send(w.take());
        return u16(frame(), 22);
    }

    // Changes the size alone. Handle 0 makes change() name the file by its path.
    std::uint16_t truncate(const std::string& path, std::uint64_t size) { return change(path, 0, {.size = size}); }

    // Change attributes of a path, or of an open file when `handle` is set.
    std::uint16_t change(const std::string& path, std::uint32_t handle, const Change& c) {
        hostsim::wire::Writer w;
        // The two lengths differ by eight bytes: the short form ends in a 32-bit size, the long
        // form in a 32-bit zero followed by a 64-bit size.
        std::uint16_t tl = is_long() ? 56 : 48;
        w.bytes(header(0, 0x000B, tl));
        w.u16(0);
        w.u32(handle);
        w.u16(handle ? 0 : 1200);
        w.u32(1);
        w.u16(1);
        w.u64(0);  // creation date
        w.u32(c.modified);
        w.u32(c.modified_micros);
        w.u32(c.accessed);
        w.u32(0);
        // This flag, not the value that follows, tells the server whether to set the size.
        w.u16(c.size ? 1 : 0);
        w.u32(c.attributes);
        // A size value travels even when its flag is clear; it must not be applied.
        std::uint64_t size = c.size.value_or(1);
        if (is_long()) {
            w.u32(0);
            w.u64(size);
        } else {
            w.u32(static_cast<std::uint32_t>(size));
        }
        // With a handle the request carries no name, which is why tests pass an empty path along
        // with one.
        if (!handle) name_item(w, 0x0002, utf16(path));
        send(finish(w));
        return u16(frame(), 22);
    }

    // Commit (0x0006) of an open file.
    Bytes commit(std::uint32_t handle) {
        hostsim::wire::Writer w;
        w.bytes(header(26, 0x0006, 6));
        w.u16(0);
        w.u32(handle);
        send(w.take());
        return frame();
    }

    // Create directory (0x000D), delete file (0x000C), delete directory (0x000E).
    std::uint16_t simple(std::uint16_t request, const std::string& path) {
        hostsim::wire::Writer w;
        // Deleting a directory takes a template two bytes longer than the other two requests; the
        // extra field is written below for that request alone.
        w.bytes(header(0, request, request == 0x000E ? 10 : 8));
        w.u16(0);
        w.u16(1200);
        w.u32(1);
        if (request == 0x000E) w.u16(0);
        // A file name travels under code point 0x0002, a directory name under 0x0001.
        name_item(w, request == 0x000C ? 0x0002 : 0x0001, utf16(path));
        send(finish(w));
        return u16(frame(), 22);
    }

    // Old and new name are told apart by code point, 0x0003 and 0x0004. Without `replace` the
    // server is expected to refuse an existing target with return code 4.
    std::uint16_t rename(const std::string& from, const std::string& to, bool replace) {
        hostsim::wire::Writer w;
        w.bytes(header(0, 0x000F, 16));
        w.u16(0);
        w.u16(1200);
        w.u16(1200);
        w.u32(1);
        w.u32(1);
        w.u16(replace ? 1 : 0);
        name_item(w, 0x0003, utf16(from));
        name_item(w, 0x0004, utf16(to));
        send(finish(w));
        return u16(frame(), 22);
    }

    // Sends the bytes exactly as given, without patching the length. For requests that the
    // builders above cannot make, such as malformed ones and the farewell.
    void send_raw(const Bytes& b) { send(b); }

    // Reads one length-prefixed frame. An empty result stands for a closed connection, a timeout
    // or an unusable length; callers do not learn which.
    Bytes frame() {
        Bytes out(4);
        if (!read_exact(out.data(), 4)) return {};
        std::uint32_t n = u32(out, 0);
        // A frame cannot be shorter than its 20-byte header. The upper bound of 16 MiB keeps a
        // corrupt length from causing a huge allocation.
        if (n < 20 || n > (1u << 24)) return {};
        out.resize(n);
        // The stated length includes its own four bytes, which have already been read.
        if (!read_exact(out.data() + 4, n - 4)) return {};
        return out;
    }

private:
    // Builds the 20 bytes that open each request: total length at 0, server ID at 6, template
    // length at 16 and request ID at 18. Requests with a variable tail pass length 0 and rely on
    // finish().
    static Bytes header(std::uint32_t length, std::uint16_t id, std::uint16_t tl) {
        hostsim::wire::Writer w;
        w.u32(length);
        w.u16(0);
        w.u16(0xE002);
        w.u32(0);
        w.u32(0);
        w.u16(tl);
        w.u16(id);
        return w.take();
    }
    static Bytes utf16(const std::string& s) { return hostsim::wire::encode(s, 1200).value(); }
    static void name_item(hostsim::wire::Writer& w, std::uint16_t cp, const Bytes& data) {
        w.u32(static_cast<std::uint32_t>(data.size() + 6));
        w.u16(cp);
        w.bytes(data);
    }
    // Must come after the last field, because the total length is taken from what has been written
    // so far.
    static Bytes finish(hostsim::wire::Writer& w) {
        w.patch_u32(0, static_cast<std::uint32_t>(w.size()));
        return w.take();
    }
    // Without MSG_NOSIGNAL, sending to a server that has already closed would kill the test
    // process with SIGPIPE. The result is not checked; a failed send shows as a missing reply in
    // the next frame().
    void send(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // TCP may deliver a frame in pieces, so recv is repeated until all bytes are there. Zero
    // (closed by the peer) and a negative result (error or timeout) both end it.
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n) {
            auto r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    bool ready_ = false;
    // Keeps this value when the constructor gives up before the sign-on reply, so it cannot be
    // mistaken for the 0 of success.
    std::uint32_t start_rc_ = 0xFFFFFFFF;
    std::uint16_t level_ = 0;
    std::uint32_t block_ = 0;
    std::uint16_t ccsid_ = 0;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Ten bytes past 4 GiB, so an offset cut to 32 bits would become 10. A read there would find the
// zeros of the hole instead of "BIG".
constexpr std::uint64_t kBigOffset = (std::uint64_t{1} << 32) + 10;

// An IFS tree with a file, a link to a directory, a link into QSYS and a
// sparse file over 4 GiB.
fs::path make_tree(const fs::path& root) {
    fs::create_directories(root / "home/docs");
    std::ofstream(root / "home/docs/a.txt") << "hello";
    // The target is a path as clients name it, not one on this machine's disk. It leads to the
    // right place only when the server resolves it against the configured root.
    fs::create_directory_symlink("/home/docs", root / "home/link");
    // On disk this link dangles. The server has to recognise the library path and go on with the
    // member data it holds itself.
    fs::create_directory_symlink("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE", root / "home/src");
    int fd = ::open((root / "home/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    // Sets the size without writing data, so the file has over 4 GiB but takes up almost no disk
    // space. The three bytes written next lie inside that size and do not extend it.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kBigOffset + 100)), 0);
    EXPECT_EQ(::pwrite(fd, "BIG", 3, static_cast<off_t>(kBigOffset)), 3);
    ::close(fd);
    return root;
}

boost::json::object host_config(const fs::path& root, int level, bool logical_file) {
    boost::json::object extra;
    extra["ifsRoot"] = root.string();
    extra["fileDatastreamLevel"] = level;
    // Of each 22-byte record the file server shows the 10-byte text field, which is why the tests
    // count 10 bytes per record and 30 for the three lines of HELLO.
    extra["libraries"] = boost::json::parse(R"([{"name": "DEMO", "sourceFiles": [{"name": "QRPGLESRC",
        "recordLength": 22, "ccsid": 37, "members": [{"name": "HELLO", "type": "RPGLE",
        "lines": ["line one", "line two", "line three"]}]}]}])");
    if (logical_file)
        extra["libraries"].as_array()[0].as_object()["logicalFiles"] =
            boost::json::parse(R"([{"name": "HELLOLF", "basedOn": "QRPGLESRC", "members": ["ALL"]}])");
    return extra;
}

class FileServerProcess : public ::testing::Test {
protected:
    // Each test calls this itself, because the level has to be in the configuration before the
    // host starts.
    void start(int level, bool logical_file = false) {
        // The process ID and the level in the name keep test processes that run side by side, and
        // different levels, from sharing a tree.
        root_ = make_tree(fs::path(::testing::TempDir()) /
                          ("ifs-" + std::to_string(::getpid()) + "-" + std::to_string(level)));
        auto sim = HostSim::start(
            {.tls = hostsim::testing::TlsIdentity::None, .extra = host_config(root_, level, logical_file)});
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
    }
    // The host is stopped before its tree is removed. The error code keeps remove_all from
    // throwing, and a second call finds nothing left to do, which matters to the test that calls
    // this itself.
    void TearDown() override {
        sim_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    std::unique_ptr<HostSim> sim_;
};

TEST_F(FileServerProcess, ListsReadsAndWritesTheIfsInTheLongForms) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(c.level(), 16);
    EXPECT_EQ(c.block(), 65536u);

    auto listed = c.list("/home/*");
    ASSERT_TRUE(listed);
    // Sorted here so that the checks by index do not depend on the order in which the server reads
    // the directory.
    std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[0].name, "big.bin");
    EXPECT_EQ((*listed)[0].size, kBigOffset + 100);
    EXPECT_EQ((*listed)[1].type, 2);                        // docs
    EXPECT_EQ((*listed)[2].type, 3);                        // link: links are not followed in listings
    EXPECT_TRUE(c.list("/home/nothing*").value().empty());  // return code 18
    // A missing directory on the way gives 3, while a pattern without a match in an existing
    // directory gives 18.
    EXPECT_EQ(c.list("/nowhere/x").error(), 3);
    // A link in the middle of a path is followed, even though the listing above shows the link
    // itself as a link.
    auto through = c.list("/home/link/*");
    ASSERT_TRUE(through);
    ASSERT_EQ(through->size(), 1u);
    EXPECT_EQ((*through)[0].name, "a.txt");

    auto big = c.open("/home/big.bin", false, 8);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->second, kBigOffset + 100);
    EXPECT_EQ(c.read(big->first, kBigOffset, 3).value(), bytes_of("BIG"));
    // The file ends at kBigOffset + 100, so only two of the ten bytes asked for exist.
    EXPECT_EQ(c.read(big->first, kBigOffset + 98, 10).value().size(), 2u);
    EXPECT_EQ(c.close(big->first), 0);
    // The first close gave the handle up, so it is now unknown: return code 6.
    EXPECT_EQ(c.close(big->first), 6);

    EXPECT_EQ(c.open("/home/docs/a.txt", true, 4).error(), 4);
    EXPECT_EQ(c.open("/home/docs/none.txt", true, 8).error(), 2);
    auto created = c.open("/home/docs/b.txt", true, 4);
    ASSERT_TRUE(created);
    EXPECT_EQ(c.write(created->first, 0, bytes_of("written")), (std::pair<std::uint16_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(c.read(created->first, 0, 100).value(), bytes_of("written"));
    EXPECT_EQ(c.close(created->first), 0);
    EXPECT_EQ(c.truncate("/home/docs/b.txt", 4), 0);
    // Checked on the disk rather than through the server, so an answer of success without any
    // effect would be noticed.
    EXPECT_EQ(fs::file_size(root_ / "home/docs/b.txt"), 4u);

    EXPECT_EQ(c.simple(0x000D, "/home/new"), 0);
    EXPECT_EQ(c.simple(0x000D, "/home/new"), 4);
    EXPECT_EQ(c.rename("/home/docs/b.txt", "/home/new/c.txt", false), 0);
    // The target exists and replacing was not asked for, so a.txt stays where it is, which a later
    // check relies on.
    EXPECT_EQ(c.rename("/home/docs/a.txt", "/home/new/c.txt", false), 4);
    // The directory still holds c.txt and cannot go: return code 9. Once the file is deleted, the
    // same request succeeds.
    EXPECT_EQ(c.simple(0x000E, "/home/new"), 9);
    EXPECT_EQ(c.simple(0x000C, "/home/new/c.txt"), 0);
    EXPECT_EQ(c.simple(0x000E, "/home/new"), 0);
    EXPECT_EQ(c.simple(0x000C, "/home/link"), 0);  // removes the link, not its target
    EXPECT_TRUE(fs::exists(root_ / "home/docs/a.txt"));
}

// The file server's requests are counted by the path they name only while a
// test asks for it: connection after connection naming paths of their own
// leave no record of each behind.
TEST_F(FileServerProcess, RequestsAreCountedByPathOnlyWhileATestAsks) {
    start(16);
    // The paths the file server's counts keep, and the requests of one.
    auto counted = [&](const std::string& path) -> std::pair<std::size_t, std::int64_t> {
        auto counts = sim_->control({{"requestCounts", true}});
        EXPECT_TRUE(counts) << counts.error();
        if (!counts) return {0, 0};
        const auto* file = counts->at("paths").as_object().if_contains("file");
        // No entry for the file server counts as no paths and no requests, the state expected
        // while counting is off.
        if (!file) return {0, 0};
        std::int64_t requests = 0;
        if (const auto* points = file->as_object().if_contains(path))
            for (const auto& [point, n] : points->as_object()) requests += n.to_number<std::int64_t>();
        return {file->as_object().size(), requests};
    };
    // Names 51 different paths over 50 connections, so counts kept per path would show up clearly
    // in the check below.
    for (int i = 0; i < 50; ++i) {
        FileClient c(sim_->port("file"));
        ASSERT_TRUE(c.ready());
        EXPECT_TRUE(c.list("/home/docs/a.txt"));
        (void)c.list("/home/new-" + std::to_string(i) + ".txt");
    }
    EXPECT_EQ(counted("/home/docs/a.txt"), (std::pair<std::size_t, std::int64_t>{0, 0}));

    ASSERT_TRUE(sim_->control({{"countPaths", true}}));
    for (int i = 0; i < 2; ++i) {
        FileClient c(sim_->port("file"));
        ASSERT_TRUE(c.ready());
        EXPECT_TRUE(c.list("/home/docs/a.txt"));
    }
    // One path on record with two requests, one from each connection; nothing of the 50 earlier
    // connections appears.
    EXPECT_EQ(counted("/home/docs/a.txt"), (std::pair<std::size_t, std::int64_t>{1, 2}));
    ASSERT_TRUE(sim_->control({{"countPaths", false}}));
    // Switching the counting off also drops what was collected.
    EXPECT_EQ(counted("/home/docs/a.txt"), (std::pair<std::size_t, std::int64_t>{0, 0}));
}

TEST_F(FileServerProcess, ShortFormsBelowLevelSixteen) {
    // 15 is the highest level that still uses the short forms.
    start(15);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(c.level(), 15);
    auto big = c.open("/home/big.bin", false, 8);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->second, 0xFFFFFFFFu);  // the 32-bit size field saturates
    auto listed = c.list("/home/big.bin");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].size, kBigOffset + 100);  // 64-bit listing sizes from level 8
}

TEST_F(FileServerProcess, SourceMembersReadAsRecordTextFields) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    const std::string path = "/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/HELLO.MBR";
    auto m = c.open(path, false, 8);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->second, 30u);  // 3 records of 10 bytes
    auto data = c.read(m->first, 0, 100).value();
    auto text = hostsim::wire::decode(data, 37).value();
    // Records come back joined without line ends, each padded to ten characters: "line one" gets
    // two blanks, "line three" fills its field exactly.
    EXPECT_EQ(text, "line one  line two  line three");
    EXPECT_EQ(c.close(m->first), 0);

    auto w = c.open(path, true, 8);
    ASSERT_TRUE(w);
    // Offset 10 is the start of the second record. Only eight bytes are written, and the two
    // blanks behind them stay.
    EXPECT_EQ(c.write(w->first, 10, hostsim::wire::encode("LINE TWO", 37).value()).first, 0);
    EXPECT_EQ(c.close(w->first), 0);
    // 20 bytes are two whole records, so the third line disappears and the member stays made of
    // complete records.
    EXPECT_EQ(c.truncate(path, 20), 0);
    auto again = c.open("/home/src/HELLO.MBR", false, 8);  // through the link into QSYS
    ASSERT_TRUE(again);
    EXPECT_EQ(hostsim::wire::decode(c.read(again->first, 0, 100).value(), 37).value(), "line one  LINE TWO  ");
    auto listed = c.list("/QSYS.LIB/DEMO.LIB/*");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "QRPGLESRC.FILE");
    EXPECT_EQ((*listed)[0].type, 2);
}

TEST_F(FileServerProcess, MembersOfLogicalFilesAreListedButNotServed) {
    start(16, true);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    const std::string path = "/QSYS.LIB/DEMO.LIB/HELLOLF.FILE/ALL.MBR";
    auto listed = c.list("/QSYS.LIB/DEMO.LIB/HELLOLF.FILE/*");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "ALL.MBR");
    EXPECT_EQ((*listed)[0].type, 1);
    auto one = c.list(path);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    // A name without a wildcard that does not exist gives 2, unlike a pattern without a match.
    EXPECT_EQ(c.list("/QSYS.LIB/DEMO.LIB/HELLOLF.FILE/NONE.MBR").error(), 2);
    EXPECT_EQ(c.open(path, false, 8).error(), 5);
    EXPECT_EQ(c.truncate(path, 0), 5);
    EXPECT_EQ(c.simple(0x000C, path), 13);
    // The refused delete must have left the member in the listing.
    EXPECT_TRUE(c.list(path));
}

TEST_F(FileServerProcess, FaultsShapeReplies) {
    start(16);
    // Set before the client connects, because the block size is told once, in the attribute
    // exchange of the constructor.
    ASSERT_TRUE(sim_->set_fault({.name = "block-size", .server = "file", .once = true, .value = 0}));
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    EXPECT_EQ(c.block(), 0u);
    auto h = c.open("/home/docs/a.txt", true, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(c.write(h->first, 0, bytes_of("xy")).first, 20);  // more than the stated block
    // Replaces the first byte of "hello", so the reads below expect "Hello". They also show that
    // the refused "xy" was not stored.
    EXPECT_EQ(c.write(h->first, 0, bytes_of("H")).first, 0);

    ASSERT_TRUE(sim_->set_fault({.name = "short-read", .server = "file", .once = true, .value = 2}));
    // The fault holds back two of the five bytes asked for.
    EXPECT_EQ(c.read(h->first, 0, 5).value(), bytes_of("Hel"));
    ASSERT_TRUE(sim_->set_fault({.name = "read-split", .server = "file", .once = true, .value = 3}));
    // The data arrives in several chained frames, and chain() and read() put it together again.
    EXPECT_EQ(c.read(h->first, 0, 5).value(), bytes_of("Hello"));
    ASSERT_TRUE(
        sim_->set_fault({.name = "return-code", .server = "file", .request = "open-file", .once = true, .value = 1}));
    EXPECT_EQ(c.open("/home/docs/a.txt", false, 8).error(), 1);
    ASSERT_TRUE(sim_->set_fault({.name = "short-write", .server = "file", .once = true, .value = 1}));
    // The return code is 0 although the single byte was not written; the shortfall shows only in
    // the count.
    EXPECT_EQ(c.write(h->first, 0, bytes_of("J")), (std::pair<std::uint16_t, std::uint32_t>{0, 1}));
    EXPECT_EQ(c.close(h->first), 0);
}

// A connection cut while a request is on its way: the requests before it are
// served and stored, the cut one never is, and the job ends with the
// connection (its handles go). Counted in requests or in bytes of requests.
TEST_F(FileServerProcess, ARequestCutOnItsWayIsNeverServed) {
    start(16);
    // A long-form write request of four bytes: header, template, data item.
    constexpr std::int64_t kWriteBytes = 20 + 34 + 6 + 4;
    const struct {
        const char* name;
        const char* fault;
        // How much still gets through before the cut, in write requests or in bytes of them
        // depending on the fault. With 64 bytes per write, 2 * 64 = 128 lets exactly two writes
        // pass, and 191 cuts the third one byte before its end.
        std::int64_t value;
        // A fault that fires once leaves later connections alone. One that stays cuts the next
        // client too.
        bool once;
        // What the file must hold on disk afterwards. It is empty rather than missing when the
        // first write is cut, because the open has already created the file.
        std::string held;
        bool next_connection_cut;  // the first write of a later connection is cut too
    } cases[] = {
        {"the first write", "cut-request", 0, true, "", false},
        {"after two writes", "cut-request", 2, true, "AAAABBBB", false},
        {"after two writes, for good", "cut-request", 2, false, "AAAABBBB", true},
        {"no byte of the first write", "cut-bytes", 0, true, "", false},
        {"inside the first write", "cut-bytes", 10, true, "", false},
        {"where the second write ends", "cut-bytes", 2 * kWriteBytes, true, "AAAABBBB", false},
        {"one byte short of the third write's end", "cut-bytes", 3 * kWriteBytes - 1, true, "AAAABBBB", false},
        {"past every write: the next one is cut", "cut-bytes", 3 * kWriteBytes, true, "AAAABBBBCCCC", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/home/docs/cut-" + std::to_string(round++) + ".txt";
        ASSERT_TRUE(sim_->set_fault(
            {.name = c.fault, .server = "file", .request = "write-file", .once = c.once, .value = c.value}));
        bool cut = false;
        {
            FileClient writer(sim_->port("file"));
            ASSERT_TRUE(writer.ready());
            // Option 4 creates the file, and share mode 3 lets nobody else open it. The later open
            // can succeed only when this handle is really gone.
            auto h = writer.open(path, true, 4, 3);
            ASSERT_TRUE(h);
            for (const char* part : {"AAAA", "BBBB", "CCCC"}) {
                // The letter gives the offset: A goes to 0, B to 4 and C to 8.
                const auto at = static_cast<std::uint64_t>(part[0] - 'A') * 4;
                const auto written = writer.write(h->first, at, bytes_of(part));
                if (written.first == kNoReply) {
                    cut = true;
                    break;
                }
                EXPECT_EQ(written, (std::pair<std::uint16_t, std::uint32_t>{0, 0}));
            }
            // All three parts together make 12 bytes, so a shorter expected content means that a
            // write was cut.
            EXPECT_EQ(cut, c.held.size() < 12);
            if (cut) {
                // The connection is gone for good, not just the one request.
                EXPECT_FALSE(writer.open(path, false, 8));
            } else {
                EXPECT_EQ(writer.close(h->first), 0);
            }
        }
        // substr(1) drops the leading slash. With it the path would be absolute, and joining would
        // discard root_.
        std::ifstream in(root_ / path.substr(1), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.held);
        // The cut job's handle, which shared nothing, is gone.
        FileClient next(sim_->port("file"));
        ASSERT_TRUE(next.ready());
        auto again = next.open(path, true, 8, 3);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(next.write(again->first, 0, bytes_of("Z")).first, c.next_connection_cut ? kNoReply : 0);
        // A persistent fault, or one that has not fired yet, would otherwise carry over into the
        // next case.
        ASSERT_TRUE(sim_->clear_faults());
    }
}

// Knobs that make a file read differently the next time: a byte read
// inverted once, and a file that grows or shrinks once it was read.
TEST_F(FileServerProcess, AFileCanChangeBetweenTwoReads) {
    start(16);
    const auto path = root_ / "home/docs/a.txt";
    const auto original = fs::file_size(path);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    auto h = c.open("/home/docs/a.txt", false, 8);
    ASSERT_TRUE(h);
    const auto first = c.read(h->first, 0, 5).value();
    struct Case {
        const char* knob;
        // For read-flip this is the position of the inverted byte, with 0 when none is given; for
        // the other two it is the number of bytes the file gains or loses.
        std::optional<std::int64_t> value;
        std::optional<std::size_t> flipped;  // the byte of the first read that differs
        std::int64_t size_change;
    };
    const Case cases[] = {
        {"read-flip", 1, 1, 0},
        {"read-flip", std::nullopt, 0, 0},
        {"read-flip", 400, std::nullopt, 0},  // outside the read: kept for a later one
        {"file-grows", 3, std::nullopt, 3},
        {"file-shrinks", 2, std::nullopt, -2},
    };
    for (const auto& c_ : cases) {
        ASSERT_TRUE(sim_->set_fault({.name = c_.knob, .server = "file", .once = true, .value = c_.value}));
        const auto before = static_cast<std::int64_t>(fs::file_size(path));
        auto read = c.read(h->first, 0, 5).value();
        auto expected = first;
        // Inverting all bits makes sure that the byte differs, whatever it was.
        if (c_.flipped) expected[*c_.flipped] ^= 0xFF;
        EXPECT_EQ(read, expected) << c_.knob;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), before + c_.size_change) << c_.knob;
        // The file has at least six bytes from the first change in size on, so five bytes from the
        // start still read the same after growing and shrinking.
        EXPECT_EQ(c.read(h->first, 0, 5).value(), first) << c_.knob << ": only once";
        // The flip at byte 400 has not fired yet and would otherwise still be pending in the next
        // case.
        ASSERT_TRUE(sim_->clear_faults());
    }
    // Five bytes, plus three, minus two leaves six.
    EXPECT_EQ(fs::file_size(path), original + 1);
    EXPECT_EQ(c.close(h->first), 0);
}

// Every connection is served on its own, as the host runs a job per
// connection: while one request waits (an open of a FIFO that has no writer
// yet blocks in the system), other clients' requests are answered, be they
// IFS, QSYS or command requests.
TEST_F(FileServerProcess, ARequestThatWaitsHoldsUpNoOtherClient) {
    start(16);
    const auto fifo = root_ / "home/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    FileClient waiting(sim_->port("file"));
    ASSERT_TRUE(waiting.ready());
    // Only sent: reading the reply here would block the test on the very open it wants to keep
    // waiting.
    waiting.send_open("/home/pipe", false, 8);

    FileClient other(sim_->port("file"));
    ASSERT_TRUE(other.ready());
    EXPECT_TRUE(other.list("/home/*"));
    auto member = other.open("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/HELLO.MBR", false, 8);
    ASSERT_TRUE(member);
    EXPECT_EQ(other.read(member->first, 0, 10).value().size(), 10u);
    hostsim_test::CommandClient command(sim_->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(command.start_rc, 0u);
    auto sent = command.run("SNDMSG MSG('served') TOUSR(TESTUSER)");
    ASSERT_GE(sent.size(), 24u);
    EXPECT_EQ(hostsim_test::u16(sent, 20), 0);

    // A writer lets the waiting open finish (read-write never blocks).
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The reply is read while the writer still exists, so the FIFO cannot lose its only writer
    // before the open has finished.
    auto opened = waiting.open_reply();
    ::close(writer);
    ASSERT_TRUE(opened);
    EXPECT_EQ(waiting.close(opened->first), 0);
}

// Jobs served at the same time share the host state: members written a
// record at a time by several clients at once, while other clients create
// and delete libraries and read a member, all end as their own client left
// them.
TEST_F(FileServerProcess, JobsServedAtOnceKeepTheStateConsistent) {
    start(16);
    constexpr int kWriters = 4, kRecords = 60, kCommanders = 2, kRounds = 15;
    auto record = [](int writer, int n) {
        auto text = "W" + std::to_string(writer) + "R" + std::to_string(n);
        return text + std::string(10 - text.size(), ' ');  // the file's 10-byte text field
    };
    // One slot for each thread, all made before the threads start. Each thread writes just its own
    // string, so no lock is needed, and the main thread reads them after joining.
    std::vector<std::string> failures(kWriters + kCommanders);
    std::vector<std::thread> clients;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop goes on changing it while the thread runs.
        clients.emplace_back([&, w] {
            auto& failure = failures[static_cast<std::size_t>(w)];
            FileClient c(sim_->port("file"));
            if (!c.ready()) return void(failure = "no session");
            const auto path = "/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/W" + std::to_string(w) + ".MBR";
            // Option 1 creates the member, since W0.MBR to W3.MBR do not exist beforehand.
            auto h = c.open(path, true, 1);
            if (!h) return void(failure = "open for write: " + std::to_string(h.error()));
            std::string expected;
            for (int n = 0; n < kRecords; ++n) {
                expected += record(w, n);
                auto written = c.write(h->first, static_cast<std::uint64_t>(n) * 10,
                                       hostsim::wire::encode(record(w, n), 37).value());
                if (written.first != 0) return void(failure = "write: " + std::to_string(written.first));
            }
            c.close(h->first);
            auto r = c.open(path, false, 8);
            if (!r) return void(failure = "open for read: " + std::to_string(r.error()));
            auto data = c.read(r->first, 0, kRecords * 10);
            if (!data || hostsim::wire::decode(*data, 37).value_or("") != expected) failure = "read back differs";
        });
    }
    for (int k = 0; k < kCommanders; ++k) {
        clients.emplace_back([&, k] {
            auto& failure = failures[static_cast<std::size_t>(kWriters + k)];
            hostsim_test::CommandClient command(sim_->port("command"), 2, "TESTUSER", "Secret1");
            FileClient reader(sim_->port("file"));
            if (command.start_rc != 0 || !reader.ready()) return void(failure = "no session");
            const auto library = "C" + std::to_string(k);
            for (int round = 0; round < kRounds; ++round) {
                // Each round deletes the library it created, so the next round can create it
                // again. A failure records the command that was refused.
                for (const auto& text : {"CRTLIB LIB(" + library + ")", "DLTLIB LIB(" + library + ")"}) {
                    auto reply = command.run(text);
                    if (reply.size() < 24 || hostsim_test::u16(reply, 20) != 0) return void(failure = text);
                }
                auto m = reader.open("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/HELLO.MBR", false, 8);
                if (!m) return void(failure = "open HELLO");
                if (reader.read(m->first, 0, 30).value_or(Bytes{}).size() != 30) failure = "read HELLO";
                reader.close(m->first);
            }
        });
    }
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}

TEST_F(FileServerProcess, ListingEntriesAreTheLongFormWithTheLinkFlag) {
    // The three levels cover 64-bit offsets, the long listing entries without them, and the short
    // entries below level 8.
    for (int level : {16, 8, 7}) {
        start(level);
        FileClient c(sim_->port("file"));
        ASSERT_TRUE(c.ready());
        auto listed = c.list("/home/*");
        ASSERT_TRUE(listed) << level;
        ASSERT_EQ(listed->size(), 4u);
        for (const auto& e : *listed) {
            EXPECT_EQ(e.template_length, level >= 8 ? 72 : 54) << level << " " << e.name;
            EXPECT_EQ(e.link_flag, level >= 8 && e.type == 3 ? 1 : 0) << level << " " << e.name;
        }
        // The two links are `link` and `src`; both count as links, although one of them leads into
        // a library.
        EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const Listed& e) { return e.type == 3; }), 2);
        sim_.reset();
        // Removes this level's tree before the next start() sets a new root_. The framework's own
        // call at the end then finds nothing to do.
        TearDown();
    }
}

TEST_F(FileServerProcess, ChangeAttributesAppliesOnlyTheSelectedFields) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    const auto file = root_ / "home/docs/a.txt";
    auto stat_of = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st;
    };
    auto listed = [&] { return c.list("/home/docs/a.txt").value().at(0); };
    const auto before = stat_of();
    struct Case {
        const char* what;
        Change change;
        std::uint16_t rc;
        std::uint64_t size;
        std::uint32_t attributes;
    };
    // The cases build on each other: the size stays 5 until the "size" case cuts it to 3, and the
    // last one extends it to 4.
    const Case cases[] = {
        // A date alone leaves the content as it is.
        {"modification date", {.modified = 1000000000, .modified_micros = 250000}, 0, 5, 0},
        {"access date", {.accessed = 1100000000}, 0, 5, 0},
        {"read-only", {.attributes = 0x01}, 0, 5, 0x01},
        {"not read-only", {.attributes = 0x80}, 0, 5, 0},
        {"microseconds out of range", {.modified = 1000000000, .modified_micros = 1000000}, 20, 5, 0},
        {"size", {.size = 3}, 0, 3, 0},
        {"size and date", {.size = 4, .modified = 1200000000}, 0, 4, 0},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.change("/home/docs/a.txt", 0, k.change), k.rc) << k.what;
        EXPECT_EQ(fs::file_size(file), k.size) << k.what;
        EXPECT_EQ(listed().attributes & 0x01, k.attributes) << k.what;
        auto st = stat_of();
        // A refused request must not move the date, so the date is compared only when the change
        // was accepted.
        if (k.change.modified && k.rc == 0) {
            EXPECT_EQ(st.st_mtim.tv_sec, k.change.modified) << k.what;
            EXPECT_EQ(listed().modified, k.change.modified) << k.what;
        }
        if (k.change.accessed) {
            EXPECT_EQ(st.st_atim.tv_sec, k.change.accessed) << k.what;
        }
    }
    // Setting and clearing read-only must bring back the original permission bits, not some
    // default.
    EXPECT_EQ(stat_of().st_mode & 0777, before.st_mode & 0777);

    // Through a write handle; a read handle may not change anything.
    auto h = c.open("/home/docs/a.txt", true, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(c.change("", h->first, {.modified = 1300000000}), 0);
    EXPECT_EQ(stat_of().st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(fs::file_size(file), 4u);
    EXPECT_EQ(c.close(h->first), 0);
    auto r = c.open("/home/docs/a.txt", false, 8);
    ASSERT_TRUE(r);
    // The handle was opened for reading, so even a date is refused, with return code 5.
    EXPECT_EQ(c.change("", r->first, {.modified = 1400000000}), 5);
    EXPECT_EQ(c.close(r->first), 0);

    // A member keeps its records when a request names only a date.
    const std::string member = "/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/HELLO.MBR";
    EXPECT_EQ(c.change(member, 0, {.modified = 1000000000}), 0);
    EXPECT_EQ(c.list(member).value().at(0).size, 30u);
    EXPECT_EQ(c.change(member, 0, {.size = 10}), 0);
    // Ten bytes are one record, so a size given for a member cuts it to whole records just as it
    // does for a truncate by path.
    EXPECT_EQ(c.list(member).value().at(0).size, 10u);
    EXPECT_EQ(c.change("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE", 0, {.modified = 1000000000}), 5);
}

TEST_F(FileServerProcess, AMembersChangeTimeFollowsTheClockAndTellsEveryWriteApart) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    const std::string member = "/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/HELLO.MBR";
    // Asks the host directly for the member's change time in microseconds, which is finer than the
    // whole seconds of the listing's field.
    auto changed = [&] {
        auto answer = sim_->control({{"memberRecords", {{"library", "DEMO"}, {"file", "QRPGLESRC"}, {"member", "HELLO"}}}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? answer->at("changed").to_number<std::int64_t>() : 0;
    };
    std::int64_t before = changed();
    for (int i = 0; i < 5; ++i) {
        auto edit = sim_->control({{"memberEdit",
                                    {{"library", "DEMO"},
                                     {"file", "QRPGLESRC"},
                                     {"member", "HELLO"},
                                     {"lines", boost::json::array{"edit " + std::to_string(i)}}}}});
        ASSERT_TRUE(edit) << edit.error();
        const std::int64_t after = changed();
        // Every write moves the version, and never past the clock. The clock
        // is the one host-sim reads: time() follows it only at the next tick,
        // and reads the second before just after a second begins.
        EXPECT_GT(after, before);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        EXPECT_LE(after, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        before = after;
    }
    // The listing shows the change time to the microsecond.
    const auto listed = c.list(member);
    ASSERT_TRUE(listed);
    // The field at this offset holds whole seconds, hence the division by a million.
    EXPECT_EQ(listed->at(0).modified, static_cast<std::uint32_t>(before / 1'000'000));
}

TEST_F(FileServerProcess, AReadOnlyFileRefusesEveryWriter) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    const std::string path = "/home/docs/a.txt";
    ASSERT_EQ(c.change(path, 0, {.attributes = 0x01}), 0);
    // The server runs as root: the disk's mode alone would let it write.
    EXPECT_EQ(c.open(path, true, 8), std::unexpected(std::uint16_t{5}));
    EXPECT_EQ(c.open(path, true, 16), std::unexpected(std::uint16_t{5}));
    EXPECT_EQ(c.truncate(path, 0), 5);
    EXPECT_EQ(fs::file_size(root_ / "home/docs/a.txt"), 5u);
    EXPECT_TRUE(c.open(path, false, 8));
    // Writable again, the attribute and the writers follow.
    ASSERT_EQ(c.change(path, 0, {.attributes = 0x80}), 0);
    EXPECT_EQ(c.truncate(path, 2), 0);
    EXPECT_TRUE(c.open(path, true, 8));
}

TEST_F(FileServerProcess, OpensHonourTheShareModes) {
    start(16);
    FileClient holder(sim_->port("file"));
    FileClient other(sim_->port("file"));
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(other.ready());
    const std::string path = "/home/docs/a.txt";
    // The share value names what other opens may do: read and write, write only, read only, or
    // nothing.
    constexpr std::uint16_t kAll = 0, kWriters = 1, kReaders = 2, kNone = 3;
    struct Open {
        bool write;
        std::uint16_t share;
    };
    struct Case {
        Open held;
        Open wanted;
        bool granted;
    };
    // Both sides have to agree. A holder who writes and shares everything still blocks a newcomer
    // who would let others only read, because the holder's own writing breaks the newcomer's
    // terms.
    const Case cases[] = {
        {{false, kNone}, {false, kAll}, false},    {{false, kNone}, {true, kAll}, false},
        {{false, kReaders}, {false, kAll}, true},  {{false, kReaders}, {true, kAll}, false},
        {{false, kWriters}, {false, kAll}, false}, {{false, kWriters}, {true, kAll}, true},
        {{true, kAll}, {false, kReaders}, false},  {{false, kAll}, {false, kWriters}, false},
        {{false, kAll}, {true, kAll}, true},       {{true, kAll}, {true, kAll}, true},
        {{false, kAll}, {false, kNone}, false},    {{true, kReaders}, {false, kAll}, true},
    };
    for (const auto& k : cases) {
        auto held = holder.open(path, k.held.write, 8, k.held.share);
        ASSERT_TRUE(held);
        auto wanted = other.open(path, k.wanted.write, 8, k.wanted.share);
        EXPECT_EQ(wanted.has_value(), k.granted) << k.held.share << " " << k.wanted.share;
        if (wanted) { EXPECT_EQ(other.close(wanted->first), 0); }
        else EXPECT_EQ(wanted.error(), 1);
        // The same job's second open is refused alike.
        auto again = holder.open(path, k.wanted.write, 8, k.wanted.share);
        EXPECT_EQ(again.has_value(), k.granted);
        if (again) {
            EXPECT_EQ(holder.close(again->first), 0);
        }
        EXPECT_EQ(holder.close(held->first), 0);
    }

    // A refused open that would replace the file leaves it as it is.
    auto exclusive = holder.open(path, false, 8, kNone);
    ASSERT_TRUE(exclusive);
    // Option 2 would replace the content, so the share check has to come before the file is
    // emptied.
    EXPECT_EQ(other.open(path, true, 2).error(), 1);
    EXPECT_EQ(fs::file_size(root_ / "home/docs/a.txt"), 5u);
    EXPECT_EQ(other.open(path, false, 8, 4).error(), 20);  // not a share mode
    {
        // Ending the holder's job releases its opens.
        FileClient gone(sim_->port("file"));
        ASSERT_TRUE(gone.ready());
        ASSERT_TRUE(gone.open("/home/big.bin", false, 8, kNone));
    }
    bool opened = false;
    // The server notices a closed connection in its own time, so the open is tried again for up to
    // about 30 seconds (6000 times 5 ms).
    for (int i = 0; i < 6000 && !opened; ++i) {
        auto big = other.open("/home/big.bin", false, 8);
        opened = big.has_value();
        if (big) { EXPECT_EQ(other.close(big->first), 0); }
        else ::usleep(5000);
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(holder.close(exclusive->first), 0);
    // Asking for exclusive access succeeds only when no other handle on the file remains, so this
    // also shows that the cases above left none behind.
    EXPECT_TRUE(other.open(path, true, 8, kNone));
}

// 0x7006 is the farewell every host server takes: no reply, the job ends
// (here: its exclusive open is released at once), then the connection.
TEST_F(FileServerProcess, EndJobRequestEndsTheJobWithoutReply) {
    start(16);
    auto is_file_job = [](const std::string& j) { return j.find("QPWFSERVSO") != std::string::npos; };
    // A header without template or items, 20 bytes in all. Only the server ID differs between the
    // file server and the command server.
    auto end_request = [](std::uint16_t server) {
        hostsim::wire::Writer w;
        w.u32(20);
        w.u16(0);
        w.u16(server);
        w.u32(0);
        w.u32(0);
        w.u16(0);
        w.u16(0x7006);
        return w.take();
    };
    FileClient other(sim_->port("file"));
    ASSERT_TRUE(other.ready());
    {
        FileClient c(sim_->port("file"));
        ASSERT_TRUE(c.ready());
        ASSERT_TRUE(c.open("/home/big.bin", false, 8, 3));
        // Shows that the exclusive open is really in force; otherwise the successful open after
        // the farewell would prove nothing.
        ASSERT_FALSE(other.open("/home/big.bin", false, 8).has_value());
        auto before = sim_->jobs();
        ASSERT_TRUE(before);
        ASSERT_EQ(std::ranges::count_if(*before, is_file_job), 2);
        c.send_raw(end_request(0xE002));
        EXPECT_TRUE(c.frame().empty());  // closed without a reply
        auto after = sim_->jobs();
        ASSERT_TRUE(after);
        // Checked at once, without retries: by the time the client sees the connection close, the
        // job must already be gone.
        EXPECT_EQ(std::ranges::count_if(*after, is_file_job), 1);
        auto opened = other.open("/home/big.bin", false, 8);
        ASSERT_TRUE(opened);
        EXPECT_EQ(other.close(opened->first), 0);
    }
    // The command server takes the same farewell.
    hostsim_test::CommandClient command(sim_->port("command"), 2, "TESTUSER", "Secret1");
    ASSERT_EQ(command.start_rc, 0u);
    auto with_command = sim_->jobs();
    ASSERT_TRUE(with_command);
    // The two jobs are the file client `other` and the new command client.
    EXPECT_EQ(with_command->size(), 2u);
    EXPECT_TRUE(command.exchange(end_request(0xE008)).empty());
    auto without = sim_->jobs();
    ASSERT_TRUE(without);
    EXPECT_EQ(without->size(), 1u);
    // Both servers go on serving new connections.
    FileClient again(sim_->port("file"));
    EXPECT_TRUE(again.ready());
    hostsim_test::CommandClient command_again(sim_->port("command"), 2, "TESTUSER", "Secret1");
    EXPECT_EQ(command_again.start_rc, 0u);
}

TEST_F(FileServerProcess, CommitOfAnOpenFile) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    auto h = c.open("/home/docs/a.txt", true, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(c.write(h->first, 0, bytes_of("J")).first, 0);
    auto member = c.open("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/HELLO.MBR", true, 8);
    ASSERT_TRUE(member);
    struct Case {
        std::uint32_t handle;
        std::uint16_t rc;
    };
    // Covers a stream file and a member, both with writable handles, and a handle that was never
    // given out, which answers 6.
    for (const auto& k : {Case{h->first, 0}, Case{member->first, 0}, Case{999, 6}}) {
        auto reply = c.commit(k.handle);
        ASSERT_GE(reply.size(), 24u) << k.handle;
        EXPECT_EQ(u16(reply, 18), 0x8001) << k.handle;
        EXPECT_EQ(u16(reply, 22), k.rc) << k.handle;
    }
    EXPECT_EQ(c.close(h->first), 0);
    EXPECT_EQ(c.close(member->first), 0);
}

// A stream-file write is answered before it is stored; when storing it fails
// (here: an offset whose end lies past the largest file offset), the next
// write, commit or close through the handle reports it, once, and a write that
// reports it stores nothing.
TEST_F(FileServerProcess, AnAnsweredWriteThatFailsIsReportedByTheNextRequestOfItsHandle) {
    start(16);
    FileClient c(sim_->port("file"));
    ASSERT_TRUE(c.ready());
    const auto path = root_ / "home/docs/a.txt";
    // Only 7 below the largest signed 64-bit offset, so sixteen bytes from here end beyond it and
    // cannot be stored.
    constexpr std::uint64_t kPastTheEnd = 0x7FFF'FFFF'FFFF'FFF8ull;
    constexpr std::uint16_t kRequestDenied = 13;
    enum class Next { Write, Commit, Close };
    for (Next next : {Next::Write, Next::Commit, Next::Close}) {
        SCOPED_TRACE(static_cast<int>(next));
        auto h = c.open("/home/docs/a.txt", true, 8);
        ASSERT_TRUE(h);
        EXPECT_EQ(c.write(h->first, kPastTheEnd, bytes_of("sixteen bytes...")),
                  (std::pair<std::uint16_t, std::uint32_t>{0, 0}));
        switch (next) {
            case Next::Write:
                // This write is valid in itself but is used to deliver the earlier failure: code
                // 13, with all three of its bytes unwritten.
                EXPECT_EQ(c.write(h->first, 0, bytes_of("NEW")),
                          (std::pair<std::uint16_t, std::uint32_t>{kRequestDenied, 3}));
                // The failure has been reported by now, so the close succeeds.
                EXPECT_EQ(c.close(h->first), 0);
                break;
            case Next::Commit: {
                auto reply = c.commit(h->first);
                ASSERT_GE(reply.size(), 24u);
                EXPECT_EQ(u16(reply, 22), kRequestDenied);
                EXPECT_EQ(c.close(h->first), 0);
                break;
            }
            case Next::Close:
                EXPECT_EQ(c.close(h->first), kRequestDenied);
                break;
        }
        std::ifstream in(path, std::ios::binary);
        // Neither the failed write nor the one that reported it may have touched the content.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    }
    // Writes that are stored are read back by the next request, and by another job.
    auto h = c.open("/home/docs/a.txt", true, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(c.write(h->first, 0, bytes_of("ABC")).first, 0);
    FileClient other(sim_->port("file"));
    ASSERT_TRUE(other.ready());
    // Opened while the first handle is still open, so the data must be visible to other jobs
    // without a close or a commit.
    auto r = other.open("/home/docs/a.txt", false, 8);
    ASSERT_TRUE(r);
    auto read = other.read(r->first, 0, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes_of("ABC"));
    EXPECT_EQ(other.close(r->first), 0);
    EXPECT_EQ(c.close(h->first), 0);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ABClo");
}

TEST_F(FileServerProcess, MalformedRequestsNeitherCrashNorWedgeTheServer) {
    start(16);
    // A fixed seed gives the same requests on each run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so they are dropped before
        // the value is used.
        return seed >> 8;
    };
    const std::uint16_t ids[] = {0x0002, 0x0003, 0x0004, 0x0006, 0x0009, 0x000A, 0x000B,
                                 0x000C, 0x000D, 0x000E, 0x000F, 0x0016, 0x1234};
    for (int round = 0; round < 20; ++round) {
        FileClient c(sim_->port("file"));
        ASSERT_TRUE(c.ready());
        for (int i = 0; i < 10; ++i) {
            hostsim::wire::Writer w;
            std::uint16_t tl = static_cast<std::uint16_t>(next() % 64);
            std::size_t extra = next() % 48;
            // The total length is truthful, at most 20 + 63 + 47 = 130, so the server can still
            // find where the next request starts. Only the template and the items are random.
            w.u32(static_cast<std::uint32_t>(20 + tl + extra));
            w.u16(0);
            w.u16(0xE002);
            w.u32(0);
            w.u32(0);
            w.u16(tl);
            w.u16(ids[next() % std::size(ids)]);
            for (std::size_t k = 0; k < tl + extra; ++k) w.u8(static_cast<std::uint8_t>(next()));
            c.send_raw(w.take());
            // Each request gets replies or the connection ends; either way no hang.
            if (c.chain().empty()) break;
        }
    }
    FileClient after(sim_->port("file"));
    ASSERT_TRUE(after.ready());
    EXPECT_TRUE(after.list("/home/*"));
}

}  // namespace
