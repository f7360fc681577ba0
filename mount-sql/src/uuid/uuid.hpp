#pragma once
// The broker's ids are the shared version-4 UUIDs.

#include "base/uuid.hpp"

namespace mount_sql::uuid {

using base::uuid::new_v4;
using base::uuid::parse;
using base::uuid::parse_hyphenated;
using base::uuid::Uuid;
using base::uuid::v4_from_bytes;

}  // namespace mount_sql::uuid
