// The file server (0xE002): seed exchange and start-server authentication,
// the attribute exchange, then one server job per connection that serves the
// IFS (a directory tree on disk and the QSYS.LIB view of the host state)
// through open handles until the client disconnects.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/control/request_counts.hpp"
#include "host-sim/src/control/throttle.hpp"
#include "host-sim/src/faults/member_knobs.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/fileserver/members.hpp"
#include "host-sim/src/fileserver/share_modes.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/net/stored_writes.hpp"
#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

namespace hostsim::fileserver {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// The name this server goes by in fault lookups, request counts, throttling and scheduled changes.
constexpr std::string_view kServer = "file";

constexpr std::uint16_t kExchangeSeeds = 0x7001;
constexpr std::uint16_t kStartServer = 0x7002;
// The farewell every host server takes, as the sign-on server does: no
// reply; the job ends (its files closed, its locks released), then the
// connection.
constexpr std::uint16_t kEndServerJob = 0x7006;
constexpr std::uint16_t kExchangeAttributes = 0x0016;
constexpr std::uint16_t kListAttributes = 0x000A;
constexpr std::uint16_t kOpen = 0x0002;
constexpr std::uint16_t kRead = 0x0003;
constexpr std::uint16_t kWrite = 0x0004;
constexpr std::uint16_t kCommit = 0x0006;
constexpr std::uint16_t kClose = 0x0009;
constexpr std::uint16_t kChangeAttributes = 0x000B;
constexpr std::uint16_t kDeleteFile = 0x000C;
constexpr std::uint16_t kCreateDirectory = 0x000D;
constexpr std::uint16_t kDeleteDirectory = 0x000E;
constexpr std::uint16_t kRename = 0x000F;

// chainable() goes by the ids for return codes, reads and attributes: their templates begin with a
// chain indicator whose low bit says that another reply follows.
constexpr std::uint16_t kReplyReturnCode = 0x8001;
constexpr std::uint16_t kReplyOpen = 0x8002;
constexpr std::uint16_t kReplyRead = 0x8003;
constexpr std::uint16_t kReplyClose = 0x8004;
constexpr std::uint16_t kReplyAttributes = 0x8005;
constexpr std::uint16_t kReplyExchange = 0x8009;
constexpr std::uint16_t kReplyWrite = 0x800B;

constexpr std::size_t kMaxHandles = 1024;
// Largest data a read reply may carry within the frame limit.
constexpr std::uint32_t kMaxReadLength = wire::kMaxFrame - 64;
// Largest member stream the server builds (records times field width).
constexpr std::uint64_t kMaxMemberBytes = 64ull * 1024 * 1024;
// Replies of one chain are written together up to this many bytes.
constexpr std::size_t kBatchBytes = 256 * 1024;

// One open file or member. A stream file holds `fd` and `share`, a QSYS.LIB member holds `lock`
// and keeps `fd` at -1. release() gives back whichever are set, so a half-made handle can be
// passed to it as well.
struct Handle {
    Node node;
    std::string path;
    bool write = false;
    int fd = -1;
    std::optional<state::LockTarget> lock;
    state::LockState lock_state = state::LockState::SharedRead;
    std::optional<std::uint64_t> share;  // the stream file's share-table record
    // The failure of a stored write that had already been answered: the next
    // write, commit or close through the handle reports it, once.
    std::uint16_t deferred_failure = 0;
};

// A stream-file write answered before it is stored: the disk write then runs
// while the client takes the reply and sends its next block. It is stored
// before the connection reads another request, so the job's own requests
// see it; other jobs wait for it (net::StoredWrites).
struct DeferredWrite {
    // The handle is kept by id and looked up again when the write is stored, so that a failure can
    // be noted on it. The descriptor is still open by then, because the store comes before any
    // later request could close it.
    std::uint32_t handle = 0;
    int fd = -1;
    std::uint64_t offset = 0;
    wire::ByteView data;  // within the request's frame, kept until stored
    net::StoredWrites::Pending pending;
};

// Template lengths of a list-attributes entry: the short form, and from level
// 8 the long form with the 64-bit size and the symbolic-link flag.
constexpr std::uint16_t kEntryTemplateShort = 54;
// The 54 bytes of the short form, then 7 filler bytes, the 64-bit size (8), 2 more bytes and the
// link flag (1) make 72.
constexpr std::uint16_t kEntryTemplateLong = 72;

// The fields a change-attributes request selects: a date or the attributes
// are changed when not 0, the size when its flag is 1.
struct AttributeChange {
    // An empty field means "leave as it is". The size cannot use 0 for that, since truncating to 0
    // is a real request, which is why it has a flag of its own in the template.
    std::optional<std::uint64_t> size;
    std::optional<timespec> modified;
    std::optional<timespec> accessed;
    std::optional<std::uint32_t> attributes;
};

constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeDirectory = 0x10;

// What a connection keeps from one request to the next. No job means the client has not
// authenticated: serve_connection then takes only the two sign-on requests.
struct Session {
    // Read replies are built in this frame, which the connection keeps.
    wire::FrameBuffer frame;
    std::optional<auth::Seed> client_seed;
    std::optional<auth::Seed> server_seed;
    std::shared_ptr<state::Job> job;
    bool attributes_exchanged = false;
    std::uint16_t level = 16;
    // Stays 0 until the attribute exchange; write() then accepts blocks of one byte at most.
    std::uint32_t block = 0;
    std::uint16_t ccsid = 1200;
    std::map<std::uint32_t, Handle> handles;
    // Starts at 1 because requests use handle 0 to say that they name a path instead.
    std::uint32_t next_handle = 1;
};

// One reply of a chain and the offset of its first item.
struct Reply {
    wire::Bytes bytes;
    // Handed to FaultBoard::shape, which overwrites the length of the item found there. For a
    // reply without items it is the reply's end, and the item-length fault then changes nothing.
    std::size_t first_item = 24;
    // A reply built in the session's frame instead of `bytes` (no fault
    // applies to it); sent as it is.
    wire::ByteView prebuilt;
};

// ext4 writes a file truncated to zero back to disk at its next release (the
// last close of an open description of it), a guard for programs that
// rewrite a file without syncing it: the close of a replaced file would start
// the disk writes of all that was written since, which no request asked for,
// and a later truncation would wait for them. Releasing a second description
// right after the truncation, while nothing is written yet, spends that guard
// on nothing. Other file systems do nothing at a release.
void settle_truncation(int fd) {
    // Opening through /proc makes a second open file description, which dup() would not: a
    // duplicate shares the first one's description, and closing it releases nothing. The buffer
    // holds the 14 characters of the prefix and the digits of an int.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int other = ::open(path, O_RDONLY | O_CLOEXEC);
    if (other >= 0) ::close(other);
}

// For a file truncated by its path, when there is no descriptor to go through. As above, a failed
// open is ignored: only later disk writes are at stake, not the file's content.
void settle_truncation(const fs::path& disk) {
    const int other = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (other >= 0) ::close(other);
}

// Serves the requests of one connection, one at a time. The request methods read the frame, act on
// the host state or the disk and return replies; sending them is left to send_replies and
// serve_connection. Host and session are borrowed and must outlive this object, since its
// destructor still uses both.
class Server {
public:
    Server(Host& host, Session& s) : host_(host), s_(s) {}
    // A connection ended from outside (killConnections, the host stopping)
    // destroys its coroutine without resuming it: its job ends here.
    ~Server() { end_job(); }
    // A copy's destructor would end the job and close the files that the original is still
    // serving.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The reply point of the request being served; the paths it names are
    // counted under it.
    void set_point(std::string_view point) { point_ = point; }

    // Looking up a fault uses it up when it is set with once. So ask for it only where it can take
    // effect, as the callers do that test their other conditions first.
    std::optional<faults::Fault> fault(std::string_view point, std::string_view name) {
        return host_.faults.take(kServer, point, name);
    }
    // The return code a fault dictates for this point, cut to 16 bits, or nothing. Most request
    // methods ask before doing any work, so a forced code leaves files and members untouched;
    // read() and close() do their work all the same.
    std::optional<std::uint16_t> forced_rc(std::string_view point) {
        if (auto f = fault(point, "return-code")) return static_cast<std::uint16_t>(f->value.value_or(1));
        return std::nullopt;
    }

    IfsTree tree() const {
        fs::path root = host_.state->ifs_root();
        return IfsTree(host_, s_.job.get(), root);
    }

    // The smallest reply: 20 bytes of header, the chain indicator and the code, 24 bytes in all.
    // With no items, the first-item offset is its end.
    Reply rc_reply(const wire::Request& req, std::uint16_t code) {
        wire::ReplyBuilder b(wire::kServerFile, kReplyReturnCode, &req.header);
        b.templ().u16(0);  // chain indicator
        b.templ().u16(code);
        return {b.finish(), 24};
    }

    // Finds the first item with code point `cp` and decodes it as a path. `failure` is set on each
    // return without a name, so callers can answer it directly. Malformed items and a missing item
    // both give kSyntax.
    std::optional<std::string> name_item(const wire::Request& req, std::uint16_t cp, std::uint16_t ccsid,
                                         std::uint16_t& failure) {
        auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
        if (!items) {
            failure = rc::kSyntax;
            return std::nullopt;
        }
        for (const auto& item : *items) {
            if (item.cp != cp) continue;
            // These three CCSIDs are all decoded as 1200. An odd number of bytes cannot be whole
            // UTF-16 units and is refused before decoding.
            bool utf16 = ccsid == 1200 || ccsid == 13488 || ccsid == 61952;
            if (utf16 && item.data.size() % 2 != 0) {
                failure = rc::kNotConverted;
                return std::nullopt;
            }
            auto text = wire::decode(item.data, utf16 ? 1200 : ccsid);
            if (!text) {
                failure = rc::kNotConverted;
                return std::nullopt;
            }
            // A NUL inside the name would end it early in the C calls that take paths, so open()
            // or unlink() would act on a shorter name than the one checked.
            if (text->empty() || text->find('\0') != std::string::npos) {
                failure = rc::kBadName;
                return std::nullopt;
            }
            // Counted only once the name is valid, under the reply point that serve_connection set
            // for this request.
            control::count_path_request(kServer, point_, *text);
            return *text;
        }
        failure = rc::kSyntax;
        return std::nullopt;
    }

