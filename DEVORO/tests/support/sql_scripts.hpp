#pragma once
// SQL scripts of ordinary statements as people write them, none laid out
// the way the formatter lays them out, to a given number of lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace devoro::test_support {

// `lines` lines of queries, inserts, updates and table definitions, each line
// ended by LF.
inline std::string ordinary_script(std::size_t lines) {
    static constexpr std::string_view kStatement[] = {
        "select o.id,   o.total , i.qty\n",
        "from demolib.orders o   join demolib.items i on o.id=i.order_id\n",
        "where o.total >  100 and i.qty<5;\n",
        "insert into demolib.log (id, note) values (1, 'x');\n",
        "update demolib.orders set total = total+1 where id = 7;\n",
        "create table demolib.t1 (id integer not null,\n",
        "      name varchar(20));\n",
        "\n",
    };
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) out += kStatement[i % std::size(kStatement)];
    return out;
}

// The same script, ending at the last whole statement within `bytes`.
inline std::string ordinary_script_of_bytes(std::size_t bytes) {
    std::string out = ordinary_script(bytes / 16);
    const auto end = out.rfind(";\n", bytes - 2);
    out.resize(end + 2);
    return out;
}

}  // namespace devoro::test_support
