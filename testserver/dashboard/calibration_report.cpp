// Calibration statistics from the values the store returns.
#include "testserver/dashboard/calibration_report.h"

#include <algorithm>
#include <cmath>

int CalibrationReports(DashboardQueries& data, const DataWindow& window, int row, std::vector<ConstantReport>* reports) {
  std::vector<std::vector<CalValue>> values;
  int code = data.CalValues(window, &values);
  if (code != kStoreOk) return code;
  reports->clear();
  for (int k = 0; k < kCalConstantCount; ++k)
    if (row < 0 || row == k) reports->push_back(BuildConstantReport(k, values[static_cast<size_t>(k)]));
  return kStoreOk;
}

ConstantReport BuildConstantReport(int row, const std::vector<CalValue>& values) {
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
    if ((highResolution && value.value == 0.0) || !std::isfinite(value.value)) {
      ++report.excluded;
      continue;
    }
    kept.push_back(value.value);
    keptValues.push_back(&value);
  }
  double lower = 0, upper = 0;
  ToleranceLimits(row, &lower, &upper);
  report.capability = ComputeCapability(kept, lower, upper);
  report.limits = IndividualsLimits(kept);
  // The histogram spans the values and the nominal value, so that a drift
  // away from nominal shows; the tolerance band is drawn where it falls.
  double low = report.nominal, high = report.nominal;
  if (!kept.empty()) {
    low = std::min(low, report.capability.min);
    high = std::max(high, report.capability.max);
  }
  double pad = (high - low) * 0.05;
  report.histogram = MakeHistogram(kept, low - pad, high + pad, kHistogramBins);
  size_t first = keptValues.size() > kRunChartPoints ? keptValues.size() - kRunChartPoints : 0;
  for (size_t i = first; i < keptValues.size(); ++i) report.recent.push_back(*keptValues[i]);
  return report;
}
