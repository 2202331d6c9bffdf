// CSV fields of the exports: quoted where RFC 4180 needs it, and never a
// formula for the spreadsheet that opens them (device texts are untrusted).
#include <gtest/gtest.h>

#include <string>

#include "testserver/vocabulary/text_safety.h"

namespace {

TEST(CsvField, QuotesAndKeepsDeviceTextFromRunningAsAFormula) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Passed", "Passed"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1-2", "'+1-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"-2+3", "'-2+3"},
      {"-inf", "'-inf"},
      {"-10.586956522", "-10.586956522"},  // a negative value stays a number
      {"+5", "+5"},
      {"-3.15806e-05", "-3.15806e-05"},
      {"", ""},
      {"-", "-"},  // a row that did not run
      {"1=1", "1=1"},
      {"\x1b[2J=x", "\\x1B[2J=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

}  // namespace
