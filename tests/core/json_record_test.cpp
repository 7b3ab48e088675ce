/*
 * Tests reading JSON into structs described by describe(Tag<T>) overloads, each built from
 * record<T> with a name and field or defaulted entries that bind JSON keys to members. read<T>
 * takes a struct either as an object, matched by key with unknown keys skipped, or as an array in
 * field order, and a nested record may use either form. A failure carries a message and context(),
 * the keys it was found under, innermost first. parse gives a document that keeps duplicate
 * members, and read_value reads from an already parsed boost::json::value.
 */
#include "core/json_record.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tamberg::core::json {
namespace {

struct Inner {
    std::string type;
    std::string program_id;
};
// Two plain fields, so the array form needs exactly two elements.
inline auto describe(Tag<Inner>) {
    return record<Inner>("Inner", field("type", &Inner::type), field("programId", &Inner::program_id));
}

struct Outer {
    std::string url;
    Inner inner;
    std::optional<std::string> note;
    std::uint16_t status = 0;
    bool flag = false;
    std::vector<std::string> tags{"kept"};
};
// note is optional, so it may be absent or null. tags is defaulted, so an absent key leaves its
// initializer {"kept"}. url and flag are reported missing when they are left out.
inline auto describe(Tag<Outer>) {
    return record<Outer>("Outer", field("url", &Outer::url), field("inner", &Outer::inner), field("note", &Outer::note),
                         field("status", &Outer::status), field("flag", &Outer::flag),
                         defaulted("tags", &Outer::tags));
}

TEST(JsonRecordTest, ReadsObjectFormSkippingUnknownKeys) {
    // The unknown keys "extra" and "more" are skipped even though they hold nested values, and
    // 65535, the top of uint16_t, is accepted.
    auto r = read<Outer>(
        R"( {"extra":{"x":[1,2]},"url":"u","inner":{"type":"t","programId":"p","more":null},"status":65535,"flag":true} )");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->url, "u");
    EXPECT_EQ(r->inner.type, "t");
    EXPECT_EQ(r->inner.program_id, "p");
    EXPECT_FALSE(r->note.has_value());
    EXPECT_EQ(r->status, 65535);
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->tags, std::vector<std::string>{"kept"});
}

TEST(JsonRecordTest, ReadsArrayFormInFieldOrder) {
    // Six elements fill the six fields in declaration order, and the nested Inner is itself an
    // array.
    auto r = read<Outer>(R"(["u",["t","p"],"n",7,false,["a","b"]])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->inner.program_id, "p");
    EXPECT_EQ(r->note, std::optional<std::string>("n"));
    EXPECT_EQ(r->status, 7);
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRecordTest, OptionalFieldAcceptsNullAndValue) {
    // An empty array replaces the defaulted tags instead of falling back to {"kept"}.
    auto r = read<Outer>(R"({"url":"u","inner":["t","p"],"note":"hi","status":1,"flag":false,"tags":[]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->note, std::optional<std::string>("hi"));
    EXPECT_TRUE(r->tags.empty());
    auto n = read<Outer>(R"({"url":"u","inner":["t","p"],"note":null,"status":1,"flag":false})");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_FALSE(n->note.has_value());
}

struct ErrorCase {
    const char* text;
    const char* error;
};
// Failure messages show the input, not the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

class JsonRecordErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonRecordErrorTest, FailsWithExactText) {
    auto r = read<Outer>(GetParam().text);
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_EQ(r.error().message, GetParam().error);
}

// A wrong JSON kind is an invalid type, and that includes 2.0 for an integer field. An
// out-of-range integer such as 65536 or -1 for u16 is an invalid value. A quoted string is cut
// after 100 characters and followed by an ellipsis, as the 110-character flag shows. Extra array
// elements and any text after the value fail as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordErrorTest,
    ::testing::Values(
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":1})", "missing field `flag`"},
        ErrorCase{R"({"inner":["t","p"],"status":1,"flag":true})", "missing field `url`"},
        ErrorCase{R"({"url":"u","url":"v","inner":["t","p"],"status":1,"flag":true})", "duplicate field `url`"},
        ErrorCase{R"({"url":"u","inner":{"type":"t","type":"t","programId":"p"},"status":1,"flag":true})",
                  "duplicate field `type`"},
        ErrorCase{R"({"url":5,"inner":["t","p"],"status":1,"flag":true})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"url":null,"inner":["t","p"],"status":1,"flag":true})", "invalid type: null, expected a string"},
        ErrorCase{R"({"url":"u","inner":["t",5],"status":1,"flag":true})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"url":"u","inner":"x\"y","status":1,"flag":true})",
                  R"(invalid type: string "x\"y", expected struct Inner)"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":1.5,"flag":true})",
                  "invalid type: floating point `1.5`, expected u16"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":2.0,"flag":true})",
                  "invalid type: floating point `2.0`, expected u16"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":65536,"flag":true})",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":-1,"flag":true})",
                  "invalid value: integer `-1`, expected u16"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":1,"flag":"true"})",
                  R"(invalid type: string "true", expected a boolean)"},
        // An outside value is quoted up to a fixed length.
        ErrorCase{"{\"url\":\"u\",\"inner\":[\"t\",\"p\"],\"status\":1,\"flag\":\"0123456789"
                  "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789\"}",
                  "invalid type: string \"0123456789012345678901234567890123456789012345678901234567890123456789"
                  "012345678901234567890123456789\u2026\", expected a boolean"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":1,"flag":true,"tags":{}})",
                  "invalid type: map, expected a sequence"},
        ErrorCase{R"({"url":[],"inner":["t","p"],"status":1,"flag":true})", "invalid type: sequence, expected a string"},
        ErrorCase{R"({"url":true,"inner":["t","p"],"status":1,"flag":true})",
                  "invalid type: boolean `true`, expected a string"},
        ErrorCase{R"(null)", "invalid type: null, expected struct Outer"},
        ErrorCase{R"({"url":"u","inner":["t"],"status":1,"flag":true})",
                  "invalid length 1, expected struct Inner with 2 elements"},
        ErrorCase{R"({"url":"u","inner":["t","p","q"],"status":1,"flag":true})",
                  "invalid length 3, expected fewer elements in array"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":1,"flag":true} x)", "trailing characters"},
        ErrorCase{R"({"url":"u","inner":["t","p"],"status":1,"flag":true}{})", "trailing characters"}));