    // --- sign-on steps --------------------------------------------------

    Reply exchange_seeds(const wire::Request& req) {
        // First step of the sign-on: stores the client's 8-byte seed and a new server seed, which
        // authenticate() needs both of. Sending this request again replaces the pair.
        std::uint32_t code = 0;
        auto seed = wire::Reader(req.templ()).bytes(0, 8);
        if (!seed) {
            code = kRequestDataError;
        } else {
            auth::Seed cs{};
            std::copy(seed->begin(), seed->end(), cs.begin());
            s_.client_seed = cs;
            s_.server_seed = host_.new_seed();
        }
        // A forced code changes the answer alone; the seeds stored above stay, so the client could
        // go on with start-server.
        if (auto f = fault("exchange-seeds", "return-code")) code = static_cast<std::uint32_t>(f->value.value_or(1));
        wire::ReplyBuilder b(wire::kServerFile, 0xF001, &req.header);
        auto level = static_cast<std::uint8_t>(host_.config.password_level);
        if (auto f = fault("exchange-seeds", "password-level")) level = static_cast<std::uint8_t>(f->value.value_or(4));
        // The password level travels in the header's id field and not in the template; it tells
        // the client which kind of password substitute to send.
        b.set_header_id(level);
        b.templ().u32(code);
        // Without a seed, 8 zero bytes keep the layout: header 20, code 4 and seed 8 give the
        // offset of 32 returned below.
        if (s_.server_seed) b.templ().bytes(*s_.server_seed);
        else b.templ().u64(0);
        return {b.finish(), 32};
    }

    // Checks the password substitute and, when it is right, starts the job and stores it in the
    // session. Returns 0 on success; any other code leaves the session without a job, and so still
    // unauthenticated.
    std::uint32_t authenticate(const wire::Request& req) {
        using namespace hostsim::rc;
        if (!s_.client_seed || !s_.server_seed) return kRequestNotValid;
        // Makes sure the byte read next, the first of the template, belongs to it.
        if (req.header.template_length < 2) return kRequestDataError;
        std::uint8_t encryption = req.frame[wire::kHeaderSize];
        auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
        if (!items) return kRequestDataError;
        std::optional<wire::ByteView> substitute;
        std::optional<std::string> user;
        for (const auto& item : *items) {
            if (item.cp == 0x1105) substitute = item.data;
            // The user id must fill its field of 10 bytes, blank-padded in CCSID 37; with another
            // length it counts as missing and gives kRequestDataError.
            if (item.cp == 0x1104 && item.data.size() == 10) user = wire::name_from_field(item.data, 37);
        }
        if (!substitute || !user || user->empty()) return kRequestDataError;
        int level = host_.config.password_level;
        // Levels 0 and 1 use DES substitutes of 8 bytes (type 1), higher levels use substitutes of
        // 20 bytes (type 3). At level 2 an 8-byte substitute is answered as a wrong password
        // without looking at the user.
        bool des = level <= 1;
        if ((des && (encryption != 1 || substitute->size() != 8)) ||
            (!des && (encryption != 3 || substitute->size() != 20))) {
            return kPasswordIncorrect;
        }
        auto check = host_.users.check(*user, level, *s_.client_seed, *s_.server_seed, *substitute);
        s_.server_seed.reset();  // seeds serve one authentication only
        // The server seed is gone by now on failure as well, so another attempt has to begin with
        // a new seed exchange.
        if (check.return_code != 0) return check.return_code;
        const auto* u = host_.users.find(*user);
        auto job = host_.jobs.start(*user, "QPWFSERVSO");
        // A profile without a CCSID of its own, or a lookup that finds none, falls back to the
        // configured one; the current library is then empty.
        job->ccsid = u && u->job_ccsid ? *u->job_ccsid : host_.config.job_ccsid;
        job->system_library_list = host_.config.system_library_list;
        job->current_library = u ? u->current_library : std::string();
        s_.job = std::move(job);
        spdlog::info("file: job {} started for {}", s_.job->qualified_name(), *user);
        return 0;
    }

    // Answers the outcome of authenticate(). The return-code fault alters only what the client is
    // told: a job that was started stays, and the connection goes on as authenticated.
    Reply start_server(const wire::Request& req) {
        auto code = authenticate(req);
        if (auto f = fault("start-server", "return-code")) code = static_cast<std::uint32_t>(f->value.value_or(1));
        wire::ReplyBuilder b(wire::kServerFile, 0xF002, &req.header);
        b.templ().u32(code);
        b.end_template();
        // Both are tested because a fault can force the code to 0 when authentication failed, and
        // there is then no job to describe.
        if (code == 0 && s_.job) {
            if (!fault("start-server", "omit-job-name")) {
                wire::Writer w;
                // The item begins with the CCSID of the text, in 4 bytes, followed by
                // number/user/name in that CCSID.
                w.u32(37);
                auto name = wire::encode(s_.job->qualified_name(), 37);
                w.bytes(name ? *name : wire::Bytes{});
                b.item(0x111F, w.buffer());
            }
            b.item(0x1104, auth::user_id_field(s_.job->user));
        }
        return {b.finish(), 24};
    }

    // Settles the CCSID, the level and the block size for the connection. The CCSID is the first
    // UTF-16 one in the client's list: from 37, 13488, 1200 it takes 13488. With no such entry, or
    // with items that cannot be parsed, it is 1200.
    Reply exchange_attributes(const wire::Request& req) {
        std::uint16_t ccsid = 1200;
        auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
        if (items) {
            for (const auto& item : *items) {
                if (item.cp != 0x000A) continue;
                wire::Reader r(item.data);
                // Stops before an odd trailing byte, so that each 2-byte read below lies inside
                // the item.
                for (std::size_t at = 0; at + 2 <= item.data.size(); at += 2) {
                    auto c = *r.u16(at);
                    if (c == 1200 || c == 13488 || c == 61952) {
                        ccsid = c;
                        break;
                    }
                }
            }
        }
        std::uint16_t level = host_.config.file_datastream_level;
        std::uint32_t block = host_.config.file_block_size;
        if (auto f = fault("exchange-attributes", "datastream-level"))
            level = static_cast<std::uint16_t>(f->value.value_or(0));
        if (auto f = fault("exchange-attributes", "block-size"))
            block = static_cast<std::uint32_t>(f->value.value_or(0));
        if (auto f = fault("exchange-attributes", "preferred-ccsid"))
            ccsid = static_cast<std::uint16_t>(f->value.value_or(13488));
        // The session keeps the values after the faults: when a fault reports level 2, later
        // requests are expected in, and answered with, the short templates of that level.
        s_.level = level;
        s_.block = block;
        s_.ccsid = ccsid;
        s_.attributes_exchanged = true;
        wire::ReplyBuilder b(wire::kServerFile, kReplyExchange, &req.header);
        b.templ().u16(0);
        b.templ().u16(level);
        b.templ().u16(0);
        b.templ().u32(block);
        b.end_template();
        b.item_u16(0x000A, ccsid);
        // Header 20, then 2 + 2 + 2 + 4 bytes of template, puts the CCSID item at 30.
        return {b.finish(), 30};
    }

    // --- attributes -----------------------------------------------------

    // `type`: the entry's type as the reply gives it (a host may give a
    // symbolic link the plain file's type, its link flag telling it apart).
    void entry_template(wire::Writer& t, const Entry& e, std::uint16_t type) {
        t.u16(0);  // chain indicator, set by the caller
        // The dates go out as 32-bit seconds; the creation date has no microseconds here, so 0
        // follows it, while the other two are followed by theirs.
        t.u32(static_cast<std::uint32_t>(e.created));
        t.u32(0);
        t.u32(static_cast<std::uint32_t>(e.modified));
        t.u32(e.modified_usec);
        t.u32(static_cast<std::uint32_t>(e.accessed));
        t.u32(e.accessed_usec);
        // The 32-bit size field stops at 0xFFFFFFFF: a file of 5 GiB shows 4294967295 here and its
        // true size only in the 64-bit field of the long form.
        t.u32(e.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.size));
        t.u32((e.type == kTypeDirectory ? kAttributeDirectory : 0) | (e.read_only ? kAttributeReadOnly : 0));
        t.u16(type);
        t.u16(0);  // extended attributes: none
        t.u32(0);
        t.u32(0);
        t.u32(0);  // version
        t.u16(0);
        // 0 stands for "not known"; attribute_reply leaves out the CCSID item in that case as
        // well.
        t.u16(e.ccsid.value_or(0));
        if (s_.level >= 8) {
            // From level 8 these 18 bytes follow. entry_template and attribute_reply must test the
            // same level, or the first-item offset would not fit the template.
            t.fill(7, 0);
            t.u64(e.size);
            t.u16(0);
            t.u8(e.type == kTypeSymlink ? 1 : 0);  // symbolic-link flag, at offset 91 of the entry
        }
    }

    // Builds one entry: the template, the name if asked for, and the CCSID item if the entry has
    // one. `first` marks the entry that the bad-name fault may hit, so a listing gets at most one
    // bad name.
    Reply attribute_reply(const wire::Request& req, const Entry& e, bool with_name, std::string_view point,
                          bool first) {
        wire::ReplyBuilder b(wire::kServerFile, kReplyAttributes, &req.header);
        // The entry's type is tested before the fault is taken, so that a fault set with once is
        // not used up by an entry that is no link.
        const bool link_as_file = e.type == kTypeSymlink && fault(point, "link-file-type");
        entry_template(b.templ(), e, link_as_file ? kTypeFile : e.type);
        b.end_template();
        std::size_t first_item = wire::kHeaderSize + (s_.level >= 8 ? kEntryTemplateLong : kEntryTemplateShort);
        if (with_name) {
            // A name that cannot be encoded would go out as an empty item; list_attributes leaves
            // such entries out of a listing beforehand.
            auto name = wire::encode(e.name, 1200).value_or(wire::Bytes{});
            if (first) {
                if (auto f = fault(point, "bad-name")) {
                    // Value 2 adds a single byte, so the length is no longer a whole number of
                    // UTF-16 units. Otherwise the name becomes the lone surrogate D800 followed by
                    // the letter A.
                    if (f->value.value_or(1) == 2) {
                        name.push_back(0x41);
                    } else {
                        name = {0xD8, 0x00, 0x00, 0x41};
                    }
                }
            }
            b.item(0x0002, name);
        }
        if (e.ccsid) {
            // The item has a fixed size of 136 bytes, with the CCSID big-endian in its last two
            // and zeros before it.
            wire::Bytes data(136, 0);
            data[134] = static_cast<std::uint8_t>(*e.ccsid >> 8);
            data[135] = static_cast<std::uint8_t>(*e.ccsid);
            b.item(0x000F, data);
        }
        return {b.finish(), first_item};
    }

