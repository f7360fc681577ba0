// Documentation of the miscellaneous functions: row and partition identity, unique
// value generators, message queues and HTTP requests.
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Holds the hover text for the miscellaneous SQL functions as a compile-time table, which the span
// at the end of the file exposes. Each row gives, in order, the name, description, call syntax,
// example and documentation path. Adjacent literals join without a separator, so a wrapped
// description needs its trailing space ("the same " then "value as"), and a comma between the
// pieces would shift the later fields. Examples use \n for line breaks instead. The path is not a
// unique key: NODENAME shares "scalar/dbpartitionname" with DBPARTITIONNAME. Rows are grouped by
// topic, not sorted (DATAPARTITIONNAME follows WRAP), so a binary search by name would fail.
constexpr KeywordDoc kMiscFunctionDocs[] = {
    {"DATABASE",
     "Returns the name of the relational database the job is connected to, the same "
     "value as CURRENT SERVER.",
     "DATABASE()", "VALUES DATABASE();", "scalar/database"},
    {"IDENTITY_VAL_LOCAL",
     "Returns the identity column value most recently assigned by a single-row "
     "INSERT at the current nesting level of the job; null when there is none.",
     "IDENTITY_VAL_LOCAL()",
     "INSERT INTO SALES.ORDERS (CUST_ID) VALUES (42);\n"
     "VALUES IDENTITY_VAL_LOCAL();",
     "scalar/identity-val-local"},
    {"RAISE_ERROR",
     "Raises an SQL error with the given SQLSTATE and message text; usable wherever "
     "an expression is allowed, for example in a CASE branch.",
     "RAISE_ERROR(sqlstate-string, message-string)",
     "SELECT CASE WHEN QTY >= 0 THEN QTY\n"
     "  ELSE RAISE_ERROR('75001', 'negative quantity') END\n"
     "FROM STOCK.PARTS;",
     "scalar/raise-error"},
    {"RID",
     "Returns the relative record number of a row as a BIGINT; for a partitioned "
     "table the number identifies the row within its partition.",
     "RID(table-designator)", "SELECT RID(O), ORDER_ID FROM SALES.ORDERS O;", "scalar/rid"},
    {"RRN",
     "Returns the relative record number of a row: its position in the table's "
     "physical file member.",
     "RRN(table-designator)",
     "SELECT RRN(O), ORDER_ID FROM SALES.ORDERS O\n"
     "WHERE RRN(O) BETWEEN 100 AND 200;",
     "scalar/rrn"},
    {"TABLE_NAME",
     "Returns the unqualified name of the table or view an alias refers to; a name "
     "that is not an alias is returned unchanged.",
     "TABLE_NAME(object-name [, schema-name])", "VALUES TABLE_NAME('ORDERS_ALIAS', 'SALES');", "scalar/table-name"},
    {"TABLE_SCHEMA",
     "Returns the schema name of the table or view an alias refers to; for a name "
     "that is not an alias, the given schema.",
     "TABLE_SCHEMA(object-name [, schema-name])", "VALUES TABLE_SCHEMA('ORDERS_ALIAS', 'SALES');",
     "scalar/table-schema"},
    {"WRAP",
     "Returns an obfuscated form of a CREATE FUNCTION, CREATE PROCEDURE or CREATE "
     "TRIGGER statement; running the wrapped statement creates the routine without "
     "revealing its body.",
     "WRAP(object-definition-string)",
     "VALUES WRAP('CREATE FUNCTION SALES.TAX (P DECIMAL(9, 2)) RETURNS DECIMAL(9, 2)\n"
     "  RETURN P * 0.2');",
     "scalar/wrap"},
    {"DATAPARTITIONNAME",
     "Returns the name of the data partition (member) that holds a row of a "
     "partitioned table.",
     "DATAPARTITIONNAME(table-designator)",
     "SELECT DATAPARTITIONNAME(O), COUNT(*) FROM SALES.ORDERS O\n"
     "GROUP BY DATAPARTITIONNAME(O);",
     "scalar/datapartitionname"},
    {"DATAPARTITIONNUM",
     "Returns the number of the data partition that holds a row of a partitioned "
     "table, counting from 0.",
     "DATAPARTITIONNUM(table-designator)", "SELECT DATAPARTITIONNUM(O), ORDER_ID FROM SALES.ORDERS O;",
     "scalar/datapartitionnum"},
    {"DBPARTITIONNAME",
     "Returns the name of the relational database (node) that holds a row of a "
     "distributed table.",
     "DBPARTITIONNAME(table-designator)", "SELECT DBPARTITIONNAME(O), ORDER_ID FROM SALES.ORDERS O;",
     "scalar/dbpartitionname"},
    {"NODENAME",
     "Returns the name of the relational database that holds a row of a distributed "
     "table; a synonym of DBPARTITIONNAME.",
     "NODENAME(table-designator)", "SELECT NODENAME(O), ORDER_ID FROM SALES.ORDERS O;", "scalar/dbpartitionname"},
    {"DBPARTITIONNUM",
     "Returns the node number of the database partition that holds a row of a "
     "distributed table.",
     "DBPARTITIONNUM(table-designator)", "SELECT DBPARTITIONNUM(O), ORDER_ID FROM SALES.ORDERS O;",
     "scalar/dbpartitionnum"},
    {"NODENUMBER",
     "Returns the node number of the partition that holds a row of a distributed "
     "table; a synonym of DBPARTITIONNUM.",
     "NODENUMBER(table-designator)", "SELECT NODENUMBER(O), ORDER_ID FROM SALES.ORDERS O;", "scalar/dbpartitionnum"},
    {"GENERATE_UNIQUE",
     "Returns a 13-byte bit-data value that is unique across all calls on the "
     "system; it includes a timestamp, so later values sort higher.",
     "GENERATE_UNIQUE()",
     "INSERT INTO AUDIT.EVENTS (EVENT_KEY, TEXT)\n"
     "VALUES (GENERATE_UNIQUE(), 'login');",
     "scalar/generate-unique"},
    {"GENERATE_UUID",
     "Returns a new random universally unique identifier as a 36-character string in "
     "the usual hyphenated form.",
     "GENERATE_UUID()", "VALUES GENERATE_UUID();", "scalar/generate-uuid"},
    {"GENERATE_UUID_BINARY", "Returns a new random universally unique identifier as a 16-byte binary value.",
     "GENERATE_UUID_BINARY()", "VALUES HEX(GENERATE_UUID_BINARY());", "scalar/generate-uuid"},
    {"MQREAD",
     "Returns the message at the head of a message queue without removing it; the "
     "service and policy name the queue and how to reach it.",
     "MQREAD([receive-service [, service-policy]])", "VALUES MQREAD('ORDERS.IN', 'DEFAULT.POLICY');", "scalar/mqread"},
    {"MQREADCLOB",
     "Returns the message at the head of a message queue as a CLOB, without removing "
     "it.",
     "MQREADCLOB([receive-service [, service-policy]])", "VALUES MQREADCLOB('ORDERS.IN');", "scalar/mqread"},
    {"MQRECEIVE",
     "Returns the message at the head of a message queue and removes it from the "
     "queue; a correlation identifier selects a particular message.",
     "MQRECEIVE([receive-service [, service-policy [, correlation-id]]])",
     "VALUES MQRECEIVE('ORDERS.IN', 'DEFAULT.POLICY', 'REQ42');", "scalar/mqreceive"},
    {"MQRECEIVECLOB",
     "Returns the message at the head of a message queue as a CLOB and removes it "
     "from the queue.",
     "MQRECEIVECLOB([receive-service [, service-policy [, correlation-id]]])", "VALUES MQRECEIVECLOB('ORDERS.IN');",
     "scalar/mqreceive"},
    {"MQSEND",
     "Puts a message on a message queue and returns 1 on success; a correlation "
     "identifier can tie a reply to its request.",
     "MQSEND([send-service [, service-policy,]] message-data [, correlation-id])",
     "VALUES MQSEND('ORDERS.OUT', 'DEFAULT.POLICY', 'order 42 shipped', 'REQ42');", "scalar/mqsend"},
    {"HTTP_DELETE",
     "Sends an HTTP DELETE request to the URL and returns the response body as text; "
     "options given as JSON set headers, time-outs and TLS settings.",
     "HTTP_DELETE(url [, options])", "VALUES HTTP_DELETE('https://api.example.com/orders/42');",
     "scalar/http-functions"},
    {"HTTP_DELETE_BLOB",
     "Sends an HTTP DELETE request to the URL and returns the response body as "
     "binary data.",
     "HTTP_DELETE_BLOB(url [, options])", "VALUES HTTP_DELETE_BLOB('https://api.example.com/files/42');",
     "scalar/http-functions"},
    {"HTTP_GET",
     "Sends an HTTP GET request to the URL and returns the response body as text; "
     "options given as JSON set headers, time-outs and TLS settings.",
     "HTTP_GET(url [, options])",
     "VALUES HTTP_GET('https://api.example.com/orders/42',\n"
     "  '{\"headers\":{\"Accept\":\"application/json\"}}');",
     "scalar/http-functions"},
    {"HTTP_GET_BLOB",
     "Sends an HTTP GET request to the URL and returns the response body as binary "
     "data, for example an image.",
     "HTTP_GET_BLOB(url [, options])", "VALUES HTTP_GET_BLOB('https://api.example.com/logo.png');",
     "scalar/http-functions"},
    {"HTTP_PATCH",
     "Sends an HTTP PATCH request with the given body to the URL and returns the "
     "response body as text.",
     "HTTP_PATCH(url, request-body [, options])",
     "VALUES HTTP_PATCH('https://api.example.com/orders/42', '{\"status\":\"shipped\"}');", "scalar/http-functions"},
    {"HTTP_PATCH_BLOB",
     "Sends an HTTP PATCH request with a binary body to the URL and returns the "
     "response body as binary data.",
     "HTTP_PATCH_BLOB(url, request-body [, options])",
     "VALUES HTTP_PATCH_BLOB('https://api.example.com/files/42', BLOB('data'));", "scalar/http-functions"},
    {"HTTP_POST",
     "Sends an HTTP POST request with the given body to the URL and returns the "
     "response body as text.",
     "HTTP_POST(url, request-body [, options])",
     "VALUES HTTP_POST('https://api.example.com/orders', '{\"cust\":42}',\n"
     "  '{\"headers\":{\"Content-Type\":\"application/json\"}}');",
     "scalar/http-functions"},
    {"HTTP_POST_BLOB",
     "Sends an HTTP POST request with a binary body to the URL and returns the "
     "response body as binary data.",
     "HTTP_POST_BLOB(url, request-body [, options])",
     "VALUES HTTP_POST_BLOB('https://api.example.com/files', BLOB('data'));", "scalar/http-functions"},
    {"HTTP_PUT",
     "Sends an HTTP PUT request with the given body to the URL and returns the "
     "response body as text.",
     "HTTP_PUT(url, request-body [, options])", "VALUES HTTP_PUT('https://api.example.com/orders/42', '{\"qty\":3}');",
     "scalar/http-functions"},
    {"HTTP_PUT_BLOB",
     "Sends an HTTP PUT request with a binary body to the URL and returns the "
     "response body as binary data.",
     "HTTP_PUT_BLOB(url, request-body [, options])",
     "VALUES HTTP_PUT_BLOB('https://api.example.com/files/42', BLOB('data'));", "scalar/http-functions"},
};

}  // namespace

// The array has internal linkage through the unnamed namespace, so other translation units reach
// the rows through this view. The span takes its length from the array type, so adding or removing
// a row needs no change here. It copies and owns nothing, which is sound because the array has
// static storage duration and lasts as long as the program. constinit makes the build fail if the
// initialiser stops being a constant expression, so static initialisers elsewhere can read the
// span whatever order they run in. It does not imply const, hence both words. A const at namespace
// scope is itself internal unless an earlier declaration says extern.
constinit const std::span<const KeywordDoc> MISC_FUNCTION_DOCS{kMiscFunctionDocs};

}  // namespace devoro::lsp::keyword_hover
