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
// A station's chart among all stations' (small multiples) shows this many.
constexpr size_t kStationChartPoints = 150;

// One station's values of a constant: its own capability, control limits and
// Western Electric flags (a mix of stations has neither one centre nor one
// spread, so limits and rules are per station).
struct StationChart {
  uint32_t station = 0;
  Capability capability;
  ControlLimits limits;
  std::vector<CalValue> recent;  // newest values, oldest first
  std::vector<int> flags;        // rule each of `recent` completes (western_electric.h)
  size_t flagged = 0;            // flagged values among all of the station's values
  int newestRule = 0;            // rule of the newest flagged value; 0: none
  CalValue newestFlag;           // that value
};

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
  std::vector<StationChart> stations;  // by station number
};

// The report of one constant from its values (oldest first). A standard Q5
// has no high-resolution inputs and sends 0 for those constants: zeros of
// rows 16 to 31 are left out and counted in `excluded`.
// Each station's chart shows at most `stationPoints` of its newest values.
ConstantReport BuildConstantReport(int row, const std::vector<CalValue>& values,
                                   size_t stationPoints = kRunChartPoints);
// The reports of every constant (or of the one row when row >= 0) in the window.
int CalibrationReports(DashboardQueries& data, const DataWindow& window, int row, std::vector<ConstantReport>* reports,
                       size_t stationPoints = kRunChartPoints);
