#pragma once
// Reads a package's `manifest.json` strictly: one JSON object of the known
// records, every key required unless optional, none repeated, none unknown,
// each of its JSON type; then the content rules every package obeys.

#include "mount/src/archive_export/package/format.hpp"

#include "base/error.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

namespace voduzo::archive_import::package {

struct ReadManifest {
    voduzo::package::Manifest manifest;
    boost::json::value value;  // the manifest as parsed, for the package's description
};

// The manifest's records and their content rules ("Unsupported save package
// format or metadata", "Package version and explicit selection kind
// disagree"), and the archive's declared length and digest against the byte
// budget ("invalid archive length, budget or lowercase SHA-256"), so that
// nothing larger than the budget is ever extracted.
base::Result<ReadManifest> read_manifest(std::string_view bytes, std::uint64_t maximum_archive_bytes);

}  // namespace voduzo::archive_import::package
