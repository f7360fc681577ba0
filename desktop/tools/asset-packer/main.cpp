// asset-packer <folder> <output.cpp> [function]: writes the embedded asset table of the
// files below <folder> as a C++ source (see packer.hpp). The output is
// replaced whole, never left half written.
#include "desktop/tools/asset-packer/packer.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: asset-packer <folder> <output.cpp> [function]\n");
        return 2;
    }
    auto table = quovanta::asset_packer::pack_folder(argv[1], {});
    if (!table) {
        std::fprintf(stderr, "asset-packer: %s\n", table.error().c_str());
        return 1;
    }
    std::string source = quovanta::asset_packer::generated_source(*table, argc == 4 ? argv[3] : "embedded_asset_table");
    std::filesystem::path output = argv[2];
    std::filesystem::path temporary = output;
    temporary += ".new";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.close();
    std::error_code error;
    if (!out || (std::filesystem::rename(temporary, output, error), error)) {
        std::fprintf(stderr, "asset-packer: could not write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