// The fields a failure was found in travel as its context, innermost first; the text stays the same.
TEST(JsonRecordTest, AFailureNamesTheFieldsItWasIn) {
    struct Row {
        const char* text;
        const char* message;
        std::vector<std::string> context;
    };
    const Row rows[] = {
        {R"({"url":5,"inner":["t","p"],"status":1,"flag":true})", "invalid type: integer `5`, expected a string",
         {"`url`"}},
        {R"({"url":"u","inner":["t",5],"status":1,"flag":true})", "invalid type: integer `5`, expected a string",
         {"`programId`", "`inner`"}},
        {R"({"url":"u","inner":{"type":"t","programId":[]},"status":1,"flag":true})",
         "invalid type: sequence, expected a string", {"`programId`", "`inner`"}},
        {R"({"url":"u","inner":{"type":"t","type":"t","programId":"p"},"status":1,"flag":true})",
         "duplicate field `type`", {"`inner`"}},
        {R"({"url":"u","inner":["t","p"],"status":1,"flag":true,"tags":[1]})",
         "invalid type: integer `1`, expected a string", {"`tags`"}},
        {R"({"url":"u","inner":["t","p"],"status":1})", "missing field `flag`", {}},
        {R"(null)", "invalid type: null, expected struct Outer", {}},
    };
    for (const auto& row : rows) {
        auto r = read<Outer>(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().message, row.message);
        // A nested failure lists programId before inner. A duplicate inside inner names only
        // inner, because it is found in inner's object and not in one of its fields. A missing
        // field and a wrong top-level type have no context.
        EXPECT_EQ(r.error().context(), row.context) << row.text;
    }
}

// The message is the duplicate's, not one for the string status or for the missing inner and flag.
TEST(JsonRecordTest, FirstErrorInDocumentOrderWins) {
    // The duplicate comes before the type error further on.
    auto r = read<Outer>(R"({"url":"u","url":"v","status":"bad"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `url`");
}

TEST(JsonRecordTest, SyntaxErrorsAndEmptyInputFail) {
    // Empty or blank text, unclosed or trailing-comma structures, a missing value and a cut-off
    // literal all fail to parse; surrounding whitespace does not.
    for (const char* text : {"", "   ", "{", "[1,]", "{\"a\":}", "nul"}) {
        auto r = parse(text);
        EXPECT_FALSE(r) << "accepted: " << text;
    }
    EXPECT_TRUE(parse(" [1, 2] \n\t"));
}

TEST(JsonRecordTest, DocumentKeepsDuplicateMembersInOrder) {
    // members is a list of key and value pairs in text order, so both "a" entries stay and the
    // third entry holds 2. find looks up a key in a nested object.
    auto doc = parse(R"({"a":1,"b":{"c":"x"},"a":2})");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->members.size(), 3u);
    EXPECT_EQ(doc->members[0].first, "a");
    EXPECT_EQ(doc->members[2].second.int_value, 2);
    EXPECT_EQ(doc->members[1].second.find("c")->string, "x");
}

TEST(JsonRecordTest, LongStringsAndEscapesSurviveChunkedParsing) {
    std::string big(100000, 'z');
    auto doc = parse("[\"" + big + "\",\"a\\u00e9\\n\"]");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->items[0].string, big);
    EXPECT_EQ(doc->items[1].string, "a\xc3\xa9\n");
}

TEST(JsonRecordTest, ReadsFromParsedValueWithLastDuplicate) {
    // boost::json::parse keeps one value per key, and here it is the last one, so reading from
    // that value gives "last" and no duplicate error.
    auto v = boost::json::parse(R"({"type":"first","programId":"p","type":"last"})");
    auto r = read_value<Inner>(v);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->type, "last");
}

TEST(JsonRecordTest, UntypedValuesAndMaps) {
    // A boost::json::value target takes any JSON as it is, and serialize writes 3.5 back as 3.5E0.
    // A map target reads each member's value with the string rule, so an integer fails with the
    // same message a string field gives.
    auto v = read<boost::json::value>(R"({"k":[1,-2,3.5,"s",null,true]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(boost::json::serialize(*v), R"({"k":[1,-2,3.5E0,"s",null,true]})");
    auto m = read<std::map<std::string, std::string>>(R"({"a":"1","b":"2"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("b"), "2");
    auto bad = read<std::map<std::string, std::string>>(R"({"a":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string");
}

TEST(JsonRecordTest, LargeUnsignedIntegers) {
    // The full uint64_t range and the lowest int64_t both read. One past the int64_t maximum is an
    // invalid value rather than being wrapped or rounded.
    auto ok = read<std::uint64_t>("18446744073709551615");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 18446744073709551615ull);
    auto neg = read<std::int64_t>("-9223372036854775808");
    ASSERT_TRUE(neg);
    auto over = read<std::int64_t>("9223372036854775808");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "invalid value: integer `9223372036854775808`, expected i64");
}

}  // namespace
}  // namespace tamberg::core::json
