#pragma once
// Whole-file and range reads over a command/file session pair: a path that
// names a source member (directly, in friendly form or through a link) is read
// as the member's UTF-8 text, any other path as the IFS file's bytes. Reads
// only; the caller holds the pair for the whole call.

#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rudiv::filesystem {

struct SessionPairRead {
    std::string path;  // as requested, not its native form
    std::vector<std::uint8_t> content;
    bool member = false;  // content is a source member's text
};

// Reads at most `size_limit` bytes (and never more than the host clients'
// maximum file size).
boost::asio::awaitable<zezuz::Result<SessionPairRead>> read_via_session_pair(qsys::CommandFileSessionPair pair,
                                                                             std::string path,
                                                                             std::uint64_t size_limit);

// The bytes from `offset`, at most `length` of them (fewer at the end of the
// file, none at or past it). A member's range is cut from its whole text.
boost::asio::awaitable<zezuz::Result<std::vector<std::uint8_t>>> read_range_via_session_pair(
    qsys::CommandFileSessionPair pair, std::string path, std::uint64_t offset, std::uint32_t length,
    std::uint64_t size_limit);

}  // namespace rudiv::filesystem
