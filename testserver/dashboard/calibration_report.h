// Statistics of the calibration constants the stations wrote: for each
// constant of the device's calibration table its values in a period, their
// capability against the table's tolerance, control limits and histogram.
#pragma once
#include <string>
#include <vector>

#include "testserver/dashboard/calibration_constants.h"
#include "testserver/dashboard/dashboard_queries.h"
#include "testserver/dashboard/statistics.h"

// The run chart shows at most this many of the newest values.
constexpr size_t kRunChartPoints = 300;
constexpr size_t kHistogramBins = 30;

struct ConstantReport {
  int row = 0;
  std::string name;
  double nominal = 0;
  double tolerance = 0;
  Capability capability;       // over every value in the period; lower/upper = tolerance band
  ControlLimits limits;        // individuals chart over the same values, in time order
  Histogram histogram;
  std::vector<CalValue> recent;  // newest kRunChartPoints values, oldest first
  size_t excluded = 0;           // values left out (see BuildConstantReport)
};

// The report of one constant from its values (oldest first). A standard Q5
// has no high-resolution inputs and sends 0 for those constants: zeros of
// rows 16 to 31 are left out and counted in `excluded`.
ConstantReport BuildConstantReport(int row, const std::vector<CalValue>& values);
// The reports of every constant (or of the one row when row >= 0) in the window.
int CalibrationReports(DashboardQueries& data, const DataWindow& window, int row, std::vector<ConstantReport>* reports);
