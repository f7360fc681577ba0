#pragma once
// The read side of the file service: open for reading, range reads in chunks
// of at most 1 MiB over chains of replies, whole-file reads, and source
// documents (stream files as bytes, source members decoded to UTF-8).

#include "rudiv/src/ifs/files.hpp"

#include "base/async/clock.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rudiv::ifs {

struct OpenedFile {
    std::uint64_t size = 0;
    std::uint32_t handle = 0;
    std::optional<std::uint16_t> data_ccsid;  // absent when the host reports 0xFFFF
};

struct SourceDocument {
    std::vector<std::uint8_t> bytes;     // raw content, or UTF-8 text of a member
    std::optional<std::uint16_t> ccsid;  // the CCSID the bytes were converted from
};

}  // namespace rudiv::ifs

namespace rudiv::ifs::read {

inline constexpr std::uint32_t kChunkSize = 1048576;
inline constexpr std::string_view kLogTarget = "rudiv::ifs::read";

OpenedFile opened_file(const protocol::OpenReply& reply);

Task<OpenedFile> open_for_read(FileServiceSession& session, std::string_view path);
// Tolerates end of file: a short chunk ends the read.
Task<std::vector<std::uint8_t>> read_at(FileServiceSession& session, std::string_view path, std::uint64_t offset,
                                        std::uint32_t handle, std::uint32_t length);
// read_at receiving straight into the front of `out`, room for at least
// `length` bytes that the caller reuses (a reader that moves many chunks
// allocates and clears nothing per chunk): the count of bytes received. No
// byte of `out` past that count is written. `sent`, when given, runs once the
// request is out and before any byte of the reply is received: work done
// there overlaps the host's.
Task<std::size_t> read_at_into(FileServiceSession& session, std::string_view path, std::uint64_t offset,
                               std::uint32_t handle, std::uint32_t length, std::span<std::uint8_t> out,
                               std::function<void()> sent = {});
Task<std::vector<std::uint8_t>> read_range(FileServiceSession& session, std::string_view path, std::uint64_t offset,
                                           std::uint32_t handle, std::uint32_t length, bool require_full_length);
Task<std::vector<std::uint8_t>> read_whole_file(FileServiceSession& session, std::string_view path, std::uint64_t size,
                                                std::uint32_t handle);
// `record_length` present: members are allowed and decoded by records.
Task<SourceDocument> read_source_document(std::optional<std::uint64_t> record_length, FileServiceSession& session,
                                          std::string_view path, std::uint64_t cap);
// read_source_document, tried again while another job has the file in use:
// at most write::kInUseAttempts attempts, waiting attempt x write::kInUseStep
// on `clock` before the next. Any other failure ends it at once.
Task<SourceDocument> read_source_document_retrying(std::optional<std::uint64_t> record_length,
                                                   FileServiceSession& session, std::string_view path,
                                                   std::uint64_t cap, base::async::Clock& clock);

}  // namespace rudiv::ifs::read
