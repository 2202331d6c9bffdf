// The calibration constants the dashboard reports on: their names as the
// stations send them in "cal" lines, nominal values and tolerances, and the
// tolerance rule that turns a tolerance into limits on the value. The server
// keeps its own copy; tests/testserver/calibration_constants_test.cpp holds it
// equal to the device's table.
#pragma once
#include <string>

struct CalConstant {
  const char* name;
  double nominal;
  double tolerance;
};

constexpr int kCalConstantCount = 41;
// Row number = position of the constant in a station's "cal" line.
extern const CalConstant kCalConstants[kCalConstantCount];

// Rows of the high-resolution inputs (a standard Q5 has none and sends 0).
constexpr int kCalFirstHrConstant = 16;
constexpr int kCalLastHrConstant = 31;
// The two DAC offsets: their tolerance is a band around zero.
constexpr int kCalDac0OffsetRow = 33;
constexpr int kCalDac1OffsetRow = 35;

// The tolerance band of row `row` as limits on the value:
// nominal +- tolerance x |nominal|, or +- tolerance x 100 for the two DAC
// offsets (the device's tolerance rule).
void ToleranceLimits(int row, double* lower, double* upper);
// Index of a constant by its name, -1 when the table has none.
int CalRowByName(const std::string& name);
int CalRowCount();
// "" for a row outside the table.
const char* CalRowName(int row);
