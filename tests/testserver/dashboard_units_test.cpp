// The dashboard's pure parts: escaping, UTF-8, request parameters, and the
// calibration statistics against hand computations.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "testserver/dashboard/api_json.h"
#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/request_params.h"
#include "testserver/dashboard/alarms.h"
#include "testserver/dashboard/statistics.h"
#include "testserver/dashboard/western_electric.h"
#include "testserver/vocabulary/time_text.h"

namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

// Html is expected to escape the five markup characters, turn control bytes other than tab and
// line feed into U+FFFD (EF BF BD), replace each byte that is not valid UTF-8 with one U+FFFD and
// pass valid multi-byte sequences through; "&amp;" in the input is escaped again to "&amp;amp;".
TEST(DashboardText, HtmlEscapesMarkupQuotesAndBadBytes) {
  const TextCase cases[] = {
      {"script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"img", "<img src=x onerror=\"a('b')\">", "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;"},
      {"ampersand", "R&D &amp;", "R&amp;D &amp;amp;"},
      {"escape sequence", "red\x1b[31m\r", "red\xEF\xBF\xBD[31m\xEF\xBF\xBD"},
      {"keeps tab and line feed", "a\tb\nc", "a\tb\nc"},
      {"stray continuation byte", "x\x80y", "x\xEF\xBF\xBDy"},
      {"valid two bytes", "\xC2\xB5V", "\xC2\xB5V"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Html(c.in), c.out) << c.name;
}

TEST(DashboardText, JsonOfDeviceBytesParsesBackAsUtf8) {
  RunLine run;
  run.failingRow = 3;
  // 0xFF and 0xFE are not valid UTF-8, so each must come back as one U+FFFD, while the control
  // byte 0x01, the quotes and "<b>" survive unchanged because JSON output is not HTML-escaped.
  run.failingDetails = std::string("\xFF\xFE \"q\" \x01 <b>", 12);
  std::string text = DumpJson(RunLineJson(run));
  nlohmann::json back = nlohmann::json::parse(text);  // throws on invalid UTF-8
  EXPECT_EQ(back["failing"]["details"], "\xEF\xBF\xBD\xEF\xBF\xBD \"q\" \x01 <b>");
}

TEST(DashboardParams, WeeksAndDeviceKeys) {
  // 2026-12-12 is a Saturday; its week began on Monday 2026-12-07.
  const TimeUs saturday = 1797033600 * kMicrosPerSecond, monday = saturday - 5 * kMicrosPerDay;
  // A time 5000 microseconds into the Saturday still belongs to the week that began five days
  // earlier.
  EXPECT_EQ(StartOfWeek(saturday + 5000), monday);
  EXPECT_EQ(StartOfWeek(monday), monday);
  // One microsecond before Monday midnight falls in the previous week, so the result moves back a
  // full seven days.
  EXPECT_EQ(StartOfWeek(monday - 1), monday - 7 * kMicrosPerDay);
  // The last microsecond of a day still maps to that day's midnight.
  EXPECT_EQ(StartOfDay(saturday + kMicrosPerDay - 1), saturday);

  struct KeyCase {
    const char* text;
    bool ok;
    uint64_t value;
    bool isMac;
  } keys[] = {
      {"470010002", true, 470010002, false},
      {"0x1C03C892", true, 470010002, false},
      {"0A7CE3002001", true, 0x0A7CE3002001ull, true},
      {"0a:7c:e3:00:20:01", true, 0x0A7CE3002001ull, true},
      {"0A-7C-E3-00-20-01", true, 0x0A7CE3002001ull, true},
      {"0A7CE300200", false, 0, false},
      {"<script>", false, 0, false},
      {"", false, 0, false},
  };
  // A device key is accepted as decimal, as 0x hex (both forms here name the same value), or as 12
  // hex digits with or without ':' or '-' separators, which also sets isMac; 11 hex digits, markup
  // and the empty string are refused. The value and the flag are checked only when parsing
  // succeeds.
  for (const KeyCase& c : keys) {
    uint64_t value = 0;
    bool isMac = false;
    EXPECT_EQ(ParseDeviceKey(c.text, &value, &isMac), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(isMac, c.isMac) << c.text;
    }
  }
}

TEST(DashboardStatistics, CapabilityAndLimitsAgainstHandComputation) {
  // DAC0 Offset: the tolerance rule |v| / 100 <= 2 gives the band -200..200.
  double lower = 0, upper = 0;
  ToleranceLimits(33, &lower, &upper);
  EXPECT_EQ(lower, -200.0);
  EXPECT_EQ(upper, 200.0);
  // HS 10.0V Center: 33523 +- 5 %.
  ToleranceLimits(2, &lower, &upper);
  EXPECT_DOUBLE_EQ(lower, 33523.0 - 1676.15);
  EXPECT_DOUBLE_EQ(upper, 33523.0 + 1676.15);

  // 100, 110, 120, 130, 140: mean 120, sd sqrt(250) = 15.8114, nearer limit
  // 200 - 120 = 80, Cpk = 80 / 47.4342 = 1.68655.
  Capability c = ComputeCapability({100, 110, 120, 130, 140}, -200, 200);
  EXPECT_DOUBLE_EQ(c.mean, 120.0);
  EXPECT_NEAR(c.sd, 15.811388300841896, 1e-12);
  EXPECT_NEAR(c.cpk, 1.6865480854231356, 1e-12);
  EXPECT_EQ(c.min, 100.0);
  EXPECT_EQ(c.max, 140.0);
  // Values near 33523 with a spread of 1e-3: no loss of precision.
  Capability centre = ComputeCapability({33523.001, 33523.002, 33523.003}, 31846.85, 35199.15);
  EXPECT_NEAR(centre.sd, 0.001, 1e-9);
  // One value gives no n - 1 deviation, and three equal values give sd 0, so in both cases Cpk
  // must be NaN rather than a division result.
  EXPECT_TRUE(std::isnan(ComputeCapability({5}, 0, 10).cpk));
  EXPECT_TRUE(std::isnan(ComputeCapability({5, 5, 5}, 0, 10).cpk));

  // Moving ranges 10, 10, 10, 10: limits 120 +- 26.6.
  ControlLimits limits = IndividualsLimits({100, 110, 120, 130, 140});
  EXPECT_DOUBLE_EQ(limits.centre, 120.0);
  EXPECT_NEAR(limits.lower, 93.4, 1e-12);
  EXPECT_NEAR(limits.upper, 146.6, 1e-12);
}

TEST(DashboardStatistics, ReportLeavesOutTheZerosOfStandardDevicesInHrRows) {
  std::vector<CalValue> values;
  // Station 0x1702 for every value; two of the four are zero.
  for (double v : {0.0, 33500.0, 0.0, 33540.0}) values.push_back({0, 0x1702, 1, v});
  // Constant 18 drops the two zeros, leaving 33500 and 33540 with mean 33520 and an excluded count
  // of 2.
  ConstantReport hr = BuildConstantReport(18, values);  // HR 10.0V Center
  EXPECT_EQ(hr.capability.count, 2u);
  EXPECT_EQ(hr.excluded, 2u);
  EXPECT_DOUBLE_EQ(hr.capability.mean, 33520.0);
  ConstantReport hs = BuildConstantReport(2, values);  // HS 10.0V Center keeps them
  EXPECT_EQ(hs.capability.count, 4u);
  // Every kept value must land in some bin, including the zeros far below the band of constant 2.
  size_t binned = 0;
  for (size_t count : hs.histogram.counts) binned += count;
  EXPECT_EQ(binned, 4u);
}

TEST(DashboardStatistics, HistogramPutsEdgesAndOutliersInTheEndBins) {
  // Ten bins of width 1 over 0..10; values below the range, and the upper edge 10 and values above
  // it, are counted in the first and last bins rather than dropped.
  Histogram h = MakeHistogram({0, 0.5, 1, 9.99, 10, 50, -3}, 0, 10, 10);
  ASSERT_EQ(h.counts.size(), 10u);
  EXPECT_EQ(h.counts[0], 3u);  // 0, 0.5 and -3
  EXPECT_EQ(h.counts[1], 1u);  // 1
  EXPECT_EQ(h.counts[9], 3u);  // 9.99, 10 and 50
}

// Crafted series around centre 0 with sigma 1: one per rule, the cases that
// must not flag, and a clean series.
TEST(DashboardWesternElectric, EachRuleOnACraftedSeries) {
  struct Case {
    const char* what;
    std::vector<double> values;
    std::vector<int> flags;
  };
  // Flags are per point and name the rule a point completes: rule 1 is one point beyond 3 sigma,
  // rule 2 two of three beyond 2 sigma on one side, rule 3 four of five beyond 1 sigma on one
  // side, rule 4 eight in a row on one side. The flag lands on the completing point; in "rule 4"
  // points 0..7 complete the run and point 8 extends it, so both carry 4.
  const Case cases[] = {
      {"clean", {0.5, -0.5, 1.5, -1.5, 0.2, -0.2, 2.5, -0.9, 0.3, -0.3, 0.8, -0.5, 2.9, -2.9},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"rule 1 above", {0.1, -0.1, 3.2, 0.1}, {0, 0, 1, 0}},
      {"rule 1 below", {0.1, -3.01, 0.1}, {0, 1, 0}},
      {"rule 2", {0.1, 2.5, -0.3, 2.2, 0.1}, {0, 0, 0, 2, 0}},
      {"rule 2 below", {-2.1, -2.2, 0}, {0, 0, 0}},  // needs three points
      {"rule 2 not across sides", {0, 2.5, -2.5, 0.1}, {0, 0, 0, 0}},
      {"rule 3", {0.1, 1.5, 1.2, -0.5, 1.8, 1.1}, {0, 0, 0, 0, 0, 3}},
      {"rule 3 below, three of five only", {-1.5, -1.2, 0.5, -1.8, 0.2}, {0, 0, 0, 0, 0}},
      {"rule 4", {0.3, 0.2, 0.5, 0.1, 0.4, 0.6, 0.2, 0.3, 0.1, -0.1}, {0, 0, 0, 0, 0, 0, 0, 4, 4, 0}},
      {"rule 4 below, seven only", {-0.3, -0.2, -0.5, -0.1, -0.4, -0.6, -0.2, 0.3}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"the lowest rule wins", {2.5, 2.6, 3.5}, {0, 0, 1}},  // 3.5 completes rules 1 and 2
  };
  for (const Case& c : cases) EXPECT_EQ(WesternElectricFlags(c.values, 0, 1), c.flags) << c.what;
  // No spread, no flags.
  EXPECT_EQ(WesternElectricFlags({5, 5, 5}, 5, 0), (std::vector<int>{0, 0, 0}));
}

// Limits, flags and alarms are per station: a drifting station among
// steady ones is flagged and the steady ones are not.
TEST(DashboardWesternElectric, AlarmsPerStationNewestFirst) {
  std::vector<CalValue> values;
  for (int i = 0; i < 60; ++i) {
    // i % 4 cycles 0..3, so the steady station repeats four values around 100 within a few
    // hundredths.
    double wobble = (i % 4 - 1.5) * 0.01;  // steady: 0.985 0.995 1.005 1.015 ...
    values.push_back({i * 10, 0x1701, 1, 100.0 * (1 + wobble * 0.1)});
    // Station 0x1702 adds 0.002 * i, so by i = 59 it is about 12 % above the steady station and
    // far outside limits set from its own early values.
    values.push_back({i * 10 + 1, 0x1702, 2, 100.0 * (1 + wobble * 0.1 + 0.002 * i)});  // drifts
  }
  ConstantReport report = BuildConstantReport(35, values);
  // The two stations come back in this order, steady at index 0 and drifting at index 1.
  ASSERT_EQ(report.stations.size(), 2u);
  EXPECT_EQ(report.stations[0].flagged, 0u);
  EXPECT_GT(report.stations[1].flagged, 20u);
  // One alarm per flagged constant, both for the drifting station, whose newest value has time 59
  // * 10 + 1 = 591.
  std::vector<Alarm> alarms = AlarmsOf({report, BuildConstantReport(34, values)});
  ASSERT_EQ(alarms.size(), 2u);
  for (const Alarm& alarm : alarms) EXPECT_EQ(alarm.station, 0x1702u);
  EXPECT_EQ(alarms[0].newest.time, 591);
  // Both alarms share that newest time, so the tie is broken by constant and 34 comes before 35.
  EXPECT_EQ(alarms[0].row, 34);  // same time: by constant
}

}  // namespace
