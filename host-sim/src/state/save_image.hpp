#pragma once
// The bytes of a save file: what SAVLIB and SAVOBJ write and what the
// save-file list API, the restore commands and the stream copies read. The
// image is the only record of a save; every reader decodes it again, so a
// changed byte changes what is listed or restored, or the image is refused.
//
// Layout (binary fields big-endian, names in CCSID 37 blank-padded, texts as
// a 16-bit length and UTF-16BE, member names and source data in the file's
// CCSID):
//   header, 128 bytes:
//     0  8  eye-catcher "QHSAVF01" (CCSID 37)
//     8  2  layout version (1)
//    10 10  save command (SAVLIB, SAVOBJ)
//    20 10  library saved
//    30  6  release the save is for (VnRnMn)
//    36  8  seconds since the epoch of the save
//    44  4  objects saved
//    48  4  members saved
//    52  8  length of the body
//    60 10  serial number of the saving system
//    70 10  reserved (blanks)
//    80 32  SHA-256 of the body
//   112 16  reserved (zeros)
//   body: one entry per object, in save order (see save_image.cpp)
//   zeros up to a multiple of 528 bytes.

#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hostsim::state {

inline constexpr std::size_t kSaveBlock = 528;
inline constexpr std::size_t kSaveHeader = 128;
// Objects in one image at most (a bound checked before anything is decoded).
inline constexpr std::uint32_t kMaxImageObjects = 100000;

struct ImageMember {
    std::string name;
    std::string type;
    std::string text;
    std::int64_t created = 0;
    std::int64_t changed = 0;
    std::vector<SourceRecord> records;
};

enum class ImageContent : std::uint8_t { None = 0, SourceFile = 1, DataArea = 2, LogicalFile = 3, DataFile = 4, SaveFile = 5 };

// One value of a row of a file that holds rows, as SQLite keeps it.
struct ImageValue {
    enum class Kind : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // Text (UTF-8) or Blob
};

struct ImageColumn {
    std::string name;
    std::string type;  // the declared type
};

struct ImageObject {
    std::string name;
    std::string type;  // with its "*"
    std::string attribute;
    std::string owner;
    std::string text;
    std::int64_t created = 0;
    ImageContent content = ImageContent::None;
    // SourceFile
    int record_length = 0;
    std::uint32_t ccsid = 37;
    std::vector<ImageMember> members;
    // DataArea
    DataAreaInfo data_area;
    // DataFile: its single member, record length (0 for SQL tables), columns and rows
    std::string data_member;
    std::vector<ImageColumn> columns;
    std::vector<std::vector<ImageValue>> rows;
    // SaveFile: the save file's own bytes
    std::string save_bytes;
    // LogicalFile (based_on_* and the member names)
    LogicalFileInfo logical;
    std::vector<std::string> logical_members;
    // Members the object holds: source members or logical members.
    std::size_t member_count() const {
        return content == ImageContent::SourceFile ? members.size() : logical_members.size();
    }
};

struct SaveImage {
    std::string command;  // SAVLIB or SAVOBJ
    std::string library;
    std::string release;  // VnRnMn
    std::int64_t saved = 0;
    std::string serial;
    std::vector<ImageObject> objects;
    std::uint32_t member_total() const;
};

// The image's bytes; fails when a name or text cannot be held in its CCSID.
std::expected<std::vector<std::uint8_t>, std::string> encode_save_image(const SaveImage& image);
// Reads an image back; any inconsistency (length, padding, digest, a field)
// fails with the reason.
std::expected<SaveImage, std::string> decode_save_image(std::span<const std::uint8_t> bytes);

// "VnRnMn" as a comparable number (n*10000 + r*100 + m); nullopt when not a release.
std::optional<int> release_number(const std::string& release);

}  // namespace hostsim::state
