#pragma once
// Statements with a cursor marker '|' and a readable form of keyword answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/syntax/keyword_completion.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::syntax::testing {

struct Doc {
    std::string text;
    std::uint64_t cursor = 0;
    std::vector<SqlToken> tokens;
    std::vector<const SqlToken*> refs;

    SyntaxRequest request(CompletionTrigger trigger = CompletionTrigger::Manual, bool system_naming = false) const {
        return SyntaxRequest{text, system_naming, trigger};
    }
};

// The text without its first single '|' (a doubled one is the concatenation
// operator), the cursor there (at the end without a marker),
// and its significant tokens.
Doc doc(std::string_view marked);

// "Kind" or "Kind s-e: LABEL=insert_text, ..." with blanks of insert texts shown
// as '_' and the range as columns (line:column when it is not on line 0).
std::string describe(const KeywordResult& result);
std::string describe(const KeywordCompletion& completion);
std::string describe_items(const std::vector<KeywordItem>& items);
std::string describe_range(const TextRange& range);

}  // namespace devoro::syntax::testing