    // The first member entry ("NAME.MBR") of a listing spelled otherwise:
    // 1 stem in lower case, 2 suffix in lower case, 3 listed twice, the second
    // time with its stem in lower case.
    static void respell_first_member(std::vector<Entry>& entries, std::int64_t how) {
        // With "ABC.MBR" as the first member, 1 gives "abc.MBR", 2 gives "ABC.mbr", and 3 gives
        // "ABC.MBR" followed by "abc.MBR". Only the letters A to Z are lowered.
        auto lower = [](std::string text) {
            for (auto& c : text) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return text;
        };
        auto it = std::find_if(entries.begin(), entries.end(),
                               [](const Entry& e) { return e.name.size() > 4 && e.name.ends_with(".MBR"); });
        if (it == entries.end()) return;
        auto stem = it->name.substr(0, it->name.size() - 4);
        if (how == 2) {
            it->name = stem + ".mbr";
        } else if (how == 3) {
            // Copied before the insert, which may move the vector's storage and leave the iterator
            // dangling.
            Entry twin = *it;
            twin.name = lower(stem) + ".MBR";
            entries.insert(std::next(it), std::move(twin));
        } else {
            it->name = lower(stem) + ".MBR";
        }
    }

    // Serves two requests in one. With a handle it describes that open file and ignores names;
    // with handle 0 it takes a pattern and answers a chain with one reply per entry.
    std::vector<Reply> list_attributes(const wire::Request& req) {
        std::string_view point = "list-attributes";
        auto t = wire::Reader(req.templ());
        // The template must reach past the fields read below, since their values are used without
        // checking whether they were there.
        if (req.header.template_length < 20) return {rc_reply(req, rc::kSyntax)};
        std::uint32_t handle = *t.u32(2);
        std::uint16_t ccsid = *t.u16(6);
        std::uint16_t max_count = *t.u16(14);
        if (handle != 0) {
            point = "list-object-attributes";
            if (auto code = forced_rc(point)) return {rc_reply(req, *code)};
            auto it = s_.handles.find(handle);
            if (it == s_.handles.end()) return {rc_reply(req, rc::kBadHandle)};
            auto e = tree().stat(it->second.node);
            if (!e) return {rc_reply(req, rc::kFileNotFound)};
            // Sets the entry's CCSID from the open file's data, so that the reply describes what a
            // read through this handle would deliver.
            e->ccsid = tree().data_ccsid(it->second.node);
            return {attribute_reply(req, *e, true, point, true)};
        }
        if (auto code = forced_rc(point)) return {rc_reply(req, *code)};
        std::uint16_t failure = 0;
        auto pattern = name_item(req, 0x0002, ccsid, failure);
        if (!pattern) return {rc_reply(req, failure)};
        auto entries = tree().list(*pattern);
        if (!entries) return {rc_reply(req, entries.error())};
        if (auto f = fault(point, "member-spelling")) respell_first_member(*entries, f->value.value_or(1));
        std::vector<Reply> out;
        // Both 0 and 0xFFFF ask for all entries; with any other value, say 50, only the first 50
        // entries are looked at.
        std::size_t limit = max_count == 0xFFFF || max_count == 0 ? entries->size() : max_count;
        for (std::size_t i = 0; i < entries->size() && i < limit; ++i) {
            if (!wire::encode((*entries)[i].name, 1200)) {
                spdlog::warn("file: entry name {:?} is not valid UTF-8; not listed", (*entries)[i].name);
                continue;
            }
            // out.empty() is true until an entry has been listed, so "first" means the first one
            // sent, even when entries before it were left out.
            out.push_back(attribute_reply(req, (*entries)[i], true, point, out.empty()));
        }
        // A request needs at least one reply: a pattern that matched nothing, or of which no name
        // could be sent, is answered with the end-of-list code.
        if (out.empty()) return {rc_reply(req, rc::kNoMoreFiles)};
        return out;
    }

    // --- open, read, write, close ---------------------------------------

    bool long_form(const wire::Request& req, std::uint16_t short_length, std::uint16_t long_length, bool& ok) {
        // Picks the layout by the negotiated level: from 16 on requests carry 64-bit sizes and
        // offsets and have a longer template. The length must match exactly, and this is what lets
        // callers read the fixed offsets without further checks.
        auto tl = req.header.template_length;
        bool is_long = s_.level >= 16;
        ok = tl == (is_long ? long_length : short_length);
        return is_long;
    }

    // A file without its owner's write permission: the read-only attribute.
    static bool read_only_on_disk(const std::filesystem::path& disk) {
        struct stat st {};
        // A failed stat counts as "not read-only", so that the operation that follows meets the
        // error itself and reports the proper code.
        return ::stat(disk.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    }

    // Turns the errno of a failed file call into the protocol's return code. Errors without a case
    // of their own end as kRequestDenied.
    static std::uint16_t errno_rc(int e) {
        switch (e) {
            case ENOENT:
                return rc::kFileNotFound;
            case ENOTDIR:
                return rc::kPathNotFound;
            case EEXIST:
                return rc::kExists;
            case EACCES:
            case EPERM:
            case EISDIR:
            case EROFS:
                return rc::kDenied;
            case ENOTEMPTY:
                return rc::kNotEmpty;
            case ENOSPC:
            case EDQUOT:
                return rc::kStorageFull;
            case EMFILE:
            case ENFILE:
            case EFBIG:
                return rc::kLimit;
            case ENAMETOOLONG:
                return rc::kBadName;
            case EBUSY:
            case ETXTBSY:
                return rc::kInUse;
            // Also what open() meets when the last part of a path is a symbolic link, because it
            // opens with O_NOFOLLOW.
            case ELOOP:
                return rc::kPathNotFound;
            default:
                return rc::kRequestDenied;
        }
    }

    // Member data as a host that cleans what it stores keeps it: in every
    // record, tabs expanded to the next multiple of 8 and other control
    // characters blanked, the record cut or blank-padded to its width. Data
    // that is not whole records of a known format is kept as it is.
    wire::Bytes normalise_member_data(const Node& n, std::uint64_t offset, wire::ByteView data) {
        // Starts as a copy of the input, so each early return below hands back the data unchanged.
        wire::Bytes out(data.begin(), data.end());
        auto lock = host_.state->lock();
        auto file = host_.state->source_file(n.q.library, n.q.object);
        if (!file) return out;
        auto format = record_format(file->record_length, file->ccsid);
        // Only whole records can be cleaned. With a width of 80, a write of 160 bytes at offset 80
        // is two records; at offset 100 it would begin in the middle of one and is kept as it
        // came.
        if (!format || offset % format->width != 0 || data.size() % format->width != 0) return out;
        out.clear();
        for (std::size_t at = 0; at < data.size(); at += format->width) {
            const auto field = data.subspan(at, format->width);
            auto text = wire::decode(field, format->ccsid);
            wire::Bytes encoded;
            if (text) {
                std::string cleaned;
                for (unsigned char c : *text) {
                    // A tab gives at least one blank: "AB" and a tab are filled to 8 characters,
                    // and a tab after exactly 8 leads on to 16.
                    if (c == '\t') {
                        do cleaned.push_back(' ');
                        while (cleaned.size() % 8 != 0);
                    } else {
                        cleaned.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
                    }
                }
                if (auto e = wire::encode(cleaned, format->ccsid)) encoded = std::move(*e);
            }
            // A field that cannot be decoded, or whose cleaned text cannot be encoded again, keeps
            // its original bytes. An empty result from an empty text is no failure.
            if (!text || (encoded.empty() && !text->empty())) encoded.assign(field.begin(), field.end());
            // Expanded tabs can make the record longer than its field, so it is cut first and then
            // padded with whole blanks. The last resize fills what is left when the blank takes
            // several bytes and the gap is no multiple of it.
            if (encoded.size() > format->width) encoded.resize(format->width);
            while (encoded.size() + format->blank.size() <= format->width)
                encoded.insert(encoded.end(), format->blank.begin(), format->blank.end());
            encoded.resize(format->width, format->blank.empty() ? 0x40 : format->blank[0]);
            out.insert(out.end(), encoded.begin(), encoded.end());
        }
        return out;
    }

    state::LockTarget member_target(const Node& n) {
        // The same form of target that apply_member_edit uses, so that an edit by another job
        // meets the locks of open handles here.
        return state::LockTarget{n.q.library, n.q.object, "*FILE", n.q.member};
    }

    static MemberName member_name(const Node& n) { return MemberName{n.q.library, n.q.object, n.q.member}; }

    // NotStored, like a value outside the enumeration, ends as kRequestDenied after the switch.
    static std::uint16_t member_rc(MemberFailure failure) {
        switch (failure) {
            case MemberFailure::NoSourceFile:
                return rc::kFileNotFound;
            case MemberFailure::NotConvertible:
                return rc::kNotConverted;
            case MemberFailure::NotStored:
                break;
        }
        return rc::kRequestDenied;
    }

    // The answer holds only while the state lock is held, so callers that act on it take the lock
    // first and keep it. It is then taken a second time here, which needs a mutex that the same
    // thread may lock again.
    bool in_use(const Node& n, state::LockState wanted) {
        auto lock = host_.state->lock();
        return state::conflicting_holder(*host_.state, s_.job->number, member_target(n), wanted).has_value();
    }

    // Records the open in the share table: rc 1 when it conflicts with an
    // open of the same file, by this job or another.
    std::uint16_t claim_share(Handle& h, const fs::path& disk, int fd, const ShareClaim& claim) {
        struct stat st {};
        if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(disk.c_str(), &st)) != 0) return errno_rc(errno);
        // Files are told apart by device and inode, so two paths to one file, such as hard links,
        // meet in the share table.
        auto id = share_table().acquire(
            FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, claim);
        if (!id) return rc::kInUse;
        h.share = *id;
        return rc::kOk;
    }

    // Opens a file or member and answers its handle. Checks that change nothing come first; then a
    // member is locked through the host state, or a stream file is claimed in the share table and
    // opened on disk. Only when that has succeeded does the handle enter the session, so a refused
    // open leaves nothing behind there.
    Reply open(const wire::Request& req) {
        bool form_ok = false;
        long_form(req, 36, 44, form_ok);
        if (!form_ok) return rc_reply(req, rc::kSyntax);
        auto t = wire::Reader(req.templ());
        std::uint16_t ccsid = *t.u16(2);
        std::uint16_t access = *t.u16(10);
        std::uint16_t share = *t.u16(12);
        std::uint16_t option = *t.u16(16);
        // Access 1 is reading; any other value counts as writing and selects the other reply
        // point, the same way point_of does.
        bool write = access != 1;
        std::string_view point = write ? "open-file-for-write" : "open-file";
        if (auto code = forced_rc(point)) return rc_reply(req, *code);
        if (!valid_share_mode(share)) return rc_reply(req, rc::kValueNotSupported);
        std::uint16_t failure = 0;
        auto path = name_item(req, 0x0002, ccsid, failure);
        if (!path) return rc_reply(req, failure);
        // Refused before anything is created or replaced, so a client at its limit does not leave
        // a new empty file behind.
        if (s_.handles.size() >= kMaxHandles) return rc_reply(req, rc::kLimit);
        auto tr = tree();
        auto node = tr.resolve(*path, true);
        if (!node) return rc_reply(req, node.error());
        // The option bits: 1 opens or creates, 2 creates or replaces, 4 creates or fails, 16
        // replaces or fails. Option 2 on an existing file replaces it (action 3) and on a missing
        // one creates it (action 2); option 16 on a missing file gives kFileNotFound. Action 1
        // means opened as it was.
        bool create = option & (1 | 2 | 4);
        bool replace = option & (2 | 16);
        bool fail_exists = option == 4;
        std::uint16_t action = 1;
        Handle h;
        h.path = *path;
        h.write = write;
        if (node->exists && fail_exists) return rc_reply(req, rc::kExists);
        if (!node->exists && !create) return rc_reply(req, rc::kFileNotFound);
        if (node->exists && tr.is_directory(*node)) return rc_reply(req, rc::kDenied);
        // The read-only attribute protects a file against every writer; the
        // server runs as root, so the disk's mode alone would not.
        if (write && node->exists && !node->qsys && read_only_on_disk(node->disk)) return rc_reply(req, rc::kDenied);
        // QSYS objects are looked at and changed as one step of the host state.
        std::unique_lock<state::HostMutex> state_lock;
        if (node->qsys) {
            if (node->q.level != QsysLevel::Member)
                return rc_reply(req, node->exists ? rc::kDenied : rc::kRequestDenied);
            if (node->q.database_member) return rc_reply(req, rc::kDenied);
            state_lock = host_.state->lock();
            // Asked again under the lock: the path was resolved without it, and another job may
            // have added or removed the member since. The two checks after it are repeated for the
            // same reason.
            node->exists = host_.state->member_exists(node->q.library, node->q.object, node->q.member);
            if (node->exists && fail_exists) return rc_reply(req, rc::kExists);
            if (!node->exists && !create) return rc_reply(req, rc::kFileNotFound);
            // A writer that lets others only read (or nothing) holds the
            // member against other jobs' updates until it closes.
            auto lock = !write                   ? state::LockState::SharedRead
                        : share == kShareNone    ? state::LockState::Exclusive
                        : share == kShareReaders ? state::LockState::ExclusiveAllowRead
                                                 : state::LockState::SharedUpdate;
            // Tested before the records are cleared below, so a refused open does not empty a
            // member that another job is using.
            if (node->exists && in_use(*node, lock)) return rc_reply(req, rc::kInUse);
            if (!node->exists) {
                if (host_.state->add_member(node->q.library, node->q.object, node->q.member, "", "") !=
                    state::Status::Ok) {
                    return rc_reply(req, rc::kRequestDenied);
                }
                node->exists = true;
                action = 2;
            } else if (replace) {
                host_.state->write_records(node->q.library, node->q.object, node->q.member, {});
                action = 3;
            }
            h.lock = member_target(*node);
            h.lock_state = lock;
            // The state lock has been held since the conflict check, so no other job can have got
            // a conflicting lock in between.
            state::allocate(*host_.state, s_.job->number, *h.lock, lock);
        } else {
            int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
            if (!node->exists) {
                // O_EXCL makes the creation fail if someone else has created the file since the
                // path was resolved; the client then gets kExists instead of a file it did not
                // make.
                flags |= O_CREAT | O_EXCL;
                action = 2;
            } else if (replace) {
                // Truncating needs write access: the effect of O_TRUNC together with O_RDONLY is
                // not defined by POSIX.
                if (!write) return rc_reply(req, rc::kInvalidRequest);
                flags |= O_TRUNC;
                action = 3;
            }
            // An existing file is claimed before it is opened, so that a
            // refused open replaces nothing; a new one has no other holder.
            const ShareClaim claim{access != 2, write, share};
            // The three values say whether this open reads (access 2 is writing only), whether it
            // writes, and what it lets others do.
            if (node->exists) {
                if (auto code = claim_share(h, node->disk, -1, claim)) return rc_reply(req, code);
            }
            h.fd = ::open(node->disk.c_str(), flags, 0644);
            if (h.fd < 0) {
                // Read before release(), whose own calls may overwrite errno. The release is
                // needed because an existing file has already been claimed.
                auto code = errno_rc(errno);
                release(h);
                return rc_reply(req, code);
            }
            // Without a record the file is new. It had no inode to claim before the open, so it is
            // claimed through its descriptor now.
            if (!h.share) {
                if (auto code = claim_share(h, node->disk, h.fd, claim)) {
                    release(h);
                    return rc_reply(req, code);
                }
            }
            if (flags & O_TRUNC) settle_truncation(h.fd);
            node->exists = true;
        }
        // The failures above passed `h` to release() without its node; release() uses only the
        // descriptor, the share record and the lock.
        h.node = *node;
        auto entry = tr.stat(h.node).value_or(Entry{});
        std::uint16_t data_ccsid = tr.data_ccsid(h.node).value_or(0xFFFF);
        // Only the reported CCSID changes; the data that read() delivers stays the same.
        if (auto f = fault(point, "data-ccsid")) data_ccsid = static_cast<std::uint16_t>(f->value.value_or(0xFFFF));
        std::uint32_t id = s_.next_handle++;
        // Jumps over 0 when the counter wraps, since requests take a handle of 0 for "no handle".
        if (s_.next_handle == 0) s_.next_handle = 1;
        s_.handles[id] = std::move(h);

        wire::ReplyBuilder b(wire::kServerFile, kReplyOpen, &req.header);
        auto& w = b.templ();
        w.u16(0);
        w.u32(id);
        w.u64(id);  // file id
        w.u16(data_ccsid);
        w.u16(action);
        w.u32(static_cast<std::uint32_t>(entry.created));
        w.u32(0);
        w.u32(static_cast<std::uint32_t>(entry.modified));
        w.u32(entry.modified_usec);
        w.u32(static_cast<std::uint32_t>(entry.accessed));
        w.u32(entry.accessed_usec);
        w.u32(entry.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.size));
        if (s_.level >= 16) {
            // The fields so far take 46 bytes; with 23 bytes of filler the 64-bit size begins at
            // offset 69 of the template.
            w.fill(23, 0);
            w.u64(entry.size);
        }
        auto bytes = b.finish();
        auto end = bytes.size();  // no items
        return {std::move(bytes), end};
    }

    Handle* handle(std::uint32_t id) {
        // The pointer stays good until that handle is closed: adding or removing other entries of
        // a std::map does not move it.
        auto it = s_.handles.find(id);
        return it == s_.handles.end() ? nullptr : &it->second;
    }

    std::uint64_t handle_size(Handle& h) {
        if (h.node.qsys) return tree().stat(h.node).value_or(Entry{}).size;
        struct stat st {};
        return ::fstat(h.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    // Reads the bytes at `offset` of an open file into `out`; the count read
    // (less than asked at the end of the file).
    std::expected<std::size_t, std::uint16_t> read_into(Handle& h, std::uint64_t offset, std::span<std::uint8_t> out) {
        if (h.node.qsys) {
            // Members have no descriptor; their records are turned into a byte stream, and the
            // offset counts in that stream.
            auto got = read_member(*host_.state, member_name(h.node), offset, out);
            if (!got) return std::unexpected(member_rc(got.error()));
            return *got;
        }
        std::size_t got = 0;
        // pread may deliver less than asked, so it is repeated until the buffer is full or 0
        // reports the end of the file. It does not move the descriptor's position, so the offset
        // of each request stands alone.
        while (got < out.size()) {
            auto n = ::pread(h.fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_rc(errno));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    Reply data_reply(const wire::Request& req, wire::ByteView data, std::uint16_t ccsid) {
        wire::ReplyBuilder b(wire::kServerFile, kReplyRead, &req.header);
        b.templ().u16(0);
        b.templ().u16(ccsid);
        b.end_template();
        b.item(0x0005, data);
        // Header 20, chain indicator 2 and CCSID 2 put the data item at 24.
        return {b.finish(), 24};
    }

    // Read replies: header, chain indicator, CCSID, then the data item.
    static constexpr std::size_t kReadDataAt = 30;

    // Without faults the data is read directly into the frame that goes out. When a fault may
    // apply, it is copied into its own buffer, reshaped, and possibly sent in several replies.
    std::vector<Reply> read(const wire::Request& req) {
        constexpr std::string_view point = "read-file";
        bool form_ok = false;
        bool is_long = long_form(req, 22, 38, form_ok);
        if (!form_ok) return {rc_reply(req, rc::kSyntax)};
        auto t = wire::Reader(req.templ());
        std::uint32_t id = *t.u32(2);
        // The short form has a 32-bit offset at 10, the long one a 64-bit offset at 30; the length
        // is at 14 in both.
        std::uint64_t offset = is_long ? *t.u64(30) : *t.u32(10);
        std::uint32_t length = *t.u32(14);
        auto forced = forced_rc(point);
        auto* h = handle(id);
        if (!h) return {rc_reply(req, forced.value_or(rc::kBadHandle))};
        // The length comes from the client and sizes the buffer reserved next, so it is bounded
        // first.
        if (length > kMaxReadLength) return {rc_reply(req, rc::kValueNotSupported)};
        // The data goes straight into the reply frame, after its header.
        auto frame = s_.frame.prepare(kReadDataAt + length);
        auto got = read_into(*h, offset, frame.subspan(kReadDataAt));
        if (!got) return {rc_reply(req, got.error())};
        std::uint16_t ccsid = tree().data_ccsid(h->node).value_or(0xFFFF);
        // `forced` is tested as well because a return-code fault set with once has already left
        // the board, and active() no longer sees it.
        if (!forced && !host_.faults.active(kServer, point)) {
            if (*got == 0) return {rc_reply(req, rc::kEndOfFile)};
            wire::ReplyBuilder b(wire::kServerFile, kReplyRead, &req.header);
            b.templ().u16(0);
            b.templ().u16(ccsid);
            // Only the 30 bytes before the data are built here; the length passed to finish()
            // accounts for the data already in the frame. For 100 bytes read, the reply is the
            // first 130 bytes of it.
            b.item_header(0x0005, *got);
            auto head = b.finish(*got);
            std::copy(head.begin(), head.end(), frame.begin());
            // The view points into the session's frame, which the next read uses again; the reply
            // is sent before another request is taken.
            return {Reply{{}, 24, frame.first(kReadDataAt + *got)}};
        }
        // Faults reshape the data: it is taken out of the frame first.
        auto data = wire::Bytes(frame.begin() + kReadDataAt, frame.begin() + kReadDataAt + *got);
        // By default half the data and one byte more are dropped: of 100 bytes, 51 go and 49 are
        // sent.
        if (auto f = fault(point, "short-read")) {
            auto drop = static_cast<std::size_t>(
                std::max<std::int64_t>(0, f->value.value_or(static_cast<std::int64_t>(data.size() / 2 + 1))));
            data.resize(data.size() > drop ? data.size() - drop : 0);
        }
        if (auto f = fault(point, "overlong-read")) {
            auto extra = static_cast<std::size_t>(std::max<std::int64_t>(1, f->value.value_or(1)));
            data.resize(data.size() + extra, 0x40);
        }
        // A byte of the file that reads differently this time: the byte at
        // file offset `value` (default: the first byte read) inverted.
        for (const auto& f : host_.faults.list()) {
            // The faults are listed and compared by hand because fault() would use up one set with
            // once even if this read does not cover its byte. It is taken only when the byte lies
            // in range.
            if (f.name != "read-flip" || (f.server != "*" && f.server != kServer) ||
                (!f.request.empty() && f.request != "*" && f.request != point))
                continue;
            const auto at = f.value ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, *f.value)) : offset;
            // With a value of 10, a read of 20 bytes at offset 0 inverts its eleventh byte, while
            // a read at offset 20 leaves the fault set. Testing at >= offset first keeps the
            // subtraction below from wrapping.
            if (at >= offset && at < offset + data.size() && fault(point, "read-flip"))
                data[static_cast<std::size_t>(at - offset)] ^= 0xFF;
            break;
        }
        // The file grows or shrinks on disk once this read is answered.
        if (!h->node.qsys) {
            // The data for this reply is already in memory, so the client still gets the old
            // content, and only its next request meets the new size.
            if (auto f = fault(point, "file-grows")) {
                std::error_code ec;
                auto size = std::filesystem::file_size(h->node.disk, ec);
                if (!ec)
                    std::filesystem::resize_file(h->node.disk, size + static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                                          1, f->value.value_or(528))),
                                                 ec);
            }
            if (auto f = fault(point, "file-shrinks")) {
                std::error_code ec;
                auto size = std::filesystem::file_size(h->node.disk, ec);
                auto cut = static_cast<std::uint64_t>(std::max<std::int64_t>(1, f->value.value_or(528)));
                // Cutting more than the file holds leaves it empty instead of wrapping to a huge
                // size.
                if (!ec) std::filesystem::resize_file(h->node.disk, size > cut ? size - cut : 0, ec);
            }
        }
        std::vector<Reply> out;
        std::size_t pieces = 1;
        if (auto f = fault(point, "read-split"))
            pieces = static_cast<std::size_t>(std::max<std::int64_t>(1, f->value.value_or(2)));
        if (data.empty() && !forced) return {rc_reply(req, rc::kEndOfFile)};
        // No more pieces than bytes, so each piece has at least one byte and the loop moves
        // forward. Ten bytes in 3 pieces go out as 4, 4 and 2.
        pieces = std::min(pieces, std::max<std::size_t>(1, data.size()));
        std::size_t per = (data.size() + pieces - 1) / std::max<std::size_t>(1, pieces);
        for (std::size_t at = 0; at < data.size(); at += per) {
            auto n = std::min(per, data.size() - at);
            out.push_back(data_reply(req, wire::ByteView(data).subspan(at, n), ccsid));
        }
        // A forced code follows the data as the last reply of the chain, so the client sees a read
        // that delivers something and then fails.
        if (forced) out.push_back(rc_reply(req, *forced));
        return out;
    }

    // `unwritten` tells the client how many bytes of its block were not stored. A refused write
    // therefore passes the whole block's size.
    Reply write_reply(const wire::Request& req, std::uint16_t code, std::uint32_t unwritten) {
        wire::ReplyBuilder b(wire::kServerFile, kReplyWrite, &req.header);
        b.templ().u16(0);
        b.templ().u16(code);
        b.templ().u32(0);
        b.templ().u32(unwritten);
        return {b.finish(), 32};
    }

    // Stores a block at an offset. A member is written through the host state at once; for a
    // stream file the write may be left in deferred_ and answered first, in which case
    // serve_connection stores it right after sending the reply.
    Reply write(const wire::Request& req) {
        constexpr std::string_view point = "write-file";
        bool form_ok = false;
        bool is_long = long_form(req, 18, 34, form_ok);
        auto t = wire::Reader(req.templ());
        std::optional<wire::ByteView> data;
        auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
        if (items) {
            for (const auto& item : *items) {
                if (item.cp == 0x0020) {
                    data = item.data;
                    break;
                }
            }
        }
        // Worked out before the template is judged, because even a syntax error is answered with
        // the number of bytes not written.
        std::uint32_t requested = data ? static_cast<std::uint32_t>(data->size()) : 0;
        if (!form_ok || !data) return write_reply(req, rc::kSyntax, requested);
        std::uint32_t id = *t.u32(2);
        std::uint64_t offset = is_long ? *t.u64(26) : *t.u32(10);
        if (auto code = forced_rc(point)) return write_reply(req, *code, requested);
        auto* h = handle(id);
        if (!h) return write_reply(req, rc::kBadHandle, requested);
        if (!h->write) return write_reply(req, rc::kDenied, requested);
        // A block size of 0 still admits a block of one byte.
        if (data->size() > std::max<std::uint32_t>(1, s_.block))
            return write_reply(req, rc::kValueNotSupported, requested);
        std::uint32_t unwritten = 0;
        if (auto f = fault(point, "short-write")) {
            unwritten = static_cast<std::uint32_t>(std::max<std::int64_t>(1, f->value.value_or(1)));
            // By default the last byte is held back: of a block of 100 bytes 99 are stored, and
            // the reply says that 1 was not.
            data = data->first(data->size() > unwritten ? data->size() - unwritten : 0);
        }
        // The sum is smaller than the offset only when it wrapped past 64 bits; without this test
        // the limit below could be passed by a wrapped sum.
        if (offset + data->size() < offset) return write_reply(req, rc::kValueNotSupported, requested);
        if (h->node.qsys) {
            if (offset + data->size() > kMaxMemberBytes) return write_reply(req, rc::kLimit, requested);
            // Declared outside the condition because `data` becomes a view into it and is still
            // read by write_member.
            std::optional<wire::Bytes> normalised;
            if (fault(point, "normalise-writes")) {
                normalised = normalise_member_data(h->node, offset, *data);
                data = *normalised;
            }
            // The host takes the first `value` bytes, then fails.
            std::optional<std::uint16_t> failed_after;
            if (auto f = fault(point, "write-fails-after")) {
                const auto keep = static_cast<std::size_t>(
                    std::clamp<std::int64_t>(f->value.value_or(0), 0, static_cast<std::int64_t>(data->size())));
                // Of 80 bytes with a value of 30, the first 30 are stored, and the reply fails
                // with 50 unwritten.
                data = data->first(keep);
                failed_after = rc::kUnavailable;
            }
            auto written = write_member(*host_.state, member_name(h->node), offset, *data, today_yymmdd());
            if (!written) return write_reply(req, member_rc(written.error()), requested);
            if (failed_after)
                return write_reply(req, *failed_after, requested - static_cast<std::uint32_t>(data->size()));
        } else {
            // Reports the failure of an earlier write that was answered as good. The exchange
            // clears it, so it is told once; this block is not stored, and the reply counts it as
            // unwritten.
            if (auto failed = std::exchange(h->deferred_failure, 0)) return write_reply(req, failed, requested);
            // The early answer says that the whole block was taken, so a block shortened by a
            // fault is stored before its reply.
            if (defer_writes_ && unwritten == 0) {
                // Keeps a view of the data and not a copy: the request's frame must stay untouched
                // until store_deferred_write has run.
                deferred_ = DeferredWrite{id, h->fd, offset, *data, net::StoredWrites::begin()};
                return write_reply(req, rc::kOk, 0);
            }
            if (auto code = store(h->fd, offset, *data); code != rc::kOk)
                return write_reply(req, code, requested);
        }
        return write_reply(req, rc::kOk, unwritten);
    }

    // Whether the write being served may be answered before it is stored:
    // not while a fault or a throttle shapes its reply (the reply could then
    // wait long, and other jobs with it).
    void allow_deferred_write(bool allowed) { defer_writes_ = allowed; }

    bool has_deferred_write() const { return deferred_.has_value(); }

    // Stores the answered write, if any; a failure goes to its handle.
    void store_deferred_write() {
        // Does nothing without a pending write, so it can be called after each request and again
        // by end_job.
        if (!deferred_) return;
        // Moved out and cleared before storing, so a write is tried only once, and the pending
        // mark goes with the local copy when the function returns.
        auto w = std::move(*deferred_);
        deferred_.reset();
        const auto code = store(w.fd, w.offset, w.data);
        if (code != rc::kOk) {
            if (auto* h = handle(w.handle)) h->deferred_failure = code;
            spdlog::info("file: job {}: an answered write of {} bytes at {} failed (return code {})",
                         s_.job ? s_.job->qualified_name() : std::string("?"), w.data.size(), w.offset, code);
        }
    }

    static std::uint16_t store(int fd, std::uint64_t offset, wire::ByteView data) {
        std::size_t done = 0;
        // pwrite may take only a part of the data; the rest is written from where it stopped, and
        // a call interrupted by a signal is repeated.
        while (done < data.size()) {
            auto n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno_rc(errno);
            }
            done += static_cast<std::size_t>(n);
        }
        return rc::kOk;
    }

    // Applies the selected fields: the size first (it moves the modification
    // date), then the dates, then the attributes (only read-only has a
    // meaning on disk). A member takes a new size; its dates are those of its
    // records and stay as they are, as do its attributes.
    std::uint16_t apply_change(Node& node, int fd, const AttributeChange& change) {
        // Used for an open handle (fd >= 0) and for a path (fd = -1). The steps are not undone:
        // when a later one fails, the earlier ones have already taken effect.
        if (node.qsys) {
            if (node.q.level != QsysLevel::Member) return rc::kDenied;
            if (node.q.database_member) return rc::kDenied;
            // A change that names only dates or attributes is answered as done for a member,
            // though nothing is altered.
            if (!change.size) return rc::kOk;
            auto lock = host_.state->lock();
            // Resizing rewrites records, so it needs what an update needs. The state lock is held
            // from this check through the resize.
            if (in_use(node, state::LockState::SharedUpdate)) return rc::kInUse;
            if (*change.size > kMaxMemberBytes) return rc::kLimit;
            auto resized = resize_member(*host_.state, member_name(node), *change.size, today_yymmdd());
            return resized ? rc::kOk : member_rc(resized.error());
        }
        if (change.size) {
            // Only for a change by path: a handle that may write passed the same test when it was
            // opened, and keeps its right even if the file has become read-only since.
            if (fd < 0 && read_only_on_disk(node.disk)) return rc::kDenied;
            int r = fd >= 0 ? ::ftruncate(fd, static_cast<off_t>(*change.size))
                            : ::truncate(node.disk.c_str(), static_cast<off_t>(*change.size));
            if (r != 0) return errno_rc(errno);
            // Only a truncation to 0 sets off the behaviour that settle_truncation deals with.
            if (*change.size == 0) {
                if (fd >= 0) settle_truncation(fd);
                else settle_truncation(node.disk);
            }
        }
        if (change.modified || change.accessed) {
            timespec omit{0, UTIME_OMIT};
            // The system calls take the access date first and the modification date second;
            // UTIME_OMIT leaves the one not asked for as it is.
            const timespec times[2] = {change.accessed.value_or(omit), change.modified.value_or(omit)};
            int r = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, node.disk.c_str(), times, 0);
            if (r != 0) return errno_rc(errno);
        }
        if (change.attributes) {
            struct stat st {};
            if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(node.disk.c_str(), &st)) != 0) return errno_rc(errno);
            auto mode = st.st_mode & 07777;
            // Read-only takes the write permission from everyone, and clearing it gives it back to
            // the owner alone: 0666 becomes 0444 and then 0644. The other permission bits stay.
            mode = (*change.attributes & kAttributeReadOnly) ? mode & ~mode_t{0222} : mode | S_IWUSR;
            int r = fd >= 0 ? ::fchmod(fd, mode) : ::chmod(node.disk.c_str(), mode);
            if (r != 0) return errno_rc(errno);
        }
        return rc::kOk;
    }

    // A date field of the template: seconds, then microseconds; 0 seconds
    // leaves the date as it is.
    static std::optional<timespec> date_field(const wire::Reader& t, std::size_t at, bool& valid) {
        // `valid` is only ever set to false here, so one flag set to true beforehand can collect
        // the result of several dates. Microseconds are checked only when the seconds select the
        // date.
        auto seconds = *t.u32(at);
        auto micros = *t.u32(at + 4);
        if (seconds == 0) return std::nullopt;
        if (micros >= 1000000) valid = false;
        return timespec{static_cast<time_t>(seconds), static_cast<long>(micros) * 1000};
    }

    // Changes size, dates or attributes, of an open file when a handle is given and of a path
    // otherwise. The two ways have reply points of their own, "truncate-handle" and "truncate".
    Reply change_attributes(const wire::Request& req) {
        bool form_ok = false;
        bool is_long = long_form(req, 48, 56, form_ok);
        if (!form_ok) return rc_reply(req, rc::kSyntax);
        auto t = wire::Reader(req.templ());
        std::uint32_t id = *t.u32(2);
        std::uint16_t ccsid = *t.u16(6);
        AttributeChange change;
        bool valid = true;
        change.modified = date_field(t, 22, valid);
        change.accessed = date_field(t, 30, valid);
        // A creation date is checked but kept: the host sets its own.
        (void)date_field(t, 14, valid);
        // The flag at 38 selects the size. In the long form it is read as 64 bits at 48, in the
        // short one as 32 bits at 44.
        if (*t.u16(38) == 1) change.size = is_long ? *t.u64(48) : *t.u32(44);
        // An attribute word of 0 changes nothing, so clearing read-only takes a word that is not 0
        // and lacks bit 0x01.
        if (auto attributes = *t.u32(40)) change.attributes = attributes;
        if (id != 0) {
            if (auto code = forced_rc("truncate-handle")) return rc_reply(req, *code);
            auto* h = handle(id);
            if (!h) return rc_reply(req, rc::kBadHandle);
            // A handle opened for reading may change nothing here, not even a date.
            if (!h->write) return rc_reply(req, rc::kDenied);
            if (!valid) return rc_reply(req, rc::kValueNotSupported);
            return rc_reply(req, apply_change(h->node, h->fd, change));
        }
        if (auto code = forced_rc("truncate")) return rc_reply(req, *code);
        std::uint16_t failure = 0;
        auto path = name_item(req, 0x0002, ccsid, failure);
        if (!path) return rc_reply(req, failure);
        if (!valid) return rc_reply(req, rc::kValueNotSupported);
        auto tr = tree();
        auto node = tr.resolve(*path, true);
        if (!node) return rc_reply(req, node.error());
        if (!node->exists) return rc_reply(req, rc::kFileNotFound);
        // A directory may get new dates or attributes, but it has no size to set.
        if (tr.is_directory(*node) && change.size) return rc_reply(req, rc::kDenied);
        return rc_reply(req, apply_change(*node, -1, change));
    }

    // Commit: the data written through the handle reaches the disk.
    Reply commit(const wire::Request& req) {
        if (auto code = forced_rc("commit")) return rc_reply(req, *code);
        // The handle takes 4 bytes at offset 2, so the template needs at least 6.
        if (req.header.template_length < 6) return rc_reply(req, rc::kSyntax);
        auto* h = handle(*wire::Reader(req.templ()).u32(2));
        if (!h) return rc_reply(req, rc::kBadHandle);
        // Comes before the fsync, which could succeed and would then hide that an answered block
        // never reached the file.
        if (auto failed = std::exchange(h->deferred_failure, 0)) return rc_reply(req, failed);
        // A member's records are stored as each write arrives.
        if (h->fd >= 0 && ::fsync(h->fd) != 0) return rc_reply(req, errno_rc(errno));
        return rc_reply(req, rc::kOk);
    }

    // Gives back what the handle holds and clears each field, so a second call finds nothing to
    // do. The descriptor is closed before the share record goes, so that whoever claims the file
    // next does not meet this open. A member's lock is given back under the job's number, so the
    // job must still be there.
    void release(Handle& h) {
        if (h.fd >= 0) ::close(h.fd);
        h.fd = -1;
        if (h.share) share_table().release(*h.share);
        h.share.reset();
        if (h.lock) {
            auto lock = host_.state->lock();
            state::deallocate(*host_.state, s_.job->number, *h.lock, h.lock_state);
        }
        h.lock.reset();
    }

    Reply close(const wire::Request& req) {
        std::uint16_t code = rc::kOk;
        if (req.header.template_length < 6) {
            code = rc::kSyntax;
        } else {
            std::uint32_t id = *wire::Reader(req.templ()).u32(2);
            auto it = s_.handles.find(id);
            if (it == s_.handles.end()) {
                code = rc::kBadHandle;
            } else {
                // Closing is the last chance to report a failed write that was already answered.
                // The handle is released and forgotten whatever this code is.
                code = std::exchange(it->second.deferred_failure, 0);
                release(it->second);
                s_.handles.erase(it);
            }
        }
        // Asked after the work: a forced code changes only the reply, and the handle is closed all
        // the same.
        if (auto forced = forced_rc("close-file")) code = *forced;
        wire::ReplyBuilder b(wire::kServerFile, kReplyClose, &req.header);
        b.templ().u16(0);
        b.templ().u16(code);
        b.templ().fill(8, 0);
        auto bytes = b.finish();
        auto end = bytes.size();  // no items
        return {std::move(bytes), end};
    }

    // --- directories, deletion, rename -----------------------------------

    Reply create_directory(const wire::Request& req) {
        if (auto code = forced_rc("create-directory")) return rc_reply(req, *code);
        if (req.header.template_length < 8) return rc_reply(req, rc::kSyntax);
        std::uint16_t failure = 0;
        // Directory requests carry their path under 0x0001, where requests on files use 0x0002.
        auto path = name_item(req, 0x0001, *wire::Reader(req.templ()).u16(2), failure);
        if (!path) return rc_reply(req, failure);
        auto node = tree().resolve(*path, false);
        if (!node) return rc_reply(req, node.error());
        // Tested before the QSYS check, so an existing QSYS.LIB path is answered as existing, and
        // only a new one as refused.
        if (node->exists) return rc_reply(req, rc::kExists);
        if (node->qsys) return rc_reply(req, rc::kRequestDenied);
        if (::mkdir(node->disk.c_str(), 0755) != 0) return rc_reply(req, errno_rc(errno));
        return rc_reply(req, rc::kOk);
    }

    Reply delete_file(const wire::Request& req) {
        if (auto code = forced_rc("delete-file")) return rc_reply(req, *code);
        if (req.header.template_length < 8) return rc_reply(req, rc::kSyntax);
        std::uint16_t failure = 0;
        auto path = name_item(req, 0x0002, *wire::Reader(req.templ()).u16(2), failure);
        if (!path) return rc_reply(req, failure);
        auto tr = tree();
        auto node = tr.resolve(*path, false);
        if (!node) return rc_reply(req, node.error());
        if (!node->exists) return rc_reply(req, rc::kFileNotFound);
        // Refused here so that directories go through delete_directory, which has checks of its
        // own.
        if (tr.is_directory(*node)) return rc_reply(req, rc::kDenied);
        if (node->qsys) {
            if (node->q.level != QsysLevel::Member || node->q.database_member) return rc_reply(req, rc::kRequestDenied);
            auto lock = host_.state->lock();
            // Removing a member needs it exclusively. The state lock spans this check and the
            // removal, so no job can open the member in between.
            if (in_use(*node, state::LockState::Exclusive)) return rc_reply(req, rc::kInUse);
            host_.state->remove_member(node->q.library, node->q.object, node->q.member);
            return rc_reply(req, rc::kOk);
        }
        if (::unlink(node->disk.c_str()) != 0) return rc_reply(req, errno_rc(errno));
        return rc_reply(req, rc::kOk);
    }

    // Removes an empty directory. rmdir itself refuses one with entries, and ENOTEMPTY becomes
    // kNotEmpty.
    Reply delete_directory(const wire::Request& req) {
        if (auto code = forced_rc("delete-directory")) return rc_reply(req, *code);
        if (req.header.template_length < 10) return rc_reply(req, rc::kSyntax);
        std::uint16_t failure = 0;
        auto path = name_item(req, 0x0001, *wire::Reader(req.templ()).u16(2), failure);
        if (!path) return rc_reply(req, failure);
        auto tr = tree();
        auto node = tr.resolve(*path, false);
        if (!node) return rc_reply(req, node.error());
        if (!node->exists) return rc_reply(req, rc::kFileNotFound);
        if (node->qsys) return rc_reply(req, rc::kRequestDenied);
        if (!tr.is_directory(*node)) return rc_reply(req, rc::kPathNotFound);
        // The root of the served tree has to stay, since all other paths are resolved below it;
        // rename refuses to move it too.
        if (node->disk == tr.root()) return rc_reply(req, rc::kDenied);
        if (::rmdir(node->disk.c_str()) != 0) return rc_reply(req, errno_rc(errno));
        return rc_reply(req, rc::kOk);
    }

    // Renames within the directory tree on disk; either path lying in QSYS.LIB is refused.
    Reply rename(const wire::Request& req) {
        if (auto code = forced_rc("rename")) return rc_reply(req, *code);
        if (req.header.template_length < 16) return rc_reply(req, rc::kSyntax);
        auto t = wire::Reader(req.templ());
        std::uint16_t failure = 0;
        // The old and the new name have separate CCSID fields, at 2 and 4, and are decoded
        // independently.
        auto from = name_item(req, 0x0003, *t.u16(2), failure);
        if (!from) return rc_reply(req, failure);
        auto to = name_item(req, 0x0004, *t.u16(4), failure);
        if (!to) return rc_reply(req, failure);
        bool replace = *t.u16(14) != 0;
        auto tr = tree();
        auto a = tr.resolve(*from, false);
        if (!a) return rc_reply(req, a.error());
        auto b = tr.resolve(*to, false);
        if (!b) return rc_reply(req, b.error());
        if (!a->exists) return rc_reply(req, rc::kFileNotFound);
        if (a->qsys || b->qsys) return rc_reply(req, rc::kRequestDenied);
        if (a->disk == tr.root()) return rc_reply(req, rc::kDenied);
        // The system call replaces an existing target without asking, so the client's replace flag
        // has to be enforced before it.
        if (b->exists && !replace) return rc_reply(req, rc::kExists);
        if (::rename(a->disk.c_str(), b->disk.c_str()) != 0) return rc_reply(req, errno_rc(errno));
        return rc_reply(req, rc::kOk);
    }

    // Ends the job in a fixed order: first the answered write, which needs its descriptor, then
    // the handles, whose locks need the job's number, then any locks still left, and last the job.
    // It can be called repeatedly, as the request loop, send_replies, serve and the destructor do,
    // because everything it has handled is cleared.
    void end_job() {
        store_deferred_write();
        for (auto& [id, h] : s_.handles) release(h);
        s_.handles.clear();
        if (!s_.job) return;
        {
            auto lock = host_.state->lock();
            state::release_job_locks(*host_.state, s_.job->number);
        }
        spdlog::info("file: job {} ended", s_.job->qualified_name());
        host_.jobs.end(s_.job->number);
        s_.job.reset();
    }

    static constexpr std::uint32_t kRequestDataError = hostsim::rc::kRequestDataError;

