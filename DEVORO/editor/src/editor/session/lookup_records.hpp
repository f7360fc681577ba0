#pragma once
// The native outcome objects of a completion's catalog lookups, one per page
// a lookup fetched or refused locally.

#include "DEVORO/zezuz_provider/src/catalog_run.hpp"

#include <boost/json/array.hpp>

#include <vector>

namespace devoro::editor::session {

// A host page: {index, outcome, category, cursorClose, parameterRelease,
// statementRelease, closeRequired, stage, projectionFailed}; a local refusal:
// {index, localCategory}.
void lookup_records_to_json(const std::vector<zezuz_provider::CatalogLookupRecord>& records,
                            boost::json::array& target);

}  // namespace devoro::editor::session
