// Calibration statistics from the values the store returns.
#include "testserver/dashboard/calibration_report.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "testserver/dashboard/western_electric.h"

namespace {

// `values` are one station's values in the order received, oldest first. Capability is measured
// against the table's tolerance band, but the control limits come only from this station's
// numbers.
StationChart MakeStationChart(uint32_t station, const std::vector<const CalValue*>& values, double lower, double upper,
                              size_t points) {
  StationChart chart;
  chart.station = station;
  std::vector<double> numbers;
  numbers.reserve(values.size());
  for (const CalValue* value : values) numbers.push_back(value->value);
  chart.capability = ComputeCapability(numbers, lower, upper);
  chart.limits = IndividualsLimits(numbers);
  // The limits are centre +- 3 sigma, sigma estimated from the moving range.
  std::vector<int> flags = WesternElectricFlags(numbers, chart.limits.centre, (chart.limits.upper - chart.limits.centre) / 3);
  // Every flag is visited, so `flagged` counts over all of the station's values. Because values
  // run oldest first, the last flagged value seen is the newest.
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == kWeNone) continue;
    ++chart.flagged;
    chart.newestRule = flags[i];
    chart.newestFlag = *values[i];
  }
  // Only the newest `points` are kept, with flags aligned index for index. For example, 400 values
  // with points 150 gives first = 250, so recent holds values 250 to 399.
  size_t first = values.size() > points ? values.size() - points : 0;
  for (size_t i = first; i < values.size(); ++i) {
    chart.recent.push_back(*values[i]);
    chart.flags.push_back(flags[i]);
  }
  return chart;
}

}  // namespace

// One store read fetches the values of every constant, indexed by row. On a store error the code
// is returned before `reports` is cleared, so the caller's vector is left as it was.
int CalibrationReports(DashboardQueries& data, const DataWindow& window, int row, std::vector<ConstantReport>* reports,
                       size_t stationPoints) {
  std::vector<std::vector<CalValue>> values;
  int code = data.CalValues(window, &values);
  if (code != kStoreOk) return code;
  reports->clear();
  // With row -1 all 41 reports are built in row order; otherwise only the requested row's report
  // is built.
  for (int k = 0; k < kCalConstantCount; ++k)
    if (row < 0 || row == k) reports->push_back(BuildConstantReport(k, values[static_cast<size_t>(k)], stationPoints));
  return kStoreOk;
}

ConstantReport BuildConstantReport(int row, const std::vector<CalValue>& values, size_t stationPoints) {
  ConstantReport report;
  report.row = row;
  report.name = kCalConstants[row].name;
  report.nominal = kCalConstants[row].nominal;
  report.tolerance = kCalConstants[row].tolerance;
  bool highResolution = row >= kCalFirstHrConstant && row <= kCalLastHrConstant;
  std::vector<double> kept;
  std::vector<const CalValue*> keptValues;
  kept.reserve(values.size());
  for (const CalValue& value : values) {
    // Non-finite values are excluded for every row. Zeros are excluded only for the HR rows, so a
    // genuine zero of any other constant is kept.
    if ((highResolution && value.value == 0.0) || !std::isfinite(value.value)) {
      ++report.excluded;
      continue;
    }
    kept.push_back(value.value);
    // These pointers point into `values` and are used only before this function returns. The
    // report stores copies (`recent`, station charts).
    keptValues.push_back(&value);
  }
  double lower = 0, upper = 0;
  ToleranceLimits(row, &lower, &upper);
  report.capability = ComputeCapability(kept, lower, upper);
  report.limits = IndividualsLimits(kept);
  // The histogram spans the values and the nominal value, so that a drift
  // away from nominal shows; the tolerance band is drawn where it falls.
  double low = report.nominal, high = report.nominal;
  // With no kept values, low and high both stay at the nominal, so the range collapses to one
  // point and pad is 0.
  if (!kept.empty()) {
    low = std::min(low, report.capability.min);
    high = std::max(high, report.capability.max);
  }
  // A 5% margin on each side. For nominal 100 with values from 90 to 104, the histogram spans 89.3
  // to 104.7.
  double pad = (high - low) * 0.05;
  report.histogram = MakeHistogram(kept, low - pad, high + pad, kHistogramBins);
  size_t first = keptValues.size() > kRunChartPoints ? keptValues.size() - kRunChartPoints : 0;
  for (size_t i = first; i < keptValues.size(); ++i) report.recent.push_back(*keptValues[i]);
  // std::map orders the charts by ascending station number, and each station's list keeps the time
  // order of keptValues.
  std::map<uint32_t, std::vector<const CalValue*>> byStation;
  for (const CalValue* value : keptValues) byStation[value->station].push_back(value);
  for (const auto& [station, stationValues] : byStation)
    report.stations.push_back(MakeStationChart(station, stationValues, lower, upper, stationPoints));
  return report;
}
