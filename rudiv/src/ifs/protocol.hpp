#pragma once
// The file server's datastream (server id 0xE002): the requests the client
// sends after the shared start-up (seeds and start server belong to the
// host-service layer), in their short (32-bit offsets, level below 16) and long
// forms, and the parsers of every reply the client reads. Pure functions: no
// state, no I/O. Errors are plain texts that callers wrap into error values; a
// reply that refuses a request also carries the host's return code.

#include "rudiv/src/qsys/records.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/host_service/datastream.hpp"

#include "base/bytes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rudiv::ifs {

using zezuz::host_service::ReplyError;
using zezuz::host_service::ReplyResult;
using zezuz::host_service::TextResult;

namespace protocol {

inline constexpr std::uint16_t kServerId = zezuz::host_service::kFileServerId;

inline constexpr std::uint16_t kReplyReturnCode = 0x8001;
inline constexpr std::uint16_t kReplyOpen = 0x8002;
inline constexpr std::uint16_t kReplyRead = 0x8003;
inline constexpr std::uint16_t kReplyClose = 0x8004;
inline constexpr std::uint16_t kReplyAttributes = 0x8005;
inline constexpr std::uint16_t kReplyExchangeAttributes = 0x8009;
inline constexpr std::uint16_t kReplyWrite = 0x800B;

// Level from which offsets and sizes travel as 64-bit fields.
inline constexpr std::uint16_t kLongFormLevel = 16;

struct ExchangeAttributes {};
struct ListAttributes {
    std::string name;
    std::uint16_t name_ccsid = 1200;
};
struct ListObjectAttributes {
    std::uint32_t handle = 0;
};
struct OpenFile {
    std::string name;
    std::uint16_t name_ccsid = 1200;
    std::uint16_t datastream_level = 0;
};
struct OpenFileForWrite {
    std::string name;
    std::uint16_t name_ccsid = 1200;
    std::uint16_t datastream_level = 0;
    std::uint16_t open_option = 0;
    // What other opens may do meanwhile: 0 read and write, 2 read only.
    std::uint16_t share = 0;
};
struct TruncateHandle {
    std::uint64_t size = 0;
    std::uint32_t handle = 0;
    std::uint16_t datastream_level = 0;
};
struct ReadFile {
    std::uint64_t offset = 0;
    std::uint32_t handle = 0;
    std::uint32_t read_length = 0;
    std::uint16_t datastream_level = 0;
};
struct CloseFile {
    std::uint32_t handle = 0;
};
struct WriteFile {
    std::span<const std::uint8_t> data;  // borrowed; copied into the request
    std::uint64_t offset = 0;
    std::uint32_t handle = 0;
    std::uint16_t datastream_level = 0;
};
struct Truncate {
    std::string name;
    std::uint64_t size = 0;
    std::uint16_t name_ccsid = 1200;
    std::uint16_t datastream_level = 0;
};
// A date of the change-attributes request: whole seconds since 1970 and the
// microseconds within them, as the request carries them.
struct AttributeDate {
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
};
// Sets the dates and the fixed attributes of a file or folder by name; what
// is absent stays as it is.
struct ChangeAttributes {
    std::string name;
    std::uint16_t name_ccsid = 1200;
    std::uint16_t datastream_level = 0;
    std::optional<AttributeDate> modified;
    std::optional<AttributeDate> accessed;
    // The fixed attributes word (kAttributeReadOnly and others); never 0,
    // which means "no change".
    std::optional<std::uint32_t> attributes;
};
// The fixed attributes of an entry: read-only, and "normal" for an entry
// without any other attribute (an attributes word must not be 0 when set).
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
struct CreateDirectory {
    std::string name;
    std::uint16_t name_ccsid = 1200;
};
struct DeleteFile {
    std::string name;
    std::uint16_t name_ccsid = 1200;
};
struct DeleteDirectory {
    std::string name;
    std::uint16_t name_ccsid = 1200;
};
struct Rename {
    std::string source_name;
    std::string target_name;
    std::uint16_t name_ccsid = 1200;
    bool rename_option = false;
};

}  // namespace protocol

// One file-server request after the start-up.
using FileServerRequest =
    std::variant<protocol::ExchangeAttributes, protocol::ListAttributes, protocol::ListObjectAttributes,
                 protocol::OpenFile, protocol::OpenFileForWrite, protocol::TruncateHandle, protocol::ReadFile,
                 protocol::CloseFile, protocol::WriteFile, protocol::Truncate, protocol::CreateDirectory,
                 protocol::DeleteFile, protocol::DeleteDirectory, protocol::Rename, protocol::ChangeAttributes>;

// "ifs.exchange-attributes", "ifs.list-attributes", ... (for the log).
std::string_view operation_name(const FileServerRequest& request);

// The member detail that the listings hang on the entry of a source member.
struct EntryMemberDetail {
    std::string library;
    std::string file;
    std::string member;
    std::string source_type;
    std::string text;
    std::uint32_t ccsid = 0;  // a 16-bit CCSID
    std::uint64_t record_length = 0;
    friend bool operator==(const EntryMemberDetail&, const EntryMemberDetail&) = default;
};

inline constexpr std::uint16_t kDirectoryKind = 1;
// The kind of wire type 3, which some hosts give an unfollowed symbolic link.
inline constexpr std::uint16_t kLinkKind = 2;

