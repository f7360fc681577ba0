// Documentation of the special registers and their alternative spellings.
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Supplies the table of SQL special registers, with a separate row for each alternative spelling,
// and publishes it through one span. Rows are grouped by register rather than sorted: CURRENT DATE
// is followed by CURRENT_DATE and LOCALDATE, and all three carry the same topic path, so a binary
// search by keyword would miss rows. Keywords can hold several words separated by single spaces,
// and one can be the beginning of another: CURRENT TIME is a prefix of CURRENT TIME ZONE, which
// describes a different register. Code matching source text against these names therefore has to
// prefer the longest match over the first one.
constexpr KeywordDoc kSpecialRegisterDocs[] = {
    {"CURRENT CLIENT_ACCTNG",
     "Holds the accounting string that the client set for the connection; empty when "
     "none was set.",
     "CURRENT CLIENT_ACCTNG", "VALUES CURRENT CLIENT_ACCTNG;", "special-registers/client-acctng"},
    {"CLIENT ACCTNG",
     "Holds the client's accounting string for the connection; another spelling of "
     "CURRENT CLIENT_ACCTNG.",
     "CLIENT ACCTNG", "VALUES CLIENT ACCTNG;", "special-registers/client-acctng"},
    {"CURRENT CLIENT_APPLNAME",
     "Holds the application name that the client set for the connection; empty when "
     "none was set.",
     "CURRENT CLIENT_APPLNAME", "VALUES CURRENT CLIENT_APPLNAME;", "special-registers/client-applname"},
    {"CLIENT APPLNAME",
     "Holds the client's application name; another spelling of CURRENT "
     "CLIENT_APPLNAME.",
     "CLIENT APPLNAME", "VALUES CLIENT APPLNAME;", "special-registers/client-applname"},
    {"CURRENT CLIENT_PROGRAMID",
     "Holds the program identifier that the client set for the connection; empty "
     "when none was set.",
     "CURRENT CLIENT_PROGRAMID", "VALUES CURRENT CLIENT_PROGRAMID;", "special-registers/client-programid"},
    {"CLIENT PROGRAMID",
     "Holds the client's program identifier; another spelling of CURRENT "
     "CLIENT_PROGRAMID.",
     "CLIENT PROGRAMID", "VALUES CLIENT PROGRAMID;", "special-registers/client-programid"},
    {"CURRENT CLIENT_USERID",
     "Holds the end-user name that the client set for the connection, which can "
     "differ from the user profile the job runs under; empty when none was set.",
     "CURRENT CLIENT_USERID", "VALUES CURRENT CLIENT_USERID;", "special-registers/client-userid"},
    {"CLIENT USERID", "Holds the client's end-user name; another spelling of CURRENT CLIENT_USERID.", "CLIENT USERID",
     "VALUES CLIENT USERID;", "special-registers/client-userid"},
    {"CURRENT CLIENT_WRKSTNNAME",
     "Holds the workstation name that the client set for the connection; empty when "
     "none was set.",
     "CURRENT CLIENT_WRKSTNNAME", "VALUES CURRENT CLIENT_WRKSTNNAME;", "special-registers/client-wrkstnname"},
    {"CLIENT WRKSTNNAME",
     "Holds the client's workstation name; another spelling of CURRENT "
     "CLIENT_WRKSTNNAME.",
     "CLIENT WRKSTNNAME", "VALUES CLIENT WRKSTNNAME;", "special-registers/client-wrkstnname"},
    {"CURRENT DATE",
     "Returns the current server date. Clock-derived date/time values within one statement share a clock reading.",
     "CURRENT DATE", "VALUES CURRENT DATE;", "special-registers/current-date"},
    {"CURRENT_DATE", "Returns the current server date; another spelling of CURRENT DATE.", "CURRENT_DATE",
     "SELECT ORDER_ID FROM SALES.ORDERS\n"
     "WHERE DUE_DATE < CURRENT_DATE;",
     "special-registers/current-date"},
    {"LOCALDATE", "Returns the current server date; another spelling of CURRENT DATE.", "LOCALDATE",
     "VALUES LOCALDATE;", "special-registers/current-date"},
    {"CURRENT DEBUG MODE",
     "Holds whether SQL routines created in this connection can be debugged: "
     "'ALLOW', 'DISALLOW' or 'DISABLE'. It is changed with SET CURRENT DEBUG MODE.",
     "CURRENT DEBUG MODE",
     "SET CURRENT DEBUG MODE = ALLOW;\n"
     "VALUES CURRENT DEBUG MODE;",
     "special-registers/current-debug-mode"},
    {"CURRENT DECFLOAT ROUNDING MODE",
     "Holds the rounding mode used for decimal floating-point arithmetic, such as "
     "'ROUND_HALF_EVEN' or 'ROUND_HALF_UP'.",
     "CURRENT DECFLOAT ROUNDING MODE", "VALUES CURRENT DECFLOAT ROUNDING MODE;",
     "special-registers/current-decfloat-rounding-mode"},
    {"CURRENT DEGREE",
     "Holds the degree of parallelism the optimizer may use for dynamic queries: "
     "'ANY', 'NONE', 'MAX' or a number of tasks as text.",
     "CURRENT DEGREE",
     "SET CURRENT DEGREE = 'ANY';\n"
     "VALUES CURRENT DEGREE;",
     "special-registers/current-degree"},
    {"CURRENT IMPLICIT XMLPARSE OPTION",
     "Holds how strings are parsed when they are converted to XML without an "
     "explicit XMLPARSE: 'STRIP WHITESPACE' or 'PRESERVE WHITESPACE'.",
     "CURRENT IMPLICIT XMLPARSE OPTION", "VALUES CURRENT IMPLICIT XMLPARSE OPTION;",
     "special-registers/current-implicit-xmlparse-option"},
    {"CURRENT PATH",
     "Holds the SQL path: the ordered list of schemas searched for unqualified "
     "function, procedure and type names.",
     "CURRENT PATH",
     "SET CURRENT PATH = SALES, SYSTEM PATH;\n"
     "VALUES CURRENT PATH;",
     "special-registers/current-path"},
    {"CURRENT_PATH",
     "Holds the SQL path used to resolve unqualified routine and type names; another "
     "spelling of CURRENT PATH.",
     "CURRENT_PATH", "VALUES CURRENT_PATH;", "special-registers/current-path"},
    {"CURRENT FUNCTION PATH",
     "Holds the SQL path used to resolve unqualified routine and type names; another "
     "spelling of CURRENT PATH.",
     "CURRENT FUNCTION PATH", "VALUES CURRENT FUNCTION PATH;", "special-registers/current-path"},
    {"CURRENT SCHEMA",
     "Holds the default schema used to qualify unqualified table, view and other "
     "object names in dynamic SQL; changed with SET SCHEMA.",
     "CURRENT SCHEMA", "VALUES CURRENT SCHEMA;", "special-registers/current-schema"},
    {"CURRENT_SCHEMA",
     "Holds the default schema for unqualified object names; another spelling of "
     "CURRENT SCHEMA.",
     "CURRENT_SCHEMA", "VALUES CURRENT_SCHEMA;", "special-registers/current-schema"},
    {"CURRENT SQLID",
     "Holds the default schema for unqualified object names; another name for "
     "CURRENT SCHEMA kept for compatibility.",
     "CURRENT SQLID", "VALUES CURRENT SQLID;", "special-registers/current-schema"},
    {"CURRENT SERVER", "Holds the name of the relational database the job is connected to.", "CURRENT SERVER",
     "VALUES CURRENT SERVER;", "special-registers/current-server"},
    {"CURRENT_SERVER",
     "Holds the name of the connected relational database; another spelling of "
     "CURRENT SERVER.",
     "CURRENT_SERVER", "VALUES CURRENT_SERVER;", "special-registers/current-server"},
    {"CURRENT TEMPORAL SYSTEM_TIME",
     "Holds a timestamp, or null, that makes queries of system-period temporal tables "
     "read the rows as they were at that moment, as if FOR SYSTEM_TIME AS OF were "
     "written.",
     "CURRENT TEMPORAL SYSTEM_TIME",
     "SET CURRENT TEMPORAL SYSTEM_TIME = CURRENT TIMESTAMP - 1 DAY;\n"
     "VALUES CURRENT TEMPORAL SYSTEM_TIME;",
     "special-registers/current-temporal-system-time"},
    {"CURRENT TIME",
     "Returns the current server time of day. All clock-derived values within one "
     "statement share one clock reading.",
     "CURRENT TIME", "VALUES CURRENT TIME;", "special-registers/current-time"},
    {"CURRENT_TIME", "Returns the current server time of day; another spelling of CURRENT TIME.", "CURRENT_TIME",
     "VALUES CURRENT_TIME;", "special-registers/current-time"},
    {"LOCALTIME", "Returns the current server time of day; another spelling of CURRENT TIME.", "LOCALTIME",
     "VALUES LOCALTIME;", "special-registers/current-time"},
    {"CURRENT TIMESTAMP",
     "Returns the current server date and time; an optional precision in "
     "parentheses (0 to 12) sets the number of fractional-second digits, 6 by "
     "default. All clock-derived values within one statement share one clock "
     "reading.",
     "CURRENT TIMESTAMP [(precision)]", "VALUES CURRENT TIMESTAMP(3);", "special-registers/current-timestamp"},
    {"CURRENT_TIMESTAMP",
     "Returns the current server date and time; another spelling of CURRENT "
     "TIMESTAMP, also with an optional precision.",
     "CURRENT_TIMESTAMP [(precision)]",
     "UPDATE SALES.ORDERS SET CHANGED_AT = CURRENT_TIMESTAMP\n"
     "WHERE ORDER_ID = 1001;",
     "special-registers/current-timestamp"},
    {"LOCALTIMESTAMP",
     "Returns the current server date and time; another spelling of CURRENT "
     "TIMESTAMP, also with an optional precision.",
     "LOCALTIMESTAMP [(precision)]", "VALUES LOCALTIMESTAMP(0);", "special-registers/current-timestamp"},
    {"CURRENT TIMEZONE",
     "Holds the difference between coordinated universal time and the server's local "
     "time as a time duration (hhmmss, signed); subtracting it converts local time to "
     "UTC.",
     "CURRENT TIMEZONE", "VALUES CURRENT TIMESTAMP - CURRENT TIMEZONE;", "special-registers/current-timezone"},
    {"CURRENT_TIMEZONE",
     "Holds the server's offset from coordinated universal time as a time duration; "
     "another spelling of CURRENT TIMEZONE.",
     "CURRENT_TIMEZONE", "VALUES CURRENT_TIMEZONE;", "special-registers/current-timezone"},
    {"CURRENT TIME ZONE",
     "Holds the server's offset from coordinated universal time as a time duration; "
     "another spelling of CURRENT TIMEZONE.",
     "CURRENT TIME ZONE", "VALUES CURRENT TIME ZONE;", "special-registers/current-timezone"},
    {"CURRENT USER",
     "Holds the user profile whose authority is currently in effect, which differs "
     "from SESSION_USER inside programs that adopt their owner's authority.",
     "CURRENT USER", "VALUES CURRENT USER;", "special-registers/current-user"},
    {"CURRENT_USER",
     "Holds the user profile whose authority is currently in effect; another "
     "spelling of CURRENT USER.",
     "CURRENT_USER", "VALUES CURRENT_USER;", "special-registers/current-user"},
    {"SESSION_USER",
     "Holds the user profile of the current connection, that is, the user the job "
     "runs as.",
     "SESSION_USER",
     "SELECT * FROM HR.TIMESHEETS\n"
     "WHERE OWNER = SESSION_USER;",
     "special-registers/session-user"},
    {"SYSTEM_USER", "Holds the user profile that signed on to the server to make the connection.", "SYSTEM_USER",
     "VALUES SYSTEM_USER;", "special-registers/system-user"},
    {"USER",
     "Holds the run-time user profile of the connection; another name for "
     "SESSION_USER.",
     "USER",
     "SELECT USER FROM SALES.ORDERS\n"
     "FETCH FIRST 1 ROW ONLY;",
     "special-registers/session-user"},
};

}  // namespace

// The span's type carries no row count, so this table has the same type as other KeywordDoc spans
// whatever their lengths, and one loop or function can handle them all. Iterating it gives the
// rows in the order written above, with a register's main spelling ahead of its alternatives. The
// elements are const, so users can read the rows but not change them through the span. It must
// stay after the array in this file, since both the address and the length are taken from that
// definition.
constinit const std::span<const KeywordDoc> SPECIAL_REGISTER_DOCS{kSpecialRegisterDocs};

}  // namespace devoro::lsp::keyword_hover
