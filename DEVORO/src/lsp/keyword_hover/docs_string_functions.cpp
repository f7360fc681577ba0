// Documentation of the character, binary and bit string functions (text search,
// encryption, hashing and stream-file readers included).
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Each row fills KeywordDoc by position: name, description, syntax, example, topic. These are five
// strings in a row, so two swapped texts still compile and show up in the wrong place on the card.
// Names must be upper case with single spaces, because find_function_entry compares them exactly
// and split_words cuts at each space. A synonym has its own row but may share a topic: CHAR_LENGTH
// and CHARACTER_LENGTH both point to scalar/character-length. Adjacent literals join without a
// separator, so a text broken over lines needs its blank or \n inside the quotes.
constexpr KeywordDoc kStringFunctionDocs[] = {
    {"ASCII", "Returns the ASCII code of the first character, not the numeric value of its stored EBCDIC byte.",
     "ASCII(string)", "VALUES ASCII('A');", "scalar/ascii"},
    {"BASE64_DECODE", "Decodes a Base64 text and returns the original bytes as a binary string.",
     "BASE64_DECODE(character-expression)", "VALUES BASE64_DECODE('SGVsbG8=');", "scalar/base64-decode"},
    {"BASE64_ENCODE",
     "Encodes a binary or character string as Base64 text, for example to carry "
     "binary data in JSON or XML.",
     "BASE64_ENCODE(expression)", "VALUES BASE64_ENCODE(CAST('Hello' AS VARBINARY(10)));", "scalar/base64-encode"},
    {"BIT_LENGTH", "Returns the length of a string in bits (eight times its length in bytes).",
     "BIT_LENGTH(expression)", "VALUES BIT_LENGTH('ABC');", "scalar/bit-length"},
    {"CHARACTER_LENGTH",
     "Returns the length of a string in characters rather than bytes; the unit can be "
     "chosen with CODEUNITS16, CODEUNITS32 or OCTETS.",
     "CHARACTER_LENGTH(expression [USING {CODEUNITS16 | CODEUNITS32 | OCTETS}])",
     "SELECT NAME, CHARACTER_LENGTH(NAME)\n"
     "FROM HR.EMPLOYEES;",
     "scalar/character-length"},
    {"CHAR_LENGTH", "Returns the length of a string in characters; a synonym of CHARACTER_LENGTH.",
     "CHAR_LENGTH(expression [USING {CODEUNITS16 | CODEUNITS32 | OCTETS}])", "VALUES CHAR_LENGTH('Zürich');",
     "scalar/character-length"},
    {"CHR",
     "Returns the character whose ASCII code is the given integer (0 to 255), "
     "converted to the job's character set.",
     "CHR(integer-expression)", "VALUES CHR(65);", "scalar/chr"},
    {"CONCAT",
     "Joins two strings end to end; same as the || operator. The result is null when "
     "either argument is null.",
     "CONCAT(string-1, string-2)",
     "SELECT CONCAT(FIRST_NAME, LAST_NAME)\n"
     "FROM HR.EMPLOYEES;",
     "scalar/concat"},
    {"CONTAINS",
     "Text search: returns 1 when the column's document matches the search argument "
     "and 0 otherwise. The column needs a text search index.",
     "CONTAINS(column-name, search-argument [, search-options])",
     "SELECT DOC_ID FROM ARCHIVE.LETTERS\n"
     "WHERE CONTAINS(BODY, 'invoice AND overdue') = 1;",
     "scalar/contains"},
    {"DECRYPT_BINARY",
     "Decrypts data produced by one of the ENCRYPT functions and returns a binary "
     "string. The password is the second argument or the one set by SET ENCRYPTION "
     "PASSWORD.",
     "DECRYPT_BINARY(encrypted-data [, password-string])",
     "SELECT DECRYPT_BINARY(SECRET_BLOB, 'pass-phrase')\n"
     "FROM VAULT.ITEMS;",
     "scalar/decrypt"},
    {"DECRYPT_BIT",
     "Decrypts data produced by one of the ENCRYPT functions and returns it as a "
     "character string FOR BIT DATA.",
     "DECRYPT_BIT(encrypted-data [, password-string])",
     "SELECT DECRYPT_BIT(CARD_NO, 'pass-phrase')\n"
     "FROM VAULT.CARDS;",
     "scalar/decrypt"},
    {"DECRYPT_CHAR",
     "Decrypts data produced by one of the ENCRYPT functions and returns a character "
     "string in the job's character set.",
     "DECRYPT_CHAR(encrypted-data [, password-string])",
     "SELECT DECRYPT_CHAR(SSN, 'pass-phrase')\n"
     "FROM HR.PRIVATE_DATA;",
     "scalar/decrypt"},
    {"DECRYPT_DB",
     "Decrypts data produced by one of the ENCRYPT functions and returns a "
     "double-byte graphic string.",
     "DECRYPT_DB(encrypted-data [, password-string])",
     "SELECT DECRYPT_DB(NOTE_DB, 'pass-phrase')\n"
     "FROM VAULT.NOTES;",
     "scalar/decrypt"},
    {"DIFFERENCE",
     "Compares the SOUNDEX codes of two strings and returns 0 to 4: the higher the "
     "number, the more alike the strings sound.",
     "DIFFERENCE(string-1, string-2)", "VALUES DIFFERENCE('SMITH', 'SMYTHE');", "scalar/difference"},
    {"ENCRYPT",
     "Encrypts a string with the RC2 algorithm; a synonym of ENCRYPT_RC2. The result "
     "is binary and must be stored in a column large enough for the padding and "
     "optional hint.",
     "ENCRYPT(data-string [, password-string [, hint-string]])",
     "UPDATE HR.PRIVATE_DATA\n"
     "SET SSN_ENC = ENCRYPT(SSN, 'pass-phrase', 'usual');",
     "scalar/encrypt-rc2"},
    {"ENCRYPT_AES",
     "Encrypts a string with the AES algorithm, using a key derived from the "
     "password; an optional hint helps recall the password later (see GETHINT).",
     "ENCRYPT_AES(data-string [, password-string [, hint-string]])", "VALUES ENCRYPT_AES('card 4111', 'pass-phrase');",
     "scalar/encrypt-aes"},
    {"ENCRYPT_AES256", "Encrypts a string with AES using a 256-bit key derived from the password.",
     "ENCRYPT_AES256(data-string [, password-string [, hint-string]])",
     "VALUES ENCRYPT_AES256('card 4111', 'long pass-phrase');", "scalar/encrypt-aes256"},
    {"ENCRYPT_RC2",
     "Encrypts a string with the RC2 block cipher using a key derived from the "
     "password; decrypt with the DECRYPT functions.",
     "ENCRYPT_RC2(data-string [, password-string [, hint-string]])",
     "VALUES ENCRYPT_RC2('card 4111', 'pass-phrase', 'usual');", "scalar/encrypt-rc2"},
    {"ENCRYPT_TDES", "Encrypts a string with Triple DES using a key derived from the password.",
     "ENCRYPT_TDES(data-string [, password-string [, hint-string]])",
     "VALUES ENCRYPT_TDES('card 4111', 'pass-phrase');", "scalar/encrypt-tdes"},
    {"GETHINT",
     "Returns the password hint stored in encrypted data, or null when the data was "
     "encrypted without one.",
     "GETHINT(encrypted-data)", "SELECT GETHINT(SSN_ENC) FROM HR.PRIVATE_DATA;", "scalar/gethint"},
    {"GET_BLOB_FROM_FILE",
     "Reads a stream file of the integrated file system and returns its bytes as a "
     "BLOB. It must run under commitment control.",
     "GET_BLOB_FROM_FILE(path-name [, option])", "VALUES GET_BLOB_FROM_FILE('/home/ann/logo.png');",
     "scalar/get-blob-from-file"},
    {"GET_CLOB_FROM_FILE",
     "Reads a stream file of the integrated file system and returns its text as a "
     "CLOB in the job's character set. It must run under commitment control.",
     "GET_CLOB_FROM_FILE(path-name [, option])", "VALUES GET_CLOB_FROM_FILE('/home/ann/notes.txt');",
     "scalar/get-clob-from-file"},
    {"GET_DBCLOB_FROM_FILE",
     "Reads a stream file of the integrated file system and returns its text as a "
     "double-byte DBCLOB. It must run under commitment control.",
     "GET_DBCLOB_FROM_FILE(path-name [, option])", "VALUES GET_DBCLOB_FROM_FILE('/home/ann/notes-utf16.txt');",
     "scalar/get-dbclob-from-file"},
    {"GET_XML_FILE",
     "Reads an XML document from a stream file and returns it as a BLOB in UTF-8, "
     "ready to be parsed as XML. It must run under commitment control.",
     "GET_XML_FILE(path-name)", "VALUES XMLPARSE(DOCUMENT GET_XML_FILE('/home/ann/order.xml'));",
     "scalar/get-xml-file"},
    {"HASH",
     "Returns the hash of a value computed with the chosen algorithm: 0 MD5, 1 SHA-1, "
     "2 SHA-256, 3 SHA-512. The result is a binary string.",
     "HASH(expression, algorithm)", "VALUES HEX(HASH('abc', 2));", "scalar/hash"},
    {"HASHED_VALUE",
     "Returns the partition map index (0 to 1023) of a row of a table distributed "
     "over several nodes.",
     "HASHED_VALUE(table-designator)", "SELECT HASHED_VALUE(O), ORDER_ID FROM SALES.ORDERS O;", "scalar/hashed-value"},
    {"HASH_MD5",
     "Returns the 16-byte MD5 digest of a value as a binary string; suitable for "
     "checksums, not for security.",
     "HASH_MD5(expression)", "VALUES HEX(HASH_MD5('abc'));", "scalar/hash"},
    {"HASH_ROW",
     "Returns a hash computed over all columns of a row of a table reference; "
     "comparing these hashes finds rows that differ between two copies of a table.",
     "HASH_ROW(table-designator)", "SELECT ORDER_ID, HEX(HASH_ROW(O)) FROM SALES.ORDERS O;", "scalar/hash-row"},
    {"HASH_SHA1", "Returns the 20-byte SHA-1 digest of a value as a binary string.", "HASH_SHA1(expression)",
     "VALUES HEX(HASH_SHA1('abc'));", "scalar/hash"},
    {"HASH_SHA256", "Returns the 32-byte SHA-256 digest of a value as a binary string.", "HASH_SHA256(expression)",
     "VALUES HEX(HASH_SHA256('abc'));", "scalar/hash"},
    {"HASH_SHA512", "Returns the 64-byte SHA-512 digest of a value as a binary string.", "HASH_SHA512(expression)",
     "VALUES HEX(HASH_SHA512('abc'));", "scalar/hash"},
    {"HASH_VALUES",
     "Returns one hash computed over all its argument values taken together, for "
     "example to build a compact key from several columns.",
     "HASH_VALUES(expression, ...)", "SELECT HEX(HASH_VALUES(CUST_ID, ORDER_DATE)) FROM SALES.ORDERS;",
     "scalar/hash-values"},
    {"HEX",
     "Returns the hexadecimal form of the bytes a value is stored in: two hex digits "
     "per byte.",
     "HEX(expression)", "VALUES HEX('AB');", "scalar/hex"},
    {"HTML_ENTITY_DECODE",
     "Replaces HTML character entities such as &amp; and &lt; in a string by the "
     "characters they stand for.",
     "HTML_ENTITY_DECODE(string)", "VALUES HTML_ENTITY_DECODE('Fish &amp; Chips');", "scalar/html-entity-decode"},
    {"HTML_ENTITY_ENCODE",
     "Replaces characters that have a meaning in HTML, such as & < > and quotes, by "
     "their character entities.",
     "HTML_ENTITY_ENCODE(string)", "VALUES HTML_ENTITY_ENCODE('a < b & c');", "scalar/html-entity-encode"},
    {"INSERT",
     "Returns a string in which the given number of characters starting at a "
     "position are deleted and another string is inserted in their place.",
     "INSERT(source-string, start, length, insert-string)", "VALUES INSERT('ABCDEF', 3, 2, 'xyz');", "scalar/insert"},
    {"INSTR",
     "Returns the position of an occurrence of a search string in a source string, "
     "or 0 when it is not found; a synonym of LOCATE_IN_STRING.",
     "INSTR(source-string, search-string [, start [, instance]])", "VALUES INSTR('banana', 'an', 1, 2);",
     "scalar/locate-in-string"},
    {"LAND", "Returns the bitwise AND of two or more strings of equal length, byte by byte.",
     "LAND(expression, expression, ...)", "VALUES HEX(LAND(X'F0F0', X'FF0F'));", "scalar/land"},
    {"LCASE", "Returns the string with its letters in lower case; a synonym of LOWER.", "LCASE(string)",
     "VALUES LCASE('Hello World');", "scalar/lower"},
    {"LEFT", "Returns the leftmost characters of a string, as many as the length says.", "LEFT(string, length)",
     "SELECT LEFT(NAME, 3) FROM HR.EMPLOYEES;", "scalar/left"},
    {"LENGTH",
     "Returns the length of a value: bytes for character and binary strings, "
     "double-byte characters for graphic strings, and the storage length for other "
     "types. Trailing blanks of fixed-length strings count.",
     "LENGTH(expression)", "SELECT NAME, LENGTH(TRIM(NAME)) FROM HR.EMPLOYEES;", "scalar/length"},
    {"LNOT", "Returns the bitwise complement of a string: every bit inverted.", "LNOT(expression)",
     "VALUES HEX(LNOT(X'F0'));", "scalar/lnot"},
    {"LOCATE",
     "Returns the position of the first occurrence of a search string in a source "
     "string, optionally starting the search at a given position; 0 when not found.",
     "LOCATE(search-string, source-string [, start])", "VALUES LOCATE('na', 'banana', 4);", "scalar/locate"},
    {"LOCATE_IN_STRING",
     "Returns the position of the given occurrence of a search string in a source "
     "string; a negative start searches backwards from the end. 0 when not found.",
     "LOCATE_IN_STRING(source-string, search-string [, start [, instance]])",
     "VALUES LOCATE_IN_STRING('banana', 'a', -1);", "scalar/locate-in-string"},
    {"LOR", "Returns the bitwise OR of two or more strings of equal length, byte by byte.",
     "LOR(expression, expression, ...)", "VALUES HEX(LOR(X'F000', X'000F'));", "scalar/lor"},
    {"LOWER", "Returns the string with all its letters converted to lower case.", "LOWER(string)",
     "SELECT LOWER(EMAIL) FROM HR.EMPLOYEES;", "scalar/lower"},
    {"LPAD",
     "Pads a string on the left with blanks, or with the given pad string, up to the "
     "given length; a longer string is cut to that length.",
     "LPAD(string, length [, pad-string])", "VALUES LPAD('42', 6, '0');", "scalar/lpad"},
    {"LTRIM", "Removes leading blanks, or leading characters from a given set, from a string.",
     "LTRIM(string [, trim-characters])", "VALUES LTRIM('   text');", "scalar/ltrim"},
    {"OCTET_LENGTH", "Returns the length of a string in bytes.", "OCTET_LENGTH(expression)",
     "VALUES OCTET_LENGTH('Zürich');", "scalar/octet-length"},
    {"OVERLAY",
     "Returns a string in which part of the source, starting at a position and "
     "running for a length, is replaced by another string.",
     "OVERLAY(source-string PLACING insert-string FROM start [FOR length])\n"
     "OVERLAY(source-string, insert-string, start [, length])",
     "VALUES OVERLAY('ABCDEF' PLACING 'xy' FROM 2 FOR 3);", "scalar/overlay"},
    {"POSITION",
     "Returns the position of the first occurrence of a search string in a source "
     "string, counted in the chosen unit; 0 when not found.",
     "POSITION(search-string IN source-string [USING {CODEUNITS16 | CODEUNITS32 | OCTETS}])",
     "VALUES POSITION('an' IN 'banana');", "scalar/position"},
    {"POSSTR",
     "Returns the position of the first occurrence of a search string within a "
     "source string, or 0 when it does not occur.",
     "POSSTR(source-string, search-string)", "VALUES POSSTR('banana', 'nan');", "scalar/posstr"},
    {"REGEXP_COUNT", "Returns how many times a regular expression matches in a string.",
     "REGEXP_COUNT(source-string, pattern [, start [, flags]])", "VALUES REGEXP_COUNT('a1b22c333', '[0-9]+');",
     "scalar/regexp-count"},
    {"REGEXP_EXTRACT",
     "Returns the substring that matches a regular expression; a synonym of "
     "REGEXP_SUBSTR.",
     "REGEXP_EXTRACT(source-string, pattern [, start [, occurrence [, flags [, group]]]])",
     "VALUES REGEXP_EXTRACT('order 4711 shipped', '[0-9]+');", "scalar/regexp-substr"},
    {"REGEXP_INSTR",
     "Returns the position where an occurrence of a regular expression starts, or "
     "where it ends when the return option is 1; 0 when there is no match.",
     "REGEXP_INSTR(source-string, pattern [, start [, occurrence [, return-option\n"
     "  [, flags [, group]]]]])",
     "VALUES REGEXP_INSTR('abc123def', '[0-9]');", "scalar/regexp-instr"},
    {"REGEXP_MATCH_COUNT",
     "Returns how many times a regular expression matches in a string; a synonym of "
     "REGEXP_COUNT.",
     "REGEXP_MATCH_COUNT(source-string, pattern [, start [, flags]])", "VALUES REGEXP_MATCH_COUNT('a,b,,c', ',');",
     "scalar/regexp-count"},
    {"REGEXP_REPLACE",
     "Returns the string with matches of a regular expression replaced; the "
     "replacement may refer to capture groups as \\1 to \\9.",
     "REGEXP_REPLACE(source-string, pattern [, replacement [, start [, occurrence\n"
     "  [, flags]]]])",
     "VALUES REGEXP_REPLACE('2024-05-01', '([0-9]+)-([0-9]+)-([0-9]+)', '\\3.\\2.\\1');", "scalar/regexp-replace"},
    {"REGEXP_SUBSTR",
     "Returns the substring that matches a regular expression, or one of its capture "
     "groups; null when there is no match.",
     "REGEXP_SUBSTR(source-string, pattern [, start [, occurrence [, flags [, group]]]])",
     "VALUES REGEXP_SUBSTR('order 4711 shipped', '[0-9]+');", "scalar/regexp-substr"},
    {"REPEAT", "Returns a string made of the argument repeated the given number of times.", "REPEAT(string, count)",
     "VALUES REPEAT('-', 20);", "scalar/repeat"},
    {"REPLACE",
     "Replaces every occurrence of a search string in a source string by a "
     "replacement string (by nothing when the replacement is left out).",
     "REPLACE(source-string, search-string [, replace-string])", "VALUES REPLACE('2024/05/01', '/', '-');",
     "scalar/replace"},
    {"RIGHT", "Returns the rightmost characters of a string, as many as the length says.", "RIGHT(string, length)",
     "SELECT RIGHT(PHONE, 4) FROM HR.EMPLOYEES;", "scalar/right"},
    {"RPAD",
     "Pads a string on the right with blanks, or with the given pad string, up to the "
     "given length; a longer string is cut to that length.",
     "RPAD(string, length [, pad-string])", "VALUES RPAD('AB', 5, '.');", "scalar/rpad"},
    {"RTRIM",
     "Removes trailing blanks, or trailing characters from a given set, from a "
     "string.",
     "RTRIM(string [, trim-characters])", "SELECT RTRIM(NAME) FROM HR.EMPLOYEES;", "scalar/rtrim"},
    {"SCORE",
     "Text search: returns how well the column's document matches the search "
     "argument, as a DOUBLE from 0 (no match) up to 1. The column needs a text "
     "search index.",
     "SCORE(column-name, search-argument [, search-options])",
     "SELECT DOC_ID, SCORE(BODY, 'invoice') AS S\n"
     "FROM ARCHIVE.LETTERS ORDER BY S DESC;",
     "scalar/score"},
    {"SOUNDEX",
     "Returns a four-character code for the sound of a string in English, so that "
     "names that sound alike get the same code.",
     "SOUNDEX(string)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE SOUNDEX(NAME) = SOUNDEX('Meier');",
     "scalar/soundex"},
    {"SPACE", "Returns a string of the given number of blanks.", "SPACE(count)", "VALUES 'A' || SPACE(3) || 'B';",
     "scalar/space"},
    {"STRIP",
     "Removes blanks, or the given character, from both ends of a string, or only "
     "from the leading or the trailing end.",
     "STRIP(string [, {BOTH | B | LEADING | L | TRAILING | T} [, strip-character]])",
     "VALUES STRIP('000123', LEADING, '0');", "scalar/strip"},
    {"STRLEFT", "Returns the leftmost characters of a string; a synonym of LEFT.", "STRLEFT(string, length)",
     "VALUES STRLEFT('ABCDEF', 2);", "scalar/left"},
    {"STRPOS",
     "Returns the position of the first occurrence of a search string in a source "
     "string, or 0; a synonym of POSSTR.",
     "STRPOS(source-string, search-string)", "VALUES STRPOS('banana', 'nan');", "scalar/posstr"},
    {"STRRIGHT", "Returns the rightmost characters of a string; a synonym of RIGHT.", "STRRIGHT(string, length)",
     "VALUES STRRIGHT('ABCDEF', 2);", "scalar/right"},
    {"SUBSTR",
     "Returns the part of a string that starts at a position (1 is the first "
     "character) and runs for the given length, or to the end when no length is "
     "given.",
     "SUBSTR(string, start [, length])", "VALUES SUBSTR('ABCDEF', 2, 3);", "scalar/substr"},
    {"SUBSTRING",
     "Returns the part of a string from a start position for a length, counted in "
     "the chosen unit; the end of the argument limits the result.",
     "SUBSTRING(string FROM start [FOR length] [USING {CODEUNITS16 | CODEUNITS32 | OCTETS}])\n"
     "SUBSTRING(string, start [, length])",
     "VALUES SUBSTRING('ABCDEF' FROM 2 FOR 3);", "scalar/substring"},
    {"TRANSLATE",
     "Replaces characters of a string one by one: each character found in the from "
     "string becomes the character at the same place in the to string. With only one "
     "argument the string is converted to upper case.",
     "TRANSLATE(string [, to-string, from-string [, pad-character]])", "VALUES TRANSLATE('2024/05/01', '-', '/');",
     "scalar/translate"},
    {"TRIM",
     "Removes blanks, or the given characters, from both ends of a string, or only "
     "from the leading or trailing end.",
     "TRIM([[BOTH | LEADING | TRAILING] [trim-characters] FROM] string)", "VALUES TRIM(LEADING '0' FROM '000123');",
     "scalar/trim"},
    {"UCASE", "Returns the string with its letters in upper case; a synonym of UPPER.", "UCASE(string)",
     "VALUES UCASE('Hello World');", "scalar/upper"},
    {"UPPER", "Returns the string with all its letters converted to upper case.", "UPPER(string)",
     "SELECT NAME FROM HR.EMPLOYEES\n"
     "WHERE UPPER(NAME) LIKE 'SM%';",
     "scalar/upper"},
    {"URL_DECODE",
     "Decodes a percent-encoded URL string: each %hh sequence becomes the byte it "
     "stands for.",
     "URL_DECODE(string)", "VALUES URL_DECODE('a%20b%26c');", "scalar/url-decode"},
    {"URL_ENCODE",
     "Percent-encodes the characters of a string that are not allowed as they are in "
     "a URL, such as blanks and ampersands.",
     "URL_ENCODE(string)", "VALUES URL_ENCODE('a b&c');", "scalar/url-encode"},
    {"VERIFY_GROUP_FOR_USER",
     "Returns 1 when the user profile is one of the listed profiles or belongs to one "
     "of the listed group profiles, otherwise 0; used in row permissions and column "
     "masks.",
     "VERIFY_GROUP_FOR_USER(user-expression, group-name, ...)",
     "VALUES VERIFY_GROUP_FOR_USER(SESSION_USER, 'PAYROLL', 'HRADMIN');", "scalar/verify-group-for-user"},
    {"XOR",
     "Returns the bitwise exclusive OR of two or more strings of equal length, byte "
     "by byte.",
     "XOR(expression, expression, ...)", "VALUES HEX(XOR(X'FF00', X'0F0F'));", "scalar/xor"},
};

}  // namespace

// The span does not own the rows; it views the static array above, which lives as long as the
// program. Its length comes from the array type, so a new row needs no count changed elsewhere,
// though each row uses one step of the walk budget in the hover lookups. The extern declaration in
// keyword_docs.hpp gives this const object external linkage; without that include it would be
// local to this source file and the lookups would not link. With constinit it is set before any
// dynamic initializer runs, so start-up code elsewhere can read it.
constinit const std::span<const KeywordDoc> STRING_FUNCTION_DOCS{kStringFunctionDocs};

}  // namespace devoro::lsp::keyword_hover
