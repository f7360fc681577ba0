// Documentation of the array, DATALINK and XML functions.
#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"

namespace devoro::lsp::keyword_hover {
namespace {

// Three groups follow one another: array functions, DATALINK functions, then XML functions. Names
// ascend within each group but not across the table, since TRIM_ARRAY comes before DLCOMMENT, so a
// binary search over the whole table would miss entries. Topic paths begin with scalar/ in the
// first two groups and xml/ in the last, and synonyms share one: ARRAY_TRIM and TRIM_ARRAY both
// carry scalar/trim-array. CARDINALITY is not a synonym of MAX_CARDINALITY: an array declared with
// 10 places and holding 3 elements gives 3 and 10. Quotes in the XML samples are escaped for C++
// and reach the reader as plain SQL quotes.
constexpr KeywordDoc kArrayDatalinkXmlFunctionDocs[] = {
    {"ARRAY_MAX_CARDINALITY",
     "Returns the maximum number of elements the array's type allows, as declared in "
     "CREATE TYPE ... ARRAY[n].",
     "ARRAY_MAX_CARDINALITY(array-expression)", "SET MAX_ITEMS = ARRAY_MAX_CARDINALITY(ITEM_LIST);",
     "scalar/array-max-cardinality"},
    {"ARRAY_TRIM",
     "Returns a copy of an array with the given number of elements removed from its "
     "end.",
     "ARRAY_TRIM(array-expression, number-of-elements)", "SET ITEM_LIST = ARRAY_TRIM(ITEM_LIST, 1);",
     "scalar/trim-array"},
    {"CARDINALITY", "Returns the number of elements an array holds at present.", "CARDINALITY(array-expression)",
     "SET N = CARDINALITY(ITEM_LIST);", "scalar/cardinality"},
    {"MAX_CARDINALITY",
     "Returns the maximum number of elements the array's type allows; a synonym of "
     "ARRAY_MAX_CARDINALITY.",
     "MAX_CARDINALITY(array-expression)", "SET MAX_ITEMS = MAX_CARDINALITY(ITEM_LIST);",
     "scalar/array-max-cardinality"},
    {"TRIM_ARRAY",
     "Returns a copy of an array with the given number of elements removed from its "
     "end; a synonym of ARRAY_TRIM.",
     "TRIM_ARRAY(array-expression, number-of-elements)", "SET ITEM_LIST = TRIM_ARRAY(ITEM_LIST, 2);",
     "scalar/trim-array"},
    {"DLCOMMENT", "Returns the comment stored in a DATALINK value.", "DLCOMMENT(datalink-expression)",
     "SELECT DLCOMMENT(PHOTO) FROM HR.BADGES;", "scalar/dlcomment"},
    {"DLLINKTYPE", "Returns the link type of a DATALINK value, which is 'URL'.", "DLLINKTYPE(datalink-expression)",
     "SELECT DLLINKTYPE(PHOTO) FROM HR.BADGES;", "scalar/dllinktype"},
    {"DLURLCOMPLETE", "Returns the complete URL of a DATALINK value, including any access token.",
     "DLURLCOMPLETE(datalink-expression)", "SELECT DLURLCOMPLETE(PHOTO) FROM HR.BADGES;", "scalar/dlurlcomplete"},
    {"DLURLPATH",
     "Returns the path and file name of a DATALINK value's URL, including any access "
     "token.",
     "DLURLPATH(datalink-expression)", "SELECT DLURLPATH(PHOTO) FROM HR.BADGES;", "scalar/dlurlpath"},
    {"DLURLPATHONLY",
     "Returns the path and file name of a DATALINK value's URL, without an access "
     "token.",
     "DLURLPATHONLY(datalink-expression)", "SELECT DLURLPATHONLY(PHOTO) FROM HR.BADGES;", "scalar/dlurlpathonly"},
    {"DLURLSCHEME",
     "Returns the scheme of a DATALINK value's URL, such as 'HTTP' or 'FILE', in "
     "upper case.",
     "DLURLSCHEME(datalink-expression)", "SELECT DLURLSCHEME(PHOTO) FROM HR.BADGES;", "scalar/dlurlscheme"},
    {"DLURLSERVER", "Returns the server (host name) part of a DATALINK value's URL, in upper case.",
     "DLURLSERVER(datalink-expression)", "SELECT DLURLSERVER(PHOTO) FROM HR.BADGES;", "scalar/dlurlserver"},
    {"DLVALUE",
     "Builds a DATALINK value from a URL, with an optional link type and comment; "
     "used when inserting or updating DATALINK columns.",
     "DLVALUE(data-location [, link-type [, comment]])",
     "INSERT INTO HR.BADGES (EMP_ID, PHOTO)\n"
     "VALUES (7, DLVALUE('file://host/photos/7.jpg', 'URL', 'badge photo'));",
     "scalar/dlvalue"},
    {"XMLATTRIBUTES",
     "Inside XMLELEMENT, makes attributes of the new element from expressions; each "
     "attribute is named by AS or by its column name, and null values produce no "
     "attribute.",
     "XMLELEMENT(NAME element-name, XMLATTRIBUTES(expression [AS attribute-name], ...), ...)",
     "SELECT XMLELEMENT(NAME \"emp\", XMLATTRIBUTES(EMP_ID AS \"id\"), NAME)\n"
     "FROM HR.EMPLOYEES;",
     "xml/xmlattributes"},
    {"XMLCOMMENT", "Returns an XML comment node whose text is the argument.", "XMLCOMMENT(string-expression)",
     "VALUES XMLCOMMENT('generated nightly');", "xml/xmlcomment"},
    {"XMLCONCAT",
     "Returns the concatenation of two or more XML values as one XML sequence; null "
     "arguments are left out.",
     "XMLCONCAT(xml-expression, xml-expression, ...)",
     "VALUES XMLCONCAT(XMLELEMENT(NAME \"a\", 1), XMLELEMENT(NAME \"b\", 2));", "xml/xmlconcat"},
    {"XMLDOCUMENT",
     "Wraps an XML value in a document node, making it a well-formed XML document "
     "that can be stored in an XML column.",
     "XMLDOCUMENT(xml-expression)", "VALUES XMLDOCUMENT(XMLELEMENT(NAME \"order\", 42));", "xml/xmldocument"},
    {"XMLELEMENT",
     "Builds an XML element with the given name, optional namespace declarations and "
     "attributes, and content made from the remaining arguments.",
     "XMLELEMENT(NAME element-name [, XMLNAMESPACES(...)] [, XMLATTRIBUTES(...)]\n"
     "  [, content-expression, ...])",
     "SELECT XMLELEMENT(NAME \"customer\", NAME) FROM SALES.CUSTOMERS;", "xml/xmlelement"},
    {"XMLFOREST",
     "Returns a sequence of XML elements, one for each non-null argument, named by AS "
     "or by the column name.",
     "XMLFOREST([XMLNAMESPACES(...),] expression [AS element-name], ...)",
     "SELECT XMLFOREST(EMP_ID AS \"id\", NAME AS \"name\") FROM HR.EMPLOYEES;", "xml/xmlforest"},
    {"XMLNAMESPACES",
     "Declares XML namespace prefixes, or the default namespace, for the elements "
     "built by XMLELEMENT or XMLFOREST.",
     "XMLNAMESPACES({namespace-uri AS prefix | DEFAULT namespace-uri | NO DEFAULT}, ...)",
     "VALUES XMLELEMENT(NAME \"o:order\",\n"
     "  XMLNAMESPACES('http://example.com/order' AS \"o\"), 42);",
     "xml/xmlnamespaces"},
    {"XMLPARSE",
     "Parses a character or binary string holding a well-formed XML document and "
     "returns an XML value; boundary whitespace is stripped unless PRESERVE "
     "WHITESPACE is given.",
     "XMLPARSE(DOCUMENT string-expression [STRIP WHITESPACE | PRESERVE WHITESPACE])",
     "VALUES XMLPARSE(DOCUMENT '<order id=\"42\"><qty>3</qty></order>');", "xml/xmlparse"},
    {"XMLPI",
     "Returns an XML processing instruction node with the given target name and "
     "optional content.",
     "XMLPI(NAME pi-name [, string-expression])",
     "VALUES XMLPI(NAME \"xml-stylesheet\", 'href=\"order.xsl\" type=\"text/xsl\"');", "xml/xmlpi"},
    {"XMLROW",
     "Returns an XML element for a row: a row element holding one child element per "
     "argument, or attributes with OPTION AS ATTRIBUTES.",
     "XMLROW(expression [AS name], ... [OPTION {ROW row-name | AS ATTRIBUTES}, ...])",
     "SELECT XMLROW(EMP_ID, NAME OPTION ROW \"employee\") FROM HR.EMPLOYEES;", "xml/xmlrow"},
    {"XMLSERIALIZE",
     "Turns an XML value into a character or binary string of the given type, with "
     "or without an XML declaration.",
     "XMLSERIALIZE([CONTENT] xml-expression AS data-type\n"
     "  [VERSION '1.0'] [EXCLUDING XMLDECLARATION | INCLUDING XMLDECLARATION])",
     "SELECT XMLSERIALIZE(XMLELEMENT(NAME \"name\", NAME) AS VARCHAR(200))\n"
     "FROM HR.EMPLOYEES;",
     "xml/xmlserialize"},
    {"XMLTEXT",
     "Returns an XML text node holding the argument, with characters such as < and & "
     "escaped as needed.",
     "XMLTEXT(string-expression)", "VALUES XMLELEMENT(NAME \"note\", XMLTEXT('a < b'));", "xml/xmltext"},
    {"XMLVALIDATE",
     "Checks an XML document against a registered XML schema and returns it, with "
     "default values added, or fails when it is not valid.",
     "XMLVALIDATE([DOCUMENT] xml-expression ACCORDING TO XMLSCHEMA ID schema-name)",
     "SELECT XMLVALIDATE(DOC ACCORDING TO XMLSCHEMA ID SALES.ORDER_XSD)\n"
     "FROM SALES.ORDER_DOCS;",
     "xml/xmlvalidate"},
    {"XSLTRANSFORM",
     "Transforms an XML document with an XSLT style sheet and returns the result as "
     "XML or as a string of the type given by AS.",
     "XSLTRANSFORM(xml-document USING stylesheet [WITH parameters] [AS data-type])",
     "SELECT XSLTRANSFORM(DOC USING STYLE AS CLOB(1M))\n"
     "FROM SALES.ORDER_DOCS, SALES.ORDER_STYLES;",
     "xml/xsltransform"},
};

}  // namespace

// Declared const at namespace scope, this name would be local to the file by default;
// documentation_tables() in another file can use it because the included header declares it first.
// Removing that declaration would leave the definition here invisible to the linker. The one span
// covers all three groups without marking where one ends, so code that needs only the XML entries
// has to tell them apart by their contents, for example by the xml/ prefix of the topic path.
constinit const std::span<const KeywordDoc> ARRAY_DATALINK_XML_FUNCTION_DOCS{kArrayDatalinkXmlFunctionDocs};

}  // namespace devoro::lsp::keyword_hover
