#pragma once
// A host whose library BENCHLIB holds one source file, QRPGLESRC (92-byte
// records, CCSID 37), of `members` one-line RPGLE members M0, M1, ...; its IFS
// root is the folder "ifs" of host-sim's data folder. The answer is the
// configuration keys to merge over host-sim's own (Options::extra).

#include <boost/json.hpp>

#include <string>

namespace bench {

inline boost::json::object source_file_host(int members) {
    boost::json::array list;
    for (int i = 0; i < members; ++i) {
        // Appended rather than "M" + ...: g++ 12 warns wrongly about the latter.
        std::string name("M");
        name += std::to_string(i);
        list.push_back(boost::json::object{
            {"name", name}, {"type", "RPGLE"}, {"text", "member"}, {"lines", boost::json::array{"**FREE"}}});
    }
    boost::json::object file{
        {"name", "QRPGLESRC"}, {"recordLength", 92}, {"ccsid", 37}, {"text", "RPG"}, {"members", list}};
    boost::json::object library{{"name", "BENCHLIB"}, {"text", "Bench"}, {"sourceFiles", boost::json::array{file}}};
    return {{"ifsRoot", "ifs"}, {"logLevel", "info"}, {"libraries", boost::json::array{library}}};
}

}  // namespace bench