private:
    Host& host_;
    Session& s_;
    std::string_view point_;
    // Set anew for each write request, just before write() is called.
    bool defer_writes_ = false;
    std::optional<DeferredWrite> deferred_;
};

// Return-code, read and attribute replies can come in chains: the chain
// indicator's low bit is set on all but the last. The "chain-bit" fault
// misuses it.
bool chainable(const wire::Bytes& reply) {
    // The id is at bytes 18 and 19, and the chain indicator follows at 20 and 21. A shorter reply
    // has no indicator, which also rules out one prebuilt in the session's frame, whose `bytes`
    // are empty.
    if (reply.size() < 22) return false;
    std::uint16_t id = static_cast<std::uint16_t>((reply[18] << 8) | reply[19]);
    return id == kReplyReturnCode || id == kReplyRead || id == kReplyAttributes;
}

void mark_chain_bits(std::vector<Reply>& replies) {
    // Written as i + 1 < size so that an empty list does not wrap around. The last reply is left
    // unmarked and ends the chain.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
        if (chainable(replies[i].bytes)) replies[i].bytes[21] |= 0x01;
    }
}

void mark_chain(Host& host, std::string_view point, std::vector<Reply>& replies) {
    mark_chain_bits(replies);
    if (replies.empty()) return;
    if (auto f = host.faults.take(kServer, point, "chain-bit")) {
        // With value 2 the first of several replies claims to be the last; otherwise the last one
        // announces another reply that never comes.
        if (f->value.value_or(1) == 2) {
            if (replies.size() > 1 && chainable(replies.front().bytes)) replies.front().bytes[21] &= 0xFE;
        } else if (chainable(replies.back().bytes)) {
            replies.back().bytes[21] |= 0x01;
        }
    }
}

