/*
 * Produces the package manifest and its identifier, and supplies the hashing, checksum and
 * positioned file I/O that package code builds on. manifest_text assembles the JSON from a filled
 * Manifest with the help of the array builders at the end, and package_id hashes the resulting
 * bytes together with the archive's digest text. The archive's size and digest therefore have to
 * be final before the manifest is made.
 */
#include "mount/src/archive_export/package/format.hpp"

#include "base/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unistd.h>

namespace voduzo::package {

namespace {

std::string_view kind_text(SelectionKind kind) {
    switch (kind) {
    case SelectionKind::Library: return "library";
    case SelectionKind::Objects: return "objects";
    case SelectionKind::Members: return "members";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return "library";
}

// The high half of each byte comes first, so 0xAF gives "af" and n bytes give 2n lower-case
// digits.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

// Library and member selections share version 2; object selections stay at 1. A new kind would get
// 2 unless it is named here.
std::uint32_t manifest_version(SelectionKind kind) { return kind == SelectionKind::Objects ? 1 : 2; }

base::Result<std::string> manifest_text(const Manifest& manifest) {
    namespace json = boost::json;
    json::object selection;
    selection["kind"] = kind_text(manifest.kind);
    selection["sourceLibrary"] = manifest.source_library;
    // A library selection gets neither `items` nor `sourceFile`, as the library name alone
    // describes it. `sourceFile` appears for members only.
    if (manifest.kind == SelectionKind::Objects) {
        selection["items"] = archive_export::package::object_items_json(manifest.objects);
    } else if (manifest.kind == SelectionKind::Members) {
        selection["sourceFile"] = manifest.source_file;
        selection["items"] = archive_export::package::member_items_json(manifest.members);
    }
    json::object save{{"requestedTargetRelease", manifest.requested_target_release},
                      {"savedInventory", archive_export::package::saved_inventory_json(manifest.inventory)},
                      {"savedOwners", archive_export::package::saved_owners_json(manifest.owners)}};
    // The key is left out altogether when no value is set, rather than written as null.
    if (manifest.source_name_ccsid) save["sourceNameCcsid"] = static_cast<std::uint64_t>(*manifest.source_name_ccsid);
    json::object top{
        {"format", kFormat},
        {"version", static_cast<std::uint64_t>(manifest_version(manifest.kind))},
        {"createdAtUnixSeconds", manifest.created_at_unix_seconds},
        {"producer", json::object{{"application", kApplication}, {"adapterVersion", manifest.adapter_version}}},
        {"selection", std::move(selection)},
        {"save", std::move(save)},
        {"archive", json::object{{"entry", kArchiveEntry},
                                 {"sizeBytes", manifest.archive_bytes},
                                 {"sha256", manifest.archive_sha256}}},
    };
    auto text = base::json::write_sorted(top);
    if (!text) return std::unexpected(base::text_error(text.error().display()));
    return std::move(*text);
}

// Both parts go into one hash, manifest first. The digest is hashed as the characters passed in,
// so a different letter case, or any change in the manifest's bytes such as spacing, gives another
// identifier.
std::string package_id(std::string_view manifest_bytes, std::string_view archive_sha256) {
    Sha256 sha;
    sha.update(manifest_bytes.data(), manifest_bytes.size());
    sha.update(archive_sha256.data(), archive_sha256.size());
    return sha.hex();
}

// Throws instead of returning an error, so a constructed object has an initialised digest context.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

// Finishes the digest, so call it once and do not call update afterwards. SHA-256 gives 32 bytes,
// returned as 64 digits.
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
    return to_hex(digest, length);
}

// Continues from the previous value, so feeding data in chunks gives the same result as one call
// over all of it. crc32_z takes a size_t length, which avoids narrowing large sizes.
void Crc32::update(const void* data, std::size_t size) {
    value_ = static_cast<std::uint32_t>(crc32_z(value_, static_cast<const Bytef*>(data), size));
}

// Fills the whole buffer or fails. pread may return less than asked: if 10 bytes are wanted and 4
// arrive, the next round asks for 6 at an offset 4 higher. A size of 0 succeeds without touching
// the file.
base::Result<void> read_exact_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
        // Checked before the cast, as a larger value would not fit the signed off_t; repeated each
        // round because the offset advances.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(base::text_error("Read beyond the largest file offset"));
        }
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
        }
        if (n == 0) return std::unexpected(base::io_error(base::IoErrorKind::UnexpectedEof, "Unexpected end of package file"));
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Continues after partial writes in the same way. On an error, bytes from earlier rounds stay in
// the file.
base::Result<void> write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, in, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
        }
        in += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace voduzo::package

namespace voduzo::archive_export::package {

// Items keep the order of the vector, and duplicates are kept too. As this array becomes part of
// the manifest, another order gives another package_id.
boost::json::array object_items_json(const std::vector<voduzo::package::ObjectItem>& items) {
    boost::json::array out;
    for (const auto& item : items) out.push_back(boost::json::object{{"name", item.name}, {"objectType", item.object_type}});
    return out;
}

// Each name is wrapped in an object, so member items have the same `name` key as object items.
boost::json::array member_items_json(const std::vector<std::string>& members) {
    boost::json::array out;
    for (const auto& name : members) out.push_back(boost::json::object{{"name", name}});
    return out;
}

boost::json::array saved_inventory_json(const std::vector<voduzo::package::Inventory>& rows) {
    boost::json::array out;
    for (const auto& row : rows) {
        out.push_back(boost::json::object{
            {"name", row.name}, {"objectType", row.object_type}, {"member", row.member}, {"attribute", row.attribute}});
    }
    return out;
}

boost::json::array saved_owners_json(const std::vector<voduzo::package::Owner>& rows) {
    boost::json::array out;
    for (const auto& row : rows) {
        out.push_back(boost::json::object{{"name", row.name}, {"objectType", row.object_type}, {"owner", row.owner}});
    }
    return out;
}

}  // namespace voduzo::archive_export::package
