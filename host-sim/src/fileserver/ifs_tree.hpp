#pragma once
// The integrated file system as the file server sees it: a real directory
// tree on disk (the host's IFS root) with its symbolic links, and the QSYS.LIB
// view of libraries, files and members kept in the host state. Paths are
// resolved component by component so that links stay inside the tree: an
// absolute link target is an IFS path (and may lead into /QSYS.LIB).

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"

#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::fileserver {

// File-server return codes.
namespace rc {
inline constexpr std::uint16_t kOk = 0;
inline constexpr std::uint16_t kInUse = 1;
inline constexpr std::uint16_t kFileNotFound = 2;
inline constexpr std::uint16_t kPathNotFound = 3;
inline constexpr std::uint16_t kExists = 4;
inline constexpr std::uint16_t kDenied = 5;
inline constexpr std::uint16_t kBadHandle = 6;
inline constexpr std::uint16_t kBadName = 7;
inline constexpr std::uint16_t kNotEmpty = 9;
inline constexpr std::uint16_t kLimit = 11;
inline constexpr std::uint16_t kUnavailable = 12;
inline constexpr std::uint16_t kRequestDenied = 13;
inline constexpr std::uint16_t kInvalidRequest = 16;
inline constexpr std::uint16_t kSyntax = 17;
inline constexpr std::uint16_t kNoMoreFiles = 18;
inline constexpr std::uint16_t kValueNotSupported = 20;
inline constexpr std::uint16_t kNotConverted = 21;
inline constexpr std::uint16_t kEndOfFile = 22;
inline constexpr std::uint16_t kNotSupported = 23;
// The disk holding the IFS is full (host-sim's code for it; other resource
// limits answer kLimit).
inline constexpr std::uint16_t kStorageFull = 28;
}  // namespace rc

// Wire object types of directory entries.
inline constexpr std::uint16_t kTypeFile = 1;
inline constexpr std::uint16_t kTypeDirectory = 2;
inline constexpr std::uint16_t kTypeSymlink = 3;

inline constexpr int kMaxLinkHops = 40;
inline constexpr std::size_t kMaxComponent = 255;

enum class QsysLevel { Root, Library, Object, Member };

struct QsysNode {
    QsysLevel level = QsysLevel::Root;
    std::string library;  // library key (the job's QTEMP key for QTEMP)
    std::string object;   // object name
    std::string type;     // "*FILE", "*PGM", ...
    std::string member;
    // A member of a data or logical file: it exists and is listed, but only
    // source members are served as content.
    bool database_member = false;
};

struct Node {
    bool qsys = false;
    std::filesystem::path disk;  // the real path of a disk node
    QsysNode q;
    bool exists = false;
    bool link = false;  // an unfollowed symbolic link
    std::string name;   // the last component as the client spelled it (empty for "/")
};

struct Entry {
    std::string name;
    std::uint16_t type = kTypeFile;
    std::uint64_t size = 0;
    std::int64_t created = 0;
    std::int64_t modified = 0;
    std::uint32_t modified_usec = 0;
    std::int64_t accessed = 0;
    std::uint32_t accessed_usec = 0;
    bool read_only = false;  // the read-only attribute (no write permission on disk)
    std::optional<std::uint16_t> ccsid;
};

class IfsTree {
public:
    IfsTree(Host& host, const state::Job* job, std::filesystem::path root);

    // Resolves an IFS path; `follow_last` follows a link in the last
    // component. A missing last component gives a node with exists = false;
    // a missing or non-directory component before it fails with rc 3.
    std::expected<Node, std::uint16_t> resolve(std::string_view path, bool follow_last) const;

    // The attributes of an existing node (links unfollowed report type 3).
    std::optional<Entry> stat(const Node& node) const;

    // Entries matching a path whose last component may hold '*' and '?';
    // a literal path gives its own entry. rc 18 when a pattern matches nothing.
    std::expected<std::vector<Entry>, std::uint16_t> list(std::string_view pattern) const;

    // Children of a directory node, unfiltered.
    // The entries of a folder; with `keep`, only those whose name it keeps (a
    // disk entry's attributes are read only when it is kept).
    std::expected<std::vector<Entry>, std::uint16_t> children(
        const Node& dir, const std::function<bool(std::string_view)>& keep = {}) const;

    bool is_directory(const Node& node) const;

    // The CCSID of a source file's data, or of a stream file (1208).
    std::optional<std::uint16_t> data_ccsid(const Node& node) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::optional<Node> qsys_node(const std::vector<std::string>& parts, std::uint16_t& failure) const;

    Host& host_;
    const state::Job* job_;
    std::filesystem::path root_;
};

// '*' matches any run, '?' one character (UTF-8 aware); `fold` compares
// ASCII letters without case.
bool wildcard_match(std::string_view pattern, std::string_view name, bool fold);

bool has_wildcard(std::string_view component);

std::string ascii_upper(std::string_view s);

}  // namespace hostsim::fileserver