// Names the reply point of a request from its id and, for three of them, from a template field.
// The names must agree with those the request methods pass to fault(), or a fault would be counted
// under one name and looked up under another.
std::string_view point_of(std::uint16_t id, const wire::Request& req) {
    switch (id) {
        case kExchangeSeeds:
            return "exchange-seeds";
        case kStartServer:
            return "start-server";
        case kExchangeAttributes:
            return "exchange-attributes";
        case kListAttributes:
            // The length is tested before the field is read, because the request has not been
            // checked yet: 4 bytes at offset 2 need a template of 6.
            return req.header.template_length >= 6 && *wire::Reader(req.templ()).u32(2) != 0 ? "list-object-attributes"
                                                                                             : "list-attributes";
        case kOpen:
            return req.header.template_length >= 12 && *wire::Reader(req.templ()).u16(10) != 1 ? "open-file-for-write"
                                                                                               : "open-file";
        case kRead:
            return "read-file";
        case kWrite:
            return "write-file";
        case kClose:
            return "close-file";
        case kChangeAttributes:
            return req.header.template_length >= 6 && *wire::Reader(req.templ()).u32(2) != 0 ? "truncate-handle"
                                                                                             : "truncate";
        case kCommit:
            return "commit";
        case kDeleteFile:
            return "delete-file";
        case kCreateDirectory:
            return "create-directory";
        case kDeleteDirectory:
            return "delete-directory";
        case kRename:
            return "rename";
        default:
            return "unknown";
    }
}

