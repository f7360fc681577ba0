// The documented built-in function signatures. Parameter ranges index the label in
// UTF-16 code units.
#include <algorithm>

#include "DEVORO/src/lsp/signature_help/function_signature.hpp"

namespace devoro::lsp::signature_help {
namespace {

// Argument texts that several functions share are named once here, so an edit shows up under each
// signature that uses the constant. This one serves ABS, ABSVAL, CEIL, CEILING, FLOOR and SIGN;
// SQRT has its own text because it adds a limit on the value.
constexpr std::string_view kNumericArgument =
    "The numeric value. Supported string arguments are converted to double-precision floating point.";
// Shared by LCASE, LOWER, UCASE and UPPER, so the wording must hold for both directions of case
// conversion.
constexpr std::string_view kStringArgument =
    "The character or graphic string to convert. Characters without a case form are kept as they are.";
constexpr std::string_view kDividend = "The dividend: the number to divide. Both arguments must be numbers.";
constexpr std::string_view kDivisor = "The divisor; it must not be zero.";
constexpr std::string_view kBase = "The base: the number to raise.";
constexpr std::string_view kExponent = "The exponent. A negative base needs a whole-number exponent.";
// Used for the first argument of COALESCE and IFNULL. NULLIF has its own text, since it returns
// its first argument on inequality rather than on non-null.
constexpr std::string_view kFirstValue =
    "The value returned when it is not null. Every argument must have a compatible data type.";
constexpr std::string_view kSecondValue = "The value returned when the first argument is null.";

// Each entry is text, start, end, counted by hand against the label in kSignatures. In
// "ABS(expression)" the name and parenthesis take 4 units and "expression" takes 10, giving 4 to
// 14. Nothing here checks the numbers, so a changed label needs its ranges recounted. The labels
// are plain ASCII, so bytes and UTF-16 units agree.
constexpr SignatureParameter kAbs[] = {{kNumericArgument, 4, 14}};
constexpr SignatureParameter kAbsval[] = {{kNumericArgument, 7, 17}};
constexpr SignatureParameter kCeil[] = {{kNumericArgument, 5, 15}};
constexpr SignatureParameter kCeiling[] = {{kNumericArgument, 8, 18}};
// In the label, "expression-1" covers 9 to 21, the comma and space take two units, "expression-2"
// covers 23 to 35, and the "..." itself is the third parameter at 37 to 40. That last entry stands
// for the third and later arguments, which is why the COALESCE row is the one marked variadic.
constexpr SignatureParameter kCoalesce[] = {
    {kFirstValue, 9, 21},
    {"The value tried when expression-1 is null.", 23, 35},
    {"Further values, tried in order while all earlier arguments are null.", 37, 40}};
constexpr SignatureParameter kFloor[] = {{kNumericArgument, 6, 16}};
constexpr SignatureParameter kIfnull[] = {{kFirstValue, 7, 19}, {kSecondValue, 21, 33}};
constexpr SignatureParameter kLcase[] = {{kStringArgument, 6, 16}};
constexpr SignatureParameter kLower[] = {{kStringArgument, 6, 16}};
constexpr SignatureParameter kMod[] = {{kDividend, 4, 16}, {kDivisor, 18, 30}};
// Same ranges as kIfnull, because both names have six letters and the argument labels match; only
// the texts differ.
constexpr SignatureParameter kNullif[] = {
    {"The value returned when the two arguments are not equal.", 7, 19},
    {"The value compared with expression-1; when they are equal the result is null.", 21, 33}};
constexpr SignatureParameter kPow[] = {{kBase, 4, 16}, {kExponent, 18, 30}};
constexpr SignatureParameter kPower[] = {{kBase, 6, 18}, {kExponent, 20, 32}};
constexpr SignatureParameter kSign[] = {{kNumericArgument, 5, 15}};
constexpr SignatureParameter kSqrt[] = {{"The numeric value; it must not be negative.", 5, 15}};
constexpr SignatureParameter kUcase[] = {{kStringArgument, 6, 16}};
constexpr SignatureParameter kUpper[] = {{kStringArgument, 6, 16}};
constexpr SignatureParameter kYear[] = {
    {"A date, a timestamp, a string holding one, or a date or timestamp duration.", 5, 15}};

// Rows must stay in ascending byte order of name, because find_signature does a binary search; a
// misplaced row could make lookups miss. A name that is a prefix of another comes first, as CEIL
// before CEILING and POW before POWER. Synonyms have their own row and label but share a topic:
// ABSVAL points to "scalar/abs". The parameter spans refer to the arrays above, which have static
// storage, so they stay valid for the whole run.
constexpr FunctionSignature kSignatures[] = {
    {"ABS", "ABS(expression)", kAbs, "ZID i SQL built-in: returns the absolute value of a number.", "scalar/abs",
     false},
    {"ABSVAL", "ABSVAL(expression)", kAbsval,
     "ZID i SQL built-in: returns the absolute value of a number; a synonym for ABS.", "scalar/abs", false},
    {"CEIL", "CEIL(expression)", kCeil,
     "ZID i SQL built-in: returns the smallest whole number greater than or equal to the argument; a synonym "
     "for CEILING.",
     "scalar/ceiling", false},
    {"CEILING", "CEILING(expression)", kCeiling,
     "ZID i SQL built-in: returns the smallest whole number greater than or equal to the argument.", "scalar/ceiling",
     false},
    {"COALESCE", "COALESCE(expression-1, expression-2, ...)", kCoalesce,
     "ZID i SQL built-in: returns the first argument that is not null; null only when every argument is null.",
     "scalar/coalesce", true},
    {"FLOOR", "FLOOR(expression)", kFloor,
     "ZID i SQL built-in: returns the largest whole number less than or equal to the argument.", "scalar/floor", false},
    {"IFNULL", "IFNULL(expression-1, expression-2)", kIfnull,
     "ZID i SQL built-in: returns the first argument unless it is null, then the second; COALESCE with two "
     "arguments.",
     "scalar/ifnull", false},
    {"LCASE", "LCASE(expression)", kLcase, "ZID i SQL built-in: returns the string in lower case; a synonym for LOWER.",
     "scalar/lower", false},
    {"LOWER", "LOWER(expression)", kLower, "ZID i SQL built-in: returns the string with all its letters in lower case.",
     "scalar/lower", false},
    {"MOD", "MOD(expression-1, expression-2)", kMod,
     "ZID i SQL built-in: returns the remainder of dividing the first argument by the second, with the sign of "
     "the first.",
     "scalar/mod", false},
    {"NULLIF", "NULLIF(expression-1, expression-2)", kNullif,
     "ZID i SQL built-in: returns null when the two arguments are equal, otherwise the first argument.",
     "scalar/nullif", false},
    {"POW", "POW(expression-1, expression-2)", kPow,
     "ZID i SQL built-in: returns the first argument raised to the power of the second; a synonym for POWER.",
     "scalar/power", false},
    {"POWER", "POWER(expression-1, expression-2)", kPower,
     "ZID i SQL built-in: returns the first argument raised to the power of the second.", "scalar/power", false},
    {"SIGN", "SIGN(expression)", kSign,
     "ZID i SQL built-in: returns -1, 0 or 1 for a negative, zero or positive argument.", "scalar/sign", false},
    {"SQRT", "SQRT(expression)", kSqrt, "ZID i SQL built-in: returns the square root of a number.", "scalar/sqrt",
     false},
    {"UCASE", "UCASE(expression)", kUcase, "ZID i SQL built-in: returns the string in upper case; a synonym for UPPER.",
     "scalar/upper", false},
    {"UPPER", "UPPER(expression)", kUpper, "ZID i SQL built-in: returns the string with all its letters in upper case.",
     "scalar/upper", false},
    {"YEAR", "YEAR(expression)", kYear,
     "ZID i SQL built-in: returns the year part of a date, a timestamp or a duration.", "scalar/year", false},
};

}  // namespace

// The header's extern declaration gives this const object external linkage. constinit requires
// constant initialization, so initializers in other source files can already read it.
constinit const std::span<const FunctionSignature> FUNCTION_SIGNATURES{kSignatures};

// The result points into the static table, so callers must not free it and may keep it. No case
// folding is done: "abs" sorts after every upper-case name and yields null, so the caller must
// pass upper case.
const FunctionSignature* find_signature(std::string_view name) {
    const auto it = std::lower_bound(std::begin(kSignatures), std::end(kSignatures), name,
                                     [](const FunctionSignature& s, std::string_view n) { return s.name < n; });
    // lower_bound gives the first name not less than the one sought, which need not be equal:
    // "CEI" lands on CEIL and is rejected by the comparison. The end check comes first because a
    // name past YEAR has no row to read.
    return it != std::end(kSignatures) && it->name == name ? &*it : nullptr;
}

// The summary is copied into a new string, so the static table stays unchanged and the result
// belongs to the caller. The link is built from the topic on each call, so it follows the site
// passed in.
std::string signature_documentation(const FunctionSignature& signature, const DocumentationSite& site) {
    std::string out(signature.summary);
    out.push_back('\n');
    out.append(site.link(signature.topic));
    return out;
}

}  // namespace devoro::lsp::signature_help
