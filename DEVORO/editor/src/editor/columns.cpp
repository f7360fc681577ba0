#include "DEVORO/editor/src/editor/columns.hpp"

namespace devoro::editor {

boost::json::object column_to_json(const sql::SqlColumnDescriptor& c) {
    boost::json::object o;
    o["name"] = c.name;
    o["nativeType"] = c.nativeType;
    o["byteLength"] = c.byteLength;
    o["precision"] = c.precision;
    o["scale"] = c.scale;
    o["ccsid"] = c.ccsid;
    o["encodingCcsid"] = c.encodingCcsid;
    o["nullable"] = c.nullable;
    o["dataType"] = sql::type_name(c.dataType);
    return o;
}

}  // namespace devoro::editor