// One directory entry of a list-attributes reply.
struct AttributeEntry {
    std::string name;
    // Filled by the listing enrichment only: a member's source type and name,
    // and the member's or object's description text.
    std::optional<std::string> source_type;
    std::optional<std::string> member_name;
    std::optional<std::string> text;
    std::uint64_t size = 0;
    std::uint32_t modified_seconds = 0;
    std::unique_ptr<EntryMemberDetail> member_details;
    // The object-list record (library listings) and the full description of
    // one described object; each reader says which it prefers when both are set.
    std::unique_ptr<qsys::ObjectDetails> list_details;
    std::unique_ptr<qsys::ObjectDescription> object_description;
    std::optional<std::uint16_t> object_ccsid;
    std::uint16_t object_kind = 8;  // wire type 1..8 -> 0..7, else 8; 1 = directory
    std::uint16_t object_type = 0;
    std::uint32_t modified_nanos = 0;
    // The access date the host keeps beside it (seconds since 1970, and the
    // sub-second part in nanoseconds); 0 seconds when the reply gives none.
    std::uint32_t accessed_seconds = 0;
    std::uint32_t accessed_nanos = 0;
    // The entry's symbolic-link flag (a byte of the long entry form).
    bool symbolic_link = false;
    // A symbolic link shown as what it reaches (show_link_target: its flag
    // cleared, the target's kind taken); a link all the same.
    bool link_shown_as_target = false;
    // The read-only attribute of the entry's fixed attributes.
    bool read_only = false;

    bool is_directory() const { return object_kind == kDirectoryKind; }
    // An unfollowed symbolic link: flagged as one, or of the link kind.
    bool is_link() const { return symbolic_link || object_kind == kLinkKind; }
};

// Sets the entry's member name, source type and text and replaces its member
// detail with one holding the names, texts, CCSID and record length given.
void set_entry_enrichment(AttributeEntry& entry, std::pair<std::string, std::string> library_file, std::string member,
                          std::string source_type, std::string text, std::uint16_t ccsid, std::uint64_t record_length);

// "<reason> for <path> (return code <n>)".
std::string describe_request_failure(std::uint16_t return_code, std::string_view path);
// What a return code of the file server means to callers: the category and,
// for conflicts, the conflict kind (1 and 32/33 in use, 4 already exists, ...).
zezuz::ErrorCategory return_code_category(std::uint16_t return_code);
std::optional<zezuz::ConflictKind> return_code_conflict_kind(std::uint16_t return_code);
// The error of a request the file server refused with `return_code`: the
// describe_request_failure text, the category from the code, the code kept.
zezuz::ZezuzError request_failure(std::uint16_t return_code, std::string_view path);
// A ReplyError as an error value: request_failure's classification when it
// carries a return code, the text's own otherwise.
zezuz::ZezuzError reply_error(const ReplyError& error);

namespace protocol {

struct ServerAttributes {
    std::uint16_t preferred_ccsid = 0;
    std::uint16_t datastream_level = 0;
    std::uint32_t server_word = 0;
};
struct OpenReply {
    std::uint32_t handle = 0;
    std::uint16_t data_ccsid = 0xFFFF;
    std::uint64_t size = 0;
    // The opened file's modification date (seconds since 1970, microseconds).
    std::uint32_t modified_seconds = 0;
    std::uint32_t modified_micros = 0;
};

// The complete request datastream, built in one zero-filled allocation.
std::vector<std::uint8_t> encode_request(const FileServerRequest& request);

// A write request up to its data bytes (header, template, data item header),
// for data of `data_length` bytes that follow it on the wire: a writer sends
// the two pieces without copying the data into a request.
struct WriteRequestHead {
    std::array<std::uint8_t, 60> bytes{};
    std::size_t length = 0;
    base::ByteSpan span() const { return {bytes.data(), length}; }
};
WriteRequestHead encode_write_head(std::uint64_t offset, std::uint32_t handle, std::uint16_t datastream_level,
                                   std::size_t data_length);

// The datastream header check with the file service's wording
// ("unexpected file-service reply: ...").
TextResult<void> check_reply_header(base::ByteSpan frame, std::uint16_t expected_id, std::size_t minimum);
using zezuz::host_service::read_u16_at;
using zezuz::host_service::read_u32_at;
using zezuz::host_service::read_u64_at;

TextResult<ServerAttributes> parse_exchange_attributes_reply(base::ByteSpan frame);
// A return-code reply (0x8001) instead of the open reply is a ReplyError with its code.
ReplyResult<OpenReply> parse_open_reply(base::ByteSpan frame, std::uint16_t datastream_level, std::string_view path);
TextResult<base::ByteSpan> parse_read_reply(base::ByteSpan frame);
// Where the data of a read reply lies: its first byte's offset in the frame and
// its length.
struct ReadData {
    std::size_t offset = 0;
    std::size_t length = 0;
};
// The bytes of a read reply up to its data, which a reader looks at before it
// reads the data itself (straight into its destination).
inline constexpr std::size_t kReadReplyHead = 30;
// The checks of parse_read_reply, made on the first kReadReplyHead bytes of a
// frame of `frame_length` bytes (or the whole frame when it is shorter).
TextResult<ReadData> parse_read_reply_head(base::ByteSpan head, std::size_t frame_length);
// A non-zero return code is a ReplyError with its code.
ReplyResult<std::size_t> parse_write_reply(base::ByteSpan frame, std::size_t requested, std::string_view path);
TextResult<AttributeEntry> parse_attribute_entry(base::ByteSpan frame, std::uint16_t datastream_level);
TextResult<std::optional<std::uint16_t>> parse_object_attribute_reply(base::ByteSpan frame);

}  // namespace protocol
}  // namespace rudiv::ifs
