/*
 * Pins the JSON encoder, writer, readers and member helpers to exact texts and error messages,
 * many of them in the form Go's encoding/json gives. The larger tests are tables of inputs and
 * expected results run through one loop. Reader tests use both ParseStrict and ParseLenient where
 * the two must agree, and check their difference on duplicate keys separately. Several tests write
 * a parsed document back out, so reading and writing are checked together. The nesting test does
 * its work on a small thread stack to show that depth stays bounded.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/small_stack_test_util.h"

namespace base {
namespace {

using ojson = nlohmann::ordered_json;

TEST(JSONStringTest, EscapesAsGo) {
  struct Case {
    // A std::string rather than a C string, because one case begins with a NUL byte and needs its
    // explicit length of 4.
    std::string in;
    std::string marshal;  // json.Marshal
    std::string no_html;  // Encoder.SetEscapeHTML(false)
    std::string slog;     // log/slog JSON handler
  };
  const Case cases[] = {
      {"abc", R"("abc")", R"("abc")", R"("abc")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")", R"("<a&b>")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       R"("\u0000\u0001\u001f)"
       "\x7f\""},
      {"한글 café", "\"한글 café\"", "\"한글 café\"", "\"한글 café\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      // Each invalid byte is one U+FFFD: a lone byte, a truncated sequence,
      // an overlong form, an encoded surrogate, beyond U+10FFFF.
      {"a\xff", R"("a\ufffd")", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSONString(c.in), c.marshal) << c.in;
    std::string out;
    AppendJSONString(out, c.in, JSONEscape::kNoHTML);
    EXPECT_EQ(out, c.no_html) << c.in;
    // AppendJSONString adds to what is already there, so the string is emptied between modes.
    out.clear();
    AppendJSONString(out, c.in, JSONEscape::kSlog);
    EXPECT_EQ(out, c.slog) << c.in;
  }
}

// Checks the shortest digits that read back to the same double, and where the notation changes.
// Values below 1e-6 or from 1e21 up take an exponent, so 1e20 is written out in full and 9.99e-7
// is not. Negative zero keeps its sign.
TEST(JSONFloatTest, GoFloat64Form) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {3.0000000000000004, "3.0000000000000004"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto got = FormatJSONFloat(c.in);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // The float version must pick digits for float precision: 0.1f widened to double would print as
  // 0.10000000149011612.
  EXPECT_EQ(FormatJSONFloat32(0.1f).value(), "0.1");
  EXPECT_EQ(FormatJSONFloat32(1e-7f).value(), "1e-7");
  EXPECT_EQ(FormatJSONFloat32(16777216.0f).value(), "16777216");

  // JSON has no notation for NaN or the infinities, so they are errors instead of text.
  EXPECT_EQ(FormatJSONFloat(std::nan("")).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatJSONFloat(INFINITY).error().Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatJSONFloat(-INFINITY).error().Message(), "json: unsupported value: -Inf");
}

// Builds one document that mixes typed fields, nested containers, an empty list and raw JSON, then
// reads it from the same writer in both layouts.
TEST(JSONWriterTest, CompactAndIndentedMatchGo) {
  JSONWriter w;
  w.BeginObject()
      .Field("name", "a<b")
      .Field("n", 42)
      .Field("big", uint64_t{18446744073709551615u})
      .Field("f", 0.5)
      .Field("ok", true)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .String("x")
      .BeginObject()
      .EndObject()
      .EndArray()
      .Field("empty", std::vector<std::string>{})
      .Key("obj")
      .BeginObject()
      .Field("k", "v")
      .EndObject()
      .FieldRaw("raw", " { \"a\" : [ 1 , \"<\" ] } ")
      .EndObject();
  ASSERT_TRUE(w.Finish()) << w.Finish().error().Message();
  // The raw value is not copied through unchanged: its spaces are dropped and the < inside its
  // string is escaped like any other text.
  EXPECT_EQ(*w.Finish(), R"({"name":"a\u003cb","n":42,"big":18446744073709551615,"f":0.5,"ok":true,)"
                         R"("none":null,"list":[1,"x",{}],"empty":[],"obj":{"k":"v"},)"
                         R"("raw":{"a":[1,"\u003c"]}})");
  // Indenting uses two spaces per level, reformats the raw value too, and keeps empty containers
  // as {} and [] on one line.
  EXPECT_EQ(*w.Indented(), R"({
  "name": "a\u003cb",
  "n": 42,
  "big": 18446744073709551615,
  "f": 0.5,
  "ok": true,
  "none": null,
  "list": [
    1,
    "x",
    {}
  ],
  "empty": [],
  "obj": {
    "k": "v"
  },
  "raw": {
    "a": [
      1,
      "\u003c"
    ]
  }
})");
}

TEST(JSONWriterTest, OmitEmptyFollowsGoRules) {
  JSONWriter w;
  std::optional<int64_t> absent;
  // Holds a value that happens to be zero, unlike absent, which holds none. Just the latter counts
  // as empty.
  std::optional<int64_t> zero = 0;
  w.BeginObject()
      .FieldOmitEmpty("s", "")
      .FieldOmitEmpty("i", 0)
      .FieldOmitEmpty("u", uint64_t{0})
      .FieldOmitEmpty("d", 0.0)
      .FieldOmitEmpty("b", false)
      .FieldOmitEmpty("l", std::vector<std::string>{})
      .FieldOmitEmpty("p", absent)
      .FieldRawOmitEmpty("r", "")
      // A pointer to zero is not empty.
      .FieldOmitEmpty("pz", zero)
      .FieldOmitEmpty("s2", std::string("x"))
      .FieldOmitEmpty("i2", -1)
      .FieldOmitEmpty("b2", true)
      .Field("p2", absent)
      .EndObject();
  // Of the FieldOmitEmpty calls, those with "", 0, false, an empty list or an absent optional
  // leave no trace. Plain Field writes the absent optional as null.
  EXPECT_EQ(w.Finish().value(), R"({"pz":0,"s2":"x","i2":-1,"b2":true,"p2":null})");
}

// The builder calls chain and return no error themselves, so a mistake has to be remembered and
// reported by Finish.
TEST(JSONWriterTest, MisuseAndUnsupportedValuesAreErrors) {
  struct Case {
    const char* name;
    // Makes the calls under test on a fresh writer; the loop then calls Finish.
    std::function<void(JSONWriter&)> build;
    std::string err;
  };
  // Some cases carry on after the mistake, as "value without key" does with EndObject, and still
  // expect the message for the first fault.
  const Case cases[] = {
      {"nothing", [](JSONWriter&) {}, "json: no value written"},
      {"unfinished", [](JSONWriter& w) { w.BeginArray(); }, "json: unfinished value"},
      {"dangling key", [](JSONWriter& w) { w.BeginObject().Key("a"); }, "json: unfinished value"},
      {"two values", [](JSONWriter& w) { w.Int(1).Int(2); }, "json: more than one top-level value"},
      {"value without key", [](JSONWriter& w) { w.BeginObject().Int(1).EndObject(); },
       "json: object member without a key"},
      {"key in array", [](JSONWriter& w) { w.BeginArray().Key("a"); }, "json: Key outside an object"},
      {"mismatched end", [](JSONWriter& w) { w.BeginArray().EndObject(); }, "json: EndObject without an open object"},
      {"NaN", [](JSONWriter& w) { w.BeginArray().Float(NAN).EndArray(); }, "json: unsupported value: NaN"},
      {"bad raw", [](JSONWriter& w) { w.Raw("{x}"); },
       "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' looking "
       "for beginning of object key string"},
  };
  for (const auto& c : cases) {
    JSONWriter w;
    c.build(w);
    auto got = w.Finish();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  JSONWriter nil_raw;
  // Empty raw text stands for null here, whereas FieldRawOmitEmpty drops the member.
  nil_raw.Raw("");
  EXPECT_EQ(nil_raw.Finish().value(), "null");
}

// Both readers and CompactJSON must refuse every input, and the readers must give the same
// message, since the syntax check comes before any difference between strict and lenient.
TEST(JSONReaderTest, SyntaxErrorsReadAsGo) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Cases such as "1." and "tru" name ' ' although the input has no space: the scanner feeds one
  // at the end of input. A byte above 0x7F is shown as the character with that code, so 0xED reads
  // as í, not as the Korean letter it begins.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xed\x95\x9c", "invalid character 'í' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"nulll", "invalid character 'l' after top-level value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    for (auto parse : {&ParseStrict, &ParseLenient}) {
      auto got = parse(c.in);
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
    EXPECT_FALSE(CompactJSON(c.in)) << c.in;
  }
}

// Depth 2 gives [[]]. The innermost array is empty, so depth equals the number of containers.
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"k":{"k":1}}, written without spaces so that compact output can be compared with
// it directly.
std::string NestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"k":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Hostile nesting must end in an error, never a stack overflow, even on a
// small thread stack; nesting up to the limit must still read and write back.
TEST(JSONReaderTest, DeepNestingIsBoundedOnASmallStack) {
  struct Case {
    std::string name;
    std::string in;
    std::string err;  // empty: must read back and marshal to the same text
  };
  // The limit of 1000 is the scanner's. The mixed case splits it into 500 arrays around 500
  // objects to show that both kinds count towards one total, and the 1001 cases show that the very
  // next bracket is refused.
  const Case cases[] = {
      {"arrays at the limit", NestedArrays(1000), ""},
      {"objects at the limit", NestedObjects(1000), ""},
      {"mixed at the limit", std::string(500, '[') + NestedObjects(500) + std::string(500, ']'), ""},
      {"arrays one past the limit", NestedArrays(1001), "invalid character '[' exceeded max depth"},
      {"objects one past the limit", NestedObjects(1001), "invalid character '{' exceeded max depth"},
      {"complete but deep", NestedArrays(8000), "invalid character '[' exceeded max depth"},
      {"open brackets only", std::string(1 << 20, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      std::string err, compact, indented;
      // Parsing, both ways of marshalling and the destruction of doc all happen inside the lambda,
      // hence on the small stack. Just the strings are carried out, and the comparisons run
      // afterwards on the normal stack.
      ASSERT_TRUE(RunOnSmallStack(kSmallStackBytes, [&] {
        auto doc = strict ? ParseStrict(c.in) : ParseLenient(c.in);
        if (!doc) {
          err = doc.error().Message();
          return;
        }
        auto m = MarshalOrdered(*doc);
        compact = m ? *m : m.error().Message();
        auto mi = MarshalOrderedIndent(*doc);
        indented = mi ? *mi : mi.error().Message();
      }));
      EXPECT_EQ(err, c.err) << c.name;
      if (c.err.empty()) {
        EXPECT_EQ(compact, c.in) << c.name;
        // Compacting the indented text must restore the input, which checks the indented form
        // without spelling out a thousand levels.
        auto back = CompactJSON(indented);
        EXPECT_TRUE(back && *back == c.in) << c.name;
      }
    }
  }
}

TEST(JSONReaderTest, DuplicateKeysStrictRefusesLenientKeepsLast) {
  const std::string text = R"({"a":1,"b":{"c":1,"c":2},"a":3})";
  auto strict = ParseStrict(text);
  ASSERT_FALSE(strict);
  // The error names "c", not "a": the inner object's second "c" is read before the outer object's
  // second "a".
  EXPECT_EQ(strict.error().Message(), R"(json: duplicate key "c")");

  auto lenient = ParseLenient(text);
  ASSERT_TRUE(lenient);
  // The key "a" keeps its first position but has the last value, 3.
  EXPECT_EQ(MarshalOrdered(*lenient).value(), R"({"a":3,"b":{"c":2}})");

  // Large objects take another lookup path; the rules are the same.
  std::string big = "{";
  // Forty distinct keys take the object past the 16 members searched linearly, so the repeated k3
  // has to be found through the hash index. The loop leaves a comma after k39, ready for that last
  // member.
  for (int i = 0; i < 40; ++i) big += fmt::format("\"k{}\":{},", i, i);
  big += "\"k3\":\"again\"}";
  auto big_strict = ParseStrict(big);
  ASSERT_FALSE(big_strict);
  EXPECT_EQ(big_strict.error().Message(), R"(json: duplicate key "k3")");
  auto big_lenient = ParseLenient(big);
  ASSERT_TRUE(big_lenient);
  // Still 40 members: the repeat replaced k3 and did not add a second one.
  EXPECT_EQ(big_lenient->size(), 40u);
  EXPECT_EQ((*big_lenient)["k3"], "again");
  EXPECT_EQ(big_lenient->begin().key(), "k0");
  // This key was added after the index was built, so it checks that appending by that route keeps
  // the value and key together.
  EXPECT_EQ((*big_lenient)["k39"], 39);
}

TEST(JSONReaderTest, ValuesDecodeAsGo) {
  // The literal is split around "\xff" because a raw string cannot spell a byte by its code. That
  // lone byte is invalid UTF-8 and must come out as U+FFFD.
  auto doc = ParseStrict(R"( {"max":9223372036854775807,"min":-9223372036854775808,)"
                         R"("umax":18446744073709551615,"huge":123456789012345678901234567890,)"
                         R"("f":1.50,"e":1E3,"tiny":1e-400,"neg0":-0,)"
                         R"("pair":"\ud83d\ude00","lone":"\ud800\u0041","raw":"a)"
                         "\xff"
                         R"(b",)"
                         R"("esc":"\"\\\/\b\f\n\r\t\u00e9","t":true,"n":null,"arr":[],"obj":{}} )");
  ASSERT_TRUE(doc) << doc.error().Message();
  const ojson& d = *doc;
  EXPECT_EQ(d["max"].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d["min"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // One above the int64_t range by far, but still within uint64_t, so it stays an exact integer.
  EXPECT_TRUE(d["umax"].is_number_unsigned());
  EXPECT_EQ(d["umax"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // Thirty digits fit neither integer type, so the value becomes a double and loses precision, as
  // the 1.2345678901234568e+29 below shows.
  EXPECT_TRUE(d["huge"].is_number_float());
  EXPECT_TRUE(d["f"].is_number_float());
  EXPECT_TRUE(d["e"].is_number_float());
  EXPECT_EQ(d["e"].get<double>(), 1000.0);
  // Too small for a double, which gives zero and not an error; the overflow case at the end of the
  // test is an error.
  EXPECT_EQ(d["tiny"].get<double>(), 0.0);
  EXPECT_EQ(d["pair"].get<std::string>(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(d["lone"].get<std::string>(),
            "\xef\xbf\xbd"
            "A");
  EXPECT_EQ(d["raw"].get<std::string>(),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(d["esc"].get<std::string>(), "\"\\/\b\f\n\r\t\xc3\xa9");

  // Numbers are written from their values, not their source text: 1.50 becomes 1.5, 1E3 becomes
  // 1000, and -0, read as an integer, becomes 0. Likewise \/ comes back as a plain slash.
  EXPECT_EQ(MarshalOrdered(d).value(), R"({"max":9223372036854775807,"min":-9223372036854775808,)"
                                       R"("umax":18446744073709551615,"huge":1.2345678901234568e+29,)"
                                       R"("f":1.5,"e":1000,"tiny":0,"neg0":0,)"
                                       R"("pair":"😀","lone":"�A","raw":"a�b",)"
                                       R"("esc":"\"\\/\b\f\n\r\té","t":true,"n":null,"arr":[],"obj":{}})");

  auto over = ParseStrict("[1e400]");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
}

// The key z comes before a in the input, so a container that sorted its keys would fail here.
TEST(JSONReaderTest, MarshalOrderedIndentKeepsOrder) {
  auto doc = ParseStrict(R"({"z":[1,{"y":"<"}],"a":{}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(MarshalOrderedIndent(*doc).value(), R"({
  "z": [
    1,
    {
      "y": "\u003c"
    }
  ],
  "a": {}
})");
}

TEST(JSONCompactIndentTest, MatchGoCompactAndIndent) {
  // Spaces between tokens go but the one inside "a b" stays. Compacting also escapes & and U+2028
  // within strings.
  EXPECT_EQ(CompactJSON(" [ 1 , { \"a b\" : \"x\u2028&\" } ] ").value(), R"([1,{"a b":"x\u2028\u0026"}])");
  // The prefix ">" starts each line except the first, and one tab is added per level after it.
  EXPECT_EQ(IndentJSON("{\"a\":[],\"b\":[true]}", ">", "\t").value(),
            "{\n>\t\"a\": [],\n>\t\"b\": [\n>\t\ttrue\n>\t]\n>}");
}

TEST(JSONCheckMembersTest, UnknownAndMistypedMembers) {
  // The optional third entry is the type name shown in errors. Without it the message uses a name
  // that suits the kind, such as int64 for kInt or float64 for kNumber.
  const JSONField fields[] = {
      {"schema", JSONKind::kInt},
      {"name", JSONKind::kString},
      {"count", JSONKind::kUint, "uint32"},
      {"ratio", JSONKind::kNumber},
      {"on", JSONKind::kBool},
      {"tags", JSONKind::kArray, "[]string"},
      {"meta", JSONKind::kObject, "map[string]string"},
      {"any", JSONKind::kAny},
  };
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  // Null is accepted for a member and for the whole document. Names match by exact case, so
  // "Schema" is unknown. A number that does not fit an integer field is quoted in the message,
  // while a number given to a string field is not.
  const Case cases[] = {
      {R"({"schema":1,"name":"x","count":3,"ratio":0.5,"on":false,"tags":[],"meta":{},"any":[1]})", ""},
      {R"({"schema":null,"name":null,"tags":null})", ""},
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"schema":1,"extra":2})", R"(json: unknown field "extra")"},
      {R"({"Schema":1})", R"(json: unknown field "Schema")"},
      {R"({"schema":"1"})", "json: cannot unmarshal string into Go struct field Rec.schema of type int64"},
      {R"({"schema":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.schema of type int64"},
      {R"({"schema":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.schema of type int64"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.count of type uint32"},
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {R"({"on":"true"})", "json: cannot unmarshal string into Go struct field Rec.on of type bool"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field Rec.tags of type []string"},
      {R"({"meta":[]})", "json: cannot unmarshal array into Go struct field Rec.meta of type map[string]string"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into Go struct field Rec.ratio of type float64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec"},
  };
  for (const auto& c : cases) {
    auto doc = ParseStrict(c.in);
    ASSERT_TRUE(doc) << c.in;
    // "Rec" is the struct name that appears in the expected messages.
    auto st = CheckMembers(*doc, "Rec", fields);
    if (c.err.empty()) {
      // gtest evaluates the streamed part when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st) << c.in << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
  auto doc = ParseLenient(R"({"name":"x","later":1})");
  ASSERT_TRUE(doc);
  // With allow_unknown the extra member "later" passes, though fields does not list it.
  EXPECT_TRUE(CheckMembers(*doc, "Rec", fields, /*allow_unknown=*/true));
}

// The helpers return a zero value instead of an error, so callers cannot tell an absent member
// from one that is null or of the wrong kind without FindMember.
TEST(JSONMemberTest, ZeroValuesForAbsentAndNull) {
  auto doc =
      ParseStrict(R"({"s":"x","i":-3,"u":7,"f":2.5,"b":true,"l":["a",null,"b"],"n":null,"big":18446744073709551615})");
  ASSERT_TRUE(doc);
  const ojson& d = *doc;
  EXPECT_EQ(StringMember(d, "s"), "x");
  EXPECT_EQ(IntMember(d, "i"), -3);
  EXPECT_EQ(UintMember(d, "u"), 7u);
  EXPECT_EQ(NumberMember(d, "f"), 2.5);
  // NumberMember takes integers as well as floats.
  EXPECT_EQ(NumberMember(d, "i"), -3.0);
  EXPECT_TRUE(BoolMember(d, "b"));
  // A null inside the list becomes an empty string, so the other elements keep their positions.
  EXPECT_EQ(StringListMember(d, "l"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(UintMember(d, "big"), std::numeric_limits<uint64_t>::max());
  // Absent, null, out of range, or wrong kind: the zero value.
  EXPECT_EQ(FindMember(d, "n"), nullptr);
  EXPECT_EQ(FindMember(d, "missing"), nullptr);
  EXPECT_NE(FindMember(d, "s"), nullptr);
  EXPECT_EQ(StringMember(d, "n"), "");
  // The value is above the int64_t maximum, so the result is 0, not a wrapped or clamped number.
  // The next line checks the same for -3 read as unsigned.
  EXPECT_EQ(IntMember(d, "big"), 0);
  EXPECT_EQ(UintMember(d, "i"), 0u);
  EXPECT_FALSE(BoolMember(d, "missing"));
  EXPECT_TRUE(StringListMember(d, "n").empty());
  // The document itself need not be an object: looking up a name in an array gives the zero value.
  EXPECT_EQ(StringMember(ojson::array(), "s"), "");
}

}  // namespace
}  // namespace base

TEST(JSONNestingWithinTest, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  };
  // The limit is inclusive: three open containers pass with limit 3 and fail with 2. With limit 0
  // a single bracket is already too many, while empty text passes.
  const std::vector<Case> cases = {
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"({"a":"[[[[{{{{"})", 1, true},       // brackets inside a string
      {R"({"a":"\"[[[[","b":1})", 1, true},   // an escaped quote does not end the string
      {R"({"a":"\\","b":[[1]]})", 2, false},  // an escaped backslash does
      {"[]", 0, false},
      {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JSONNestingWithin(c.text, c.limit), c.within) << c.text;
}
