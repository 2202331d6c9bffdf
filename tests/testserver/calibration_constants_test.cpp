// The test server keeps its own table of the calibration constants; it must
// stay equal, row by row, to the device's table the stations calibrate with.
#include <gtest/gtest.h>

#include <cmath>

#include "bench/analog_module.h"
#include "steps/calibration_table.h"
#include "testserver/dashboard/calibration_constants.h"

TEST(CalibrationConstantsTest, ServerTableMatchesTheDeviceTable) {
  ASSERT_EQ(kCalConstantCount, kCalRowCount);
  EXPECT_EQ(kCalFirstHrConstant, kCalFirstHrRow);
  EXPECT_EQ(kCalLastHrConstant, kCalLastHrRow);
  for (int row = 0; row < kCalRowCount; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_STREQ(kCalConstants[row].name, CalNominals[row].name);
    EXPECT_EQ(kCalConstants[row].nominal, CalNominals[row].nominal);
    EXPECT_EQ(kCalConstants[row].tolerance, CalNominals[row].tolerance);
    EXPECT_EQ(CalRowByName(CalNominals[row].name), row);
  }
}

// The dashboard's tolerance band is the one the station judges by: a value
// just inside either limit passes the station's check, one just outside fails.
TEST(CalibrationConstantsTest, ToleranceBandAgreesWithTheStationsRule) {
  for (int row = 0; row < kCalRowCount; ++row) {
    SCOPED_TRACE("row " + std::to_string(row) + " " + CalNominals[row].name);
    double lower = 0, upper = 0;
    ToleranceLimits(row, &lower, &upper);
    ASSERT_LT(lower, upper);
    double margin = (upper - lower) * 1e-3;
    EXPECT_FALSE(CalRowFails(row, static_cast<float>(lower + margin)));
    EXPECT_FALSE(CalRowFails(row, static_cast<float>(upper - margin)));
    EXPECT_TRUE(CalRowFails(row, static_cast<float>(lower - margin)));
    EXPECT_TRUE(CalRowFails(row, static_cast<float>(upper + margin)));
  }
}

// The virtual device's factory defaults are the nominal values, as floats in
// its flash: the bench's copy must not drift from the device's table.
TEST(CalibrationConstantsTest, BenchDefaultsAreTheNominals) {
  for (int row = 0; row < kCalRowCount; ++row) {
    SCOPED_TRACE(CalNominals[row].name);
    EXPECT_EQ(kNominalCalibration[row], static_cast<float>(CalNominals[row].nominal));
  }
}
