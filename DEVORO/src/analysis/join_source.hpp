#pragma once

#include <string>

namespace devoro::analysis {

// One table of a join whose columns a column context spans.
struct JoinSource {
    std::string exposed_name;  // alias or table name
    std::string schema;
    std::string object;
    friend bool operator==(const JoinSource&, const JoinSource&) = default;
};

}  // namespace devoro::analysis
