#include "rudiv/src/qsys/names.hpp"

#include "base/error.hpp"

#include <cstdio>

namespace rudiv::qsys {

namespace {

// The supported source types with their friendly names; the first word of a
// line counts as a type when it is made of A-Z and 0-9 only.
constexpr std::string_view kSourceTypes =
    "Meta data and friendly names\r\n"
    "BAS         Basic\r\n"
    "BAS36       Basic (System/36)\r\n"
    "BAS38       Basic (System/38)\r\n"
    "BASP        Basic procedure\r\n"
    "BASP38      Basic procedure (System/38)\r\n"
    "\r\n"
    "C           C\r\n"
    "CLE         Integrated Language Environment C\r\n"
    "CPP         C++\r\n"
    "CPPLE       Integrated Language Environment C++\r\n"
    "\r\n"
    "CBL         COBOL\r\n"
    "CBLLE       Integrated Language Environment COBOL\r\n"
    "CBL36       COBOL (System/36)\r\n"
    "CBL38       COBOL (System/38)\r\n"
    "\r\n"
    "CICSC       CICS C\r\n"
    "CICSCBL     CICS COBOL\r\n"
    "CICSCBLLE   CICS Integrated Language Environment COBOL\r\n"
    "CICSMAP     CICS map\r\n"
    "CICSSQLCBL  CICS SQL COBOL\r\n"
    "\r\n"
    "CLD         Command definition\r\n"
    "CL          Control Language\r\n"
    "CLLE        Control Language Integrated Language Environment\r\n"
    "CLP         Control Language program\r\n"
    "CLP38       Control Language program (System/38)\r\n"
    "CMD38       Command definition (System/38)\r\n"
    "\r\n"
    "DSPF        Display File\r\n"
    "DSPF36      Display File (System/36)\r\n"
    "DSPF38      Display File (System/38)\r\n"
    "FILE        File\r\n"
    "FTN         FORTRAN\r\n"
    "ICFF        Intersystem communications function file\r\n"
    "LF          Logical File\r\n"
    "LF38        Logical File (System/38)\r\n"
    "\r\n"
    "MENU        Menu\r\n"
    "MNU         Menu\r\n"
    "MNUCMD      Menu command\r\n"
    "MNUDDS      Menu display file\r\n"
    "MNU36       Menu (System/36)\r\n"
    "MSGF        Message file\r\n"
    "MSGF36      Message file (System/36)\r\n"
    "OCL36       Operation control language (System/36)\r\n"
    "\r\n"
    "PAS         Pascal\r\n"
    "PF          Physical File\r\n"
    "PF38        Physical File (System/38)\r\n"
    "PGM         Program\r\n"
    "PLI         PL/I\r\n"
    "PLI38       PL/I (System/38)\r\n"
    "PNLGRP      Panel group\r\n"
    "PRTF        Printer File\r\n"
    "PRTF38      Printer File (System/38)\r\n"
    "QRY38       Query (System/38)\r\n"
    "REXX        REXX procedure\r\n"
    "RMC         Remote member command\r\n"
    "\r\n"
    "RPG         RPG\r\n"
    "RPGLE       Integrated Language Environment RPG\r\n"
    "RPG36       RPG (System/36)\r\n"
    "RPG38       RPG (System/38)\r\n"
    "RPT         Report\r\n"
    "RPT36       Report (System/36)\r\n"
    "RPT38       Report (System/38)\r\n"
    "SAVF        Save file\r\n"
    "SPADCT      Spelling aid dictionary\r\n"
    "\r\n"
    "SQLC        SQL C\r\n"
    "SQLCPP      SQL C++\r\n"
    "SQLCPPLE    SQL Integrated Language Environment C++\r\n"
    "SQLCBL      SQL COBOL\r\n"
    "SQLCBLLE    SQL Integrated Language Environment COBOL\r\n"
    "SQLCLE      SQL Integrated Language Environment C with embedded\r\n"
    "            statements\r\n"
    "SQLFTN      SQL FORTRAN\r\n"
    "SQLPLI      SQL PL/I\r\n"
    "SQLRPG      SQL RPG\r\n"
    "SQLRPGLE    SQL Query Manager RPG Integrated Language Environment\r\n"
    "\r\n"
    "TBL         Table\r\n"
    "TXT         Text\r\n"
    "TXT36       Text (System/36)";

bool name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '$' ||
           c == '@' || c == '_';
}

std::string_view first_word(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t' || line[start] == '\r')) ++start;
    std::size_t end = start;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    return line.substr(start, end - start);
}

bool is_entry_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

std::string_view source_type_document() { return kSourceTypes; }

std::string quote_literal(std::string_view text) { return base::debug_quote(text); }

Check validate_object_name(std::string_view part, std::string_view name) {
    bool ok = !name.empty() && name.size() <= 10;
    for (std::size_t i = 0; ok && i < name.size(); ++i) ok = name_byte(static_cast<unsigned char>(name[i]));
    if (ok) return {};
    return std::unexpected("invalid ZID i " + std::string(part) + " name " + quote_literal(name));
}

Check validate_member_names(std::string_view library, std::string_view file, std::string_view member) {
    if (auto r = validate_object_name("library", library); !r) return r;
    if (auto r = validate_object_name("source file", file); !r) return r;
    return validate_object_name("member", member);
}

Check source_type_for(std::string_view source_type) {
    if (auto r = validate_object_name("source type", source_type); !r) return r;
    std::string_view doc = kSourceTypes;
    while (!doc.empty()) {
        const auto lf = doc.find('\n');
        const auto line = doc.substr(0, lf);
        doc = lf == std::string_view::npos ? std::string_view{} : doc.substr(lf + 1);
        const auto word = first_word(line);
        if (is_entry_word(word) && ascii_iequals(word, source_type)) return {};
    }
    return std::unexpected("unsupported ZID i source type " + quote_literal(source_type) +
                           "; use an extension that names a ZID i source type, such as RPGLE, SQLRPGLE, CLLE or TXT");
}

Check validate_member_identity(std::string_view library, std::string_view file, std::string_view member,
                               std::string_view source_type) {
    if (auto r = validate_member_names(library, file, member); !r) return r;
    return source_type_for(source_type);
}

std::expected<std::string, std::string> validate_member_move(const QsysMemberPath& current,
                                                             const QsysMemberPath& destination) {
    if (!ascii_iequals(current.library, destination.library) || !ascii_iequals(current.file, destination.file))
        return std::unexpected("source members cannot be moved to another library or source file");
    if (auto r = validate_member_names(current.library, current.file, current.member); !r)
        return std::unexpected(r.error());
    if (auto r = validate_member_names(destination.library, destination.file, destination.member); !r)
        return std::unexpected(r.error());
    if (!destination.source_type) return std::unexpected("source-member renames require a destination extension");
    if (auto r = source_type_for(*destination.source_type); !r) return std::unexpected(r.error());
    return *destination.source_type;
}

std::optional<MemberFileName> parse_member_file_name(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.empty()) return std::nullopt;
    const std::string_view piece = parts.back();
    if (ascii_iends_with(piece, ".MBR")) {
        if (piece.size() == 4) return std::nullopt;
        return MemberFileName{std::string(piece.substr(0, piece.size() - 4)), std::nullopt};
    }
    const auto dot = piece.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == piece.size()) return std::nullopt;
    const auto stem = piece.substr(0, dot);
    const auto dash = stem.find('-');
    if (dash == std::string_view::npos) return MemberFileName{std::string(stem), std::nullopt};
    if (dash == 0 || dash + 1 == stem.size()) return std::nullopt;
    return MemberFileName{std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
}

Check member_rename_source(std::string_view path, std::string_view current_text) {
    auto parsed = parse_member_file_name(path);
    if (!parsed) return std::unexpected("source-member path requires a filename and extension");
    if (!parsed->title) return {};
    const auto slug = slugify_title(current_text).value_or("");
    if (!ascii_iequals(*parsed->title, slug))
        return std::unexpected("source-member extended title does not match the current ZID i TEXT");
    return {};
}

Check member_rename_destination(std::string_view current_path, std::string_view destination_path) {
    auto current = parse_member_file_name(current_path);
    if (!current) return std::unexpected("source-member rename requires a source filename");
    auto destination = parse_member_file_name(destination_path);
    if (!destination) return std::unexpected("source-member rename requires a destination filename");
    if (!current->title && !destination->title) return {};
    if (current->title && destination->title && ascii_iequals(*current->title, *destination->title)) return {};
    return std::unexpected(
        "source-member extended titles cannot be renamed; change only the member name or source type extension");
}

}  // namespace rudiv::qsys
