/*
 * Feeds texts to parse_json_strict and checks that it agrees with nlohmann's own parser except
 * where one object repeats a name, which must be refused by that name. A single table drives the
 * test: rows without an error are compared with the lenient parse, the rest with the exact error
 * text. Two helpers build the deeply nested inputs, which show that names are tracked per object
 * and that a thousand levels are accepted.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

// `depth` objects, each the only member of the one around it, all under the same name.
std::string nested_objects(std::size_t depth, std::string_view innermost = "1") {
  std::string text;
  // Depth 2 with the default innermost gives {"a":{"a":1}}. The braces opened here are closed by
  // the append below, so the text is balanced whenever `innermost` is.
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += innermost;
  text.append(depth, '}');
  return text;
}

std::string nested_arrays(std::size_t depth) {
  // Depth 2 gives [[]], the innermost array being empty. Depth 0 would give an empty text, which
  // is not JSON.
  return std::string(depth, '[') + std::string(depth, ']');
}

// A row that leaves `error` null expects success; otherwise the text must match in full, including
// the name between backquotes.
struct Case {
  const char* name;
  std::string text;
  const char* error = nullptr;  // else read as the lenient parser reads it
};

TEST(ParseJsonStrict, ReadsWhatTheParserReadsUnlessANameRepeats) {
  const std::vector<Case> cases{
      // Read as they are.
      {.name = "a number", .text = "42"},
      {.name = "null", .text = "null"},
      {.name = "a string", .text = R"("text")"},
      {.name = "space around the value", .text = " \n\t{\"a\":1}\r\n"},
      {.name = "empty object and array", .text = R"({"o":{},"a":[]})"},
      {.name = "one name in sibling objects", .text = R"([{"a":1},{"a":2}])"},
      {.name = "one name at every depth", .text = R"({"a":{"a":{"a":1}}})"},
      {.name = "a name again after an inner object ends", .text = R"({"x":{"k":1},"k":2})"},
      {.name = "names that differ in case only", .text = R"({"a":1,"A":2})"},
      {.name = "names that differ past an escape", .text = R"({"a\n":1,"a":2,"a\u0000":3})"},
      {.name = "UTF-8 and escapes", .text = R"({"ł":"日本","e":"\ud83d\ude00 \u00e9"})"},
      {.name = "deep nesting, one name throughout", .text = nested_objects(1000)},
      {.name = "deep arrays", .text = nested_arrays(1000)},
      // A name repeated in one object.
      {.name = "a repeated name", .text = R"({"a":1,"a":1})", .error = "duplicate field `a`"},
      {.name = "a repeated name after an inner object",
       .text = R"({"k":{"x":1},"k":2})",
       .error = "duplicate field `k`"},
      {.name = "a repeated name in an inner object",
       .text = R"({"o":{"b":1,"b":{}}})",
       .error = "duplicate field `b`"},
      {.name = "a repeated name in an array's object",
       .text = R"([1,{"c":1,"d":2,"c":3}])",
       .error = "duplicate field `c`"},
      {.name = "a repeated name spelled with an escape",
       .text = R"({"a":1,"\u0061":2})",
       .error = "duplicate field `a`"},
      {.name = "the first name repeated is named",
       .text = R"({"a":1,"b":1,"b":2,"a":2})",
       .error = "duplicate field `b`"},
      {.name = "an empty name repeated", .text = R"({"":1,"":2})", .error = "duplicate field ``"},
      {.name = "deep nesting with a repeat at the bottom",
       .text = nested_objects(1000, R"({"z":1,"z":2})"),
       .error = "duplicate field `z`"},
      // Not JSON at all; a repeated name in it does not change that.
      {.name = "nothing", .text = "", .error = "invalid JSON"},
      {.name = "only space", .text = " \n", .error = "invalid JSON"},
      {.name = "two values", .text = "1 2", .error = "invalid JSON"},
      {.name = "a trailing comma", .text = R"({"a":1,})", .error = "invalid JSON"},
      {.name = "a comment", .text = "/* c */ 1", .error = "invalid JSON"},
      {.name = "single quotes", .text = "{'a':1}", .error = "invalid JSON"},
      {.name = "NaN", .text = "NaN", .error = "invalid JSON"},
      {.name = "a raw line break in a string", .text = "\"a\nb\"", .error = "invalid JSON"},
      {.name = "a byte that is never UTF-8", .text = "\"\xff\"", .error = "invalid JSON"},
      {.name = "an overlong UTF-8 sequence", .text = "\"\xc0\xaf\"", .error = "invalid JSON"},
      {.name = "a truncated UTF-8 sequence", .text = "\"\xe6\x97\"", .error = "invalid JSON"},
      {.name = "a lone surrogate escape", .text = R"("\ud800")", .error = "invalid JSON"},
      {.name = "an unclosed object with a repeated name",
       .text = R"({"a":1,"a":2)",
       .error = "invalid JSON"},
  };
  for (const Case& c : cases) {
    const Expected<nlohmann::json> parsed = parse_json_strict(c.text);
    if (c.error == nullptr) {
      // A fatal assertion, because the next line dereferences the result. The streamed error() is
      // evaluated only when the assertion fails, that is, when there is an error to read.
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
      // The lenient parser serves as the reference here. It throws on malformed text, so it is
      // called only for rows that expect success.
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text)) << c.name;
    } else {
      // If the text was wrongly accepted, "(read)" stands in for the error, so the comparison
      // fails with a readable message and error() is not called on a value.
      EXPECT_EQ(parsed ? std::string("(read)") : parsed.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora
