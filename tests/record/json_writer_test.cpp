// The station's bounded JSON writer: escaping, UTF-8 repair, bounds.
#include "record/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Writes the bytes as one JSON string into a fresh writer and returns the text. When exact is
// given, it receives String's result, which the cases expect to be false only for input that
// needed a U+FFFD replacement.
std::string StringValue(const std::string& bytes, bool* exact = nullptr) {
  std::vector<char> buffer(bytes.size() * 6 + 16);
  JsonWriter json(buffer.data(), buffer.size());
  bool same = json.String(bytes.data(), bytes.size());
  if (exact != nullptr) *exact = same;
  // Checking Ok here makes every case fail if the writer overflowed or was misused.
  EXPECT_TRUE(json.Ok());
  return std::string(json.Data(), json.Length());
}

struct StringCase {
  const char* label;
  std::string in;
  std::string out;  // the JSON text
  // True only for rows whose output holds the input unchanged, with no replacement character.
  bool exact;
};

TEST(JsonWriter, EscapesAndRepairsStrings) {
  // Bad UTF-8 is repaired a byte at a time: each byte that cannot start or continue a valid
  // character becomes EF BF BD. So the four-byte "above U+10FFFF" input yields four replacements,
  // and the cut-off E2 82 yields two.
  const std::vector<StringCase> cases = {
      {"plain", "Tavrick Q5-Pro Found", "\"Tavrick Q5-Pro Found\"", true},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true},
      {"line ends and tab", "x\r\n\ty", "\"x\\r\\n\\ty\"", true},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"", true},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\"", true},
      {"two, three and four bytes", "\xC2\xB0 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC2\xB0 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       true},
      {"stray continuation", "a\x80z", "\"a\xEF\xBF\xBDz\"", false},
      {"latin-1 byte", "caf\xE9", "\"caf\xEF\xBF\xBD\"", false},
      {"overlong two bytes", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", false},
      {"overlong three bytes", "\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", false},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", false},
      {"cut at the end", "ok\xE2\x82", "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"", false},
      {"FF byte", "\xFF", "\"\xEF\xBF\xBD\"", false},
  };
  for (const StringCase& c : cases) {
    // Seeded with the wrong answer, so the check below passes only on the value StringValue
    // stored.
    bool exact = !c.exact;
    EXPECT_EQ(StringValue(c.in, &exact), c.out) << c.label;
    EXPECT_EQ(exact, c.exact) << c.label;
    // An independent parser takes it (it refuses invalid UTF-8).
    EXPECT_TRUE(nlohmann::json::accept(c.out)) << c.label;
  }
}

TEST(JsonWriter, EveryByteSequenceComesOutAsValidJson) {
  // All 65536 two-byte strings, each wrapped in text: the parser must take
  // every one, and a valid one must read back unchanged.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // The pair sits between '<' and '>', so each of the 65536 cases has plain text on both sides
      // of the tested bytes.
      std::string in = {'<', static_cast<char>(a), static_cast<char>(b), '>'};
      bool exact = false;
      std::string out = StringValue(in, &exact);
      nlohmann::json parsed;
      ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << a << "," << b;
      // Only output String called exact must round-trip; repaired output only has to parse.
      if (exact) {
        ASSERT_EQ(parsed.get<std::string>(), in) << a << "," << b;
      }
    }
  }
}

TEST(JsonWriter, DocumentWithCommasAndNesting) {
  char buffer[512];
  JsonWriter json(buffer, sizeof buffer);
  json.BeginObject();
  json.Key("a");
  json.Integer(-5);
  json.Key("b");
  json.BeginArray();
  // UINT64 max must come out in full, not as a signed -1.
  json.Unsigned(18446744073709551615ull);
  json.Bool(true);
  json.Null();
  // The second argument gives digits after the point: 1.02159 at 4 rounds to 1.0216. A NaN, which
  // JSON cannot hold, comes out as null.
  json.Number(1.02159, 4);
  json.Number(0.0 / 0.0, 4);
  json.BeginObject();
  json.EndObject();
  json.EndArray();
  json.Key("c");
  // A null C string is written as JSON null.
  json.String(nullptr);
  json.EndObject();
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(std::string(buffer),
            "{\"a\":-5,\"b\":[18446744073709551615,true,null,1.0216,null,{}],\"c\":null}");
}

TEST(JsonWriter, Base64) {
  // Leftover input bytes get padding: one byte ends in "==", two in "=", so "foob" becomes "Zm9v"
  // plus "Yg==".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},         {"f", "\"Zg==\""},         {"fo", "\"Zm8=\""},
      {"foo", "\"Zm9v\""},  {"foob", "\"Zm9vYg==\""},  {std::string("\xff\xfe\x00", 3), "\"//4A\""}};
  for (const auto& [in, out] : cases) {
    char buffer[64];
    JsonWriter json(buffer, sizeof buffer);
    json.Base64(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    EXPECT_TRUE(json.Ok());
    EXPECT_EQ(std::string(buffer), out) << in;
  }
}

TEST(JsonWriter, NeverWritesPastItsBufferAndSaysSo) {
  // The same document into every capacity from 0 up: beyond the capacity the
  // guard bytes stay untouched; only a capacity that holds it all is Ok.
  const std::string text = "h\xC3\xA9llo \"w\" \x01\xFF";
  std::string whole;
  for (size_t capacity = 0; capacity < 80; ++capacity) {
    // Sixteen '#' guard bytes past the given capacity catch any write beyond the limit.
    std::vector<char> buffer(capacity + 16, '#');
    JsonWriter json(buffer.data(), capacity);
    json.BeginObject();
    json.Key("k");
    json.String(text.data(), text.size());
    json.Key("n");
    json.Integer(123456789);
    json.EndObject();
    for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << capacity;
    if (json.Ok()) {
      // The first capacity that succeeds fixes the expected text, and every larger capacity must
      // produce the same.
      if (whole.empty()) whole = std::string(json.Data(), json.Length());
      EXPECT_EQ(std::string(json.Data(), json.Length()), whole);
      // The buffer needs one byte beyond the text for the terminating zero.
      EXPECT_GE(capacity, whole.size() + 1);
    } else {
      EXPECT_TRUE(json.Overflowed()) << capacity;
    }
    if (capacity > 0) {
      // For any nonzero capacity, even on overflow, a zero sits at Length or at the last byte, so
      // Data reads as a terminated C string.
      EXPECT_EQ(buffer[std::min(json.Length(), capacity - 1)], '\0');
    }
  }
  ASSERT_FALSE(whole.empty());
  // The 0xFF byte reads back as U+FFFD, while the valid two-byte character and the 0x01 control
  // round-trip.
  EXPECT_EQ(nlohmann::json::parse(whole)["k"].get<std::string>(), "h\xC3\xA9llo \"w\" \x01\xEF\xBF\xBD");
}

// Ok also turns false for broken structure, not only for overflow.
TEST(JsonWriter, MisuseIsNotOk) {
  char buffer[64];
  {
    JsonWriter json(buffer, sizeof buffer);
    json.BeginObject();
    json.Integer(1);  // no key
    json.EndObject();
    EXPECT_FALSE(json.Ok());
  }
  {
    JsonWriter json(buffer, sizeof buffer);
    json.BeginArray();
    json.Key("k");  // a key in an array
    json.EndArray();
    EXPECT_FALSE(json.Ok());
  }
  {
    JsonWriter json(buffer, sizeof buffer);
    json.BeginObject();  // never closed
    EXPECT_FALSE(json.Ok());
  }
}

}  // namespace