// How often a held reply looks whether its "hold" fault is still set.
constexpr auto kHoldPoll = std::chrono::milliseconds(1);

// `server`: ended before a fault closes the connection, so that by the time
// the client sees the connection go, the job's open files and locks are
// released (as a host has ended the job of a cut connection).
asio::awaitable<bool> send_replies(Host& host, net::Connection& conn, std::string_view point,
                                   std::vector<Reply> replies, Server& server) {
    // Faults act in this order: the delay, the hold, the chain bit, and then the byte-level faults
    // on each reply. A false result tells the caller that the connection is over.
    if (auto wait = host.faults.delay(kServer, point)) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A held reply waits for as long as the fault is set: the request has
    // been served, so its outcome is on the host while the client still
    // waits for the answer (and holds whatever it holds meanwhile).
    for (bool counted = false; host.faults.take(kServer, point, "hold");) {
        // The loop comes round about every millisecond, but one held reply is counted once. A hold
        // set with once is used up by its first lookup, so it ends after one round.
        if (!std::exchange(counted, true)) control::count_held_reply(kServer, point);
        asio::steady_timer timer(co_await asio::this_coro::executor, kHoldPoll);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Asked only after the waits, since faults can be set or cleared while a reply is held.
    const bool with_faults = host.faults.active(kServer, point);
    if (with_faults) mark_chain(host, point, replies);
    else if (replies.size() > 1) mark_chain_bits(replies);
    wire::Bytes batch;
    for (auto& r : replies) {
        // What has been gathered so far goes out first, so the replies keep their order on the
        // wire.
        if (!r.prebuilt.empty()) {
            if (!batch.empty() && !co_await control::write_throttled(conn, kServer, batch)) co_return false;
            batch.clear();
            if (!co_await control::write_throttled(conn, kServer, r.prebuilt)) co_return false;
            continue;
        }
        // Each reply of a chain is shaped separately, so a fault set with once hits only the first
        // reply it matches.
        auto d = with_faults ? host.faults.shape(kServer, point, std::move(r.bytes), r.first_item)
                             : faults::Delivery{std::move(r.bytes)};
        if (!d.hang && !d.close && !d.close_after) {
            if (batch.empty() && d.bytes.size() >= kBatchBytes) {
                // A large reply goes out as it is, without a copy.
                if (!co_await control::write_throttled(conn, kServer, d.bytes)) co_return false;
                continue;
            }
            batch.insert(batch.end(), d.bytes.begin(), d.bytes.end());
            // Small replies of a long listing are gathered and written together, which saves a
            // write per entry, while the buffer is flushed each time it reaches the limit.
            if (batch.size() >= kBatchBytes) {
                if (!co_await control::write_throttled(conn, kServer, batch)) co_return false;
                batch.clear();
            }
            continue;
        }
        // This reply ends the connection's normal course. Replies before it are still sent in
        // full; those after it are dropped with the return below.
        if (!batch.empty() && !co_await control::write_throttled(conn, kServer, batch)) co_return false;
        batch.clear();
        // Not for a hang: the client then waits on a job that still holds its files and locks.
        if (d.close || d.close_after) server.end_job();
        co_return co_await conn.deliver(std::move(d));
    }
    if (!batch.empty() && !co_await control::write_throttled(conn, kServer, batch)) co_return false;
    co_return true;
}

// Takes one request at a time and finishes it before reading the next, which the session's frame,
// the handles and the deferred write all rely on. It returns when the connection ends, and serve()
// then ends the job.
asio::awaitable<void> serve_connection(Host& host, net::Connection& conn, Server& server, Session& s) {
    for (;;) {
        if (s.job) conn.admit();
        // Until the client has authenticated, frames are limited to the handshake size instead of
        // the full one.
        auto req =
            co_await conn.next_request(wire::kServerFile, "file", s.job ? wire::kMaxFrame : wire::kMaxHandshakeFrame);
        if (!req) co_return;
        auto id = req->header.request_id;
        if (id == kEndServerJob) {
            spdlog::info("file: {} ends its job", conn.peer());
            // Ended before the close, so that a client that sees the connection go can already
            // open the files this job had locked.
            server.end_job();
            conn.close();
            co_return;
        }
        auto point = point_of(id, *req);
        control::count_request(kServer, point);
        // Tested before anything is served, so a cut request has no effect on files or members,
        // although it has been counted.
        if (host.faults.cuts(kServer, point, req->frame.size())) {
            // Only a part of the request arrived: it is never served, and
            // the job goes with its connection.
            spdlog::info("file: {}: connection cut by a fault while a {} request arrived", conn.peer(), point);
            server.end_job();
            conn.close();
            co_return;
        }
        server.set_point(point);
        // Runs before the request is served, so this request already sees the change. Nothing
        // fires during the sign-on.
        if (s.job) faults::fire_scheduled_changes(*host.state, kServer, point);
        std::vector<Reply> replies;
        if (!s.job) {
            if (id == kExchangeSeeds) {
                replies.push_back(server.exchange_seeds(*req));
            } else if (id == kStartServer) {
                replies.push_back(server.start_server(*req));
            } else {
                // Any request other than the two sign-on steps ends the connection without a
                // reply.
                spdlog::info("file: dropping {}: request {:04X} before authentication", conn.peer(), id);
                conn.close();
                co_return;
            }
        } else {
            spdlog::debug("file: job {} request {} ({:04X})", s.job->number, point, id);
            switch (id) {
                case kExchangeAttributes:
                    replies.push_back(server.exchange_attributes(*req));
                    break;
                case kListAttributes:
                    replies = server.list_attributes(*req);
                    break;
                case kOpen:
                    replies.push_back(server.open(*req));
                    break;
                case kRead:
                    replies = server.read(*req);
                    break;
                case kWrite:
                    // Decided for each write, because faults and the throttle can change while the
                    // connection is open.
                    server.allow_deferred_write(!host.faults.active(kServer, point) &&
                                                control::throttle_rate(kServer) == 0);
                    replies.push_back(server.write(*req));
                    break;
                case kClose:
                    replies.push_back(server.close(*req));
                    break;
                case kChangeAttributes:
                    replies.push_back(server.change_attributes(*req));
                    break;
                case kCommit:
                    replies.push_back(server.commit(*req));
                    break;
                case kDeleteFile:
                    replies.push_back(server.delete_file(*req));
                    break;
                case kCreateDirectory:
                    replies.push_back(server.create_directory(*req));
                    break;
                case kDeleteDirectory:
                    replies.push_back(server.delete_directory(*req));
                    break;
                case kRename:
                    replies.push_back(server.rename(*req));
                    break;
                default:
                    // An unknown request is answered, and the connection stays usable, unlike
                    // before the sign-on.
                    replies.push_back(server.rc_reply(*req, rc::kNotSupported));
                    break;
            }
        }
        if (server.has_deferred_write() && replies.size() == 1) {
            // The reply goes first and the write is stored while the client
            // takes it; what the socket does not take at once waits until the
            // write is stored (a pending write is never held across a wait).
            const wire::ByteView reply = replies.front().bytes;
            // try_write sends what the socket takes without waiting. If it takes 20 bytes of a
            // reply of 32, the write is stored next, and only then does the coroutine wait to send
            // the other 12.
            const auto sent = conn.try_write(reply);
            server.store_deferred_write();
            if (sent < reply.size() && !co_await conn.write(reply.subspan(sent))) co_return;
        } else {
            // In the usual case there is nothing to store; otherwise the write must reach the file
            // before send_replies can suspend.
            server.store_deferred_write();
            if (!co_await send_replies(host, conn, point, std::move(replies), server)) co_return;
        }
        // Comes last: the frame holds the data that a deferred write points to, and reusing it
        // earlier would store other bytes.
        conn.recycle(std::move(req->frame));
    }
}

asio::awaitable<void> serve(Host& host, net::Connection& conn) {
    // Declared before the server, so it is destroyed after it; the server's destructor still works
    // on this session when the coroutine is destroyed midway.
    Session session;
    Server server(host, session);
    co_await serve_connection(host, conn, server, session);
    server.end_job();
}

// Constructed during static initialisation, which makes `serve` known under the name "file".
const ServerRegistrar registrar{ServerDef{"file", serve}};

// Adds this server's own names to the table that parse_fault checks; a fault looked up above but
// missing here and in the common table would be refused in a configuration. The default values in
// the texts repeat those in the code and have to change with them.
const faults::FaultRegistrar fault_names[] = {
    faults::FaultRegistrar{{"hold", "file server: the reply waits until the fault is cleared (set it without once)"}},
    faults::FaultRegistrar{{"block-size", "file server: report write block size `value` (default 0)"}},
    faults::FaultRegistrar{{"preferred-ccsid", "file server: report preferred CCSID `value` (default 13488)"}},
    faults::FaultRegistrar{{"data-ccsid", "file server: open replies report data CCSID `value` (default 0xFFFF)"}},
    faults::FaultRegistrar{{"short-read", "file server: read replies carry `value` bytes fewer (default half + 1)"}},
    faults::FaultRegistrar{
        {"overlong-read", "file server: read replies carry `value` bytes more than asked (default 1)"}},
    faults::FaultRegistrar{{"read-split", "file server: read data in a chain of `value` replies (default 2)"}},
    faults::FaultRegistrar{{"read-flip", "file server: the file's byte at offset `value` (default the first byte "
                                         "read) is read inverted; with once, only the first read that covers it"}},
    faults::FaultRegistrar{{"file-grows", "file server: once a read of a stream file is answered, the file grows "
                                          "by `value` zero bytes (default 528)"}},
    faults::FaultRegistrar{{"file-shrinks", "file server: once a read of a stream file is answered, the file "
                                            "loses its last `value` bytes (default 528)"}},
    faults::FaultRegistrar{
        {"short-write", "file server: write `value` bytes fewer and report them unwritten (default 1)"}},
    faults::FaultRegistrar{
        {"write-fails-after", "file server: a member write stores its first `value` bytes (default 0), then fails"}},
    faults::FaultRegistrar{
        {"normalise-writes", "file server: member writes stored with tabs expanded and control characters blanked"}},
    faults::FaultRegistrar{
        {"chain-bit", "file server: value 1 sets the chain bit on the last reply, 2 clears it on the first"}},
    faults::FaultRegistrar{
        {"bad-name", "file server: first listed name a lone surrogate (value 1) or of odd length (2)"}},
    faults::FaultRegistrar{{"link-file-type", "file server: attribute entries give a symbolic link the plain "
                                              "file's type (its symbolic-link flag still set)"}},
    faults::FaultRegistrar{
        {"member-spelling",
         "file server: the first member entry of a listing with its stem in lower case (value 1), "
         "its suffix in lower case (2), or listed twice, the second time with a lower-case stem (3)"}},
};

}  // namespace
}  // namespace hostsim::fileserver
