// The server's table of calibration constants and their tolerance rule.
#include "testserver/dashboard/calibration_constants.h"

#include <cmath>

// Position in this array is the row number, so reordering entries changes which value of a
// station's "cal" line each name refers to. A tolerance is a fraction of |nominal|, except for the
// two DAC offset rows, where it is scaled by 100 into a band around zero. The HR rows 16 to 31
// repeat the HS nominals with tolerance 0.5 instead of 0.05.
const CalConstant kCalConstants[kCalConstantCount] = {
    {"HS 10.0V PSlope", 0.00031580578, 0.05},
    {"HS 10.0V NSlope", -0.0003158058, 0.05},
    {"HS 10.0V Center", 33523.0, 0.05},
    {"HS 10.0V Offset", -10.586956522, 0.05},
    {"HS 1.00V PSlope", 3.1580578e-05, 0.05},
    {"HS 1.00V NSlope", -3.15806e-05, 0.05},
    {"HS 1.00V Center", 33523.0, 0.05},
    {"HS 1.00V Offset", -1.0586956522, 0.05},
    {"HS 0.10V PSlope", 3.158058e-06, 0.05},
    {"HS 0.10V NSlope", -3.1581e-06, 0.05},
    {"HS 0.10V Center", 33523.0, 0.05},
    {"HS 0.10V Offset", -0.1058695652, 0.05},
    {"HS 0.01V PSlope", 3.15806e-07, 0.05},
    {"HS 0.01V NSlope", -3.158e-07, 0.05},
    {"HS 0.01V Center", 33523.0, 0.05},
    {"HS 0.01V Offset", -0.0105869565, 0.05},
    {"HR 10.0V PSlope", 0.00031580578, 0.5},
    {"HR 10.0V NSlope", -0.0003158058, 0.5},
    {"HR 10.0V Center", 33523.0, 0.5},
    {"HR 10.0V Offset", -10.586956522, 0.5},
    {"HR 1.00V PSlope", 3.1580578e-05, 0.5},
    {"HR 1.00V NSlope", -3.15806e-05, 0.5},
    {"HR 1.00V Center", 33523.0, 0.5},
    {"HR 1.00V Offset", -1.0586956522, 0.5},
    {"HR 0.10V PSlope", 3.158058e-06, 0.5},
    {"HR 0.10V NSlope", -3.1581e-06, 0.5},
    {"HR 0.10V Center", 33523.0, 0.5},
    {"HR 0.10V Offset", -0.1058695652, 0.5},
    {"HR 0.01V PSlope", 3.15806e-07, 0.5},
    {"HR 0.01V NSlope", -3.158e-07, 0.5},
    {"HR 0.01V Center", 33523.0, 0.5},
    {"HR 0.01V Offset", -0.0105869565, 0.5},
    {"DAC0 Slope", 13200.0, 0.05},
    {"DAC0 Offset", 100.0, 2.0},
    {"DAC1 Slope", 13200.0, 0.05},
    {"DAC1 Offset", 100.0, 2.0},
    {"Temp Slope", -92.6, 0.01},
    {"Temp Offset", 467.6, 0.01},
    {"IS 10uA", 1e-05, 0.05},
    {"IS 200uA", 0.0002, 0.05},
    {"I Bias", 1.5e-08, 3.0},
};

void ToleranceLimits(int row, double* lower, double* upper) {
  // Outside the table both limits are 0.0, so a value passes only if it is exactly zero.
  // CalRowByName's -1 for an unknown name lands here.
  if (row < 0 || row >= kCalConstantCount) {
    *lower = *upper = 0.0;
    return;
  }
  const CalConstant& entry = kCalConstants[row];
  // These two rows ignore their nominal. For "DAC0 Offset", tolerance 2.0 gives limits -200 to
  // 200, even though the nominal is 100.
  if (row == kCalDac0OffsetRow || row == kCalDac1OffsetRow) {
    *lower = -entry.tolerance * 100.0;
    *upper = entry.tolerance * 100.0;
    return;
  }
  // std::fabs keeps lower below upper for a negative nominal. "Temp Slope" (-92.6, 0.01) gives a
  // span of 0.926 and limits -93.526 to -91.674.
  double span = entry.tolerance * std::fabs(entry.nominal);
  *lower = entry.nominal - span;
  *upper = entry.nominal + span;
}

// A linear scan with exact, case-sensitive comparison. The first equal name wins.
int CalRowByName(const std::string& name) {
  for (int row = 0; row < kCalConstantCount; ++row)
    if (name == kCalConstants[row].name) return row;
  return -1;
}

int CalRowCount() { return kCalConstantCount; }

// Every out-of-range row, negative included, gives "" rather than indexing the array.
const char* CalRowName(int row) { return row >= 0 && row < kCalConstantCount ? kCalConstants[row].name : ""; }
