#pragma once
// Result rows in the native row layout: one stepped SQLite row written field
// by field into growing buffers (rows and their null indicators) that the
// caller reuses from fetch to fetch, so rows cost no allocation once the
// buffers have grown.

#include "host-sim/src/database/dialect.hpp"
#include "host-sim/src/database/native.hpp"
#include "host-sim/src/database/types.hpp"

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <vector>

namespace hostsim::database {

struct RowBuffers {
    wire::Bytes rows;
    wire::Bytes indicators;  // two bytes per field, 0xFFFF for null
    void clear() {
        rows.clear();
        indicators.clear();
    }
};

// Gives a LOB value of a locator column its locator.
using LocatorMaker = std::function<std::uint32_t(const SqlType&, const Value&)>;

std::expected<void, SqlError> encode_row(sqlite3_stmt* s, const std::vector<Described>& columns, RowBuffers& out,
                                         const LocatorMaker& locator);

}  // namespace hostsim::database
