// Calibration statistics from the values the store returns.
#include "testserver/dashboard/calibration_report.h"

#include <algorithm>
#include <cmath>

#include "steps/calibration_table.h"

void ToleranceLimits(int row, double* lower, double* upper) {
  const CalNominal& entry = CalNominals[row];
  if (row == 33 || row == 35) {
    *lower = -entry.tolerance * 100.0;
    *upper = entry.tolerance * 100.0;
    return;
  }
  double span = entry.tolerance * std::fabs(entry.nominal);
  *lower = entry.nominal - span;
  *upper = entry.nominal + span;
}

int CalRowByName(const std::string& name) {
  for (int row = 0; row < kCalRowCount; ++row)
    if (name == CalNominals[row].name) return row;
  return -1;
}

int CalRowCount() { return kCalRowCount; }

const char* CalRowName(int row) { return row >= 0 && row < kCalRowCount ? CalNominals[row].name : ""; }

int CalibrationReports(DashboardQueries& data, const DataWindow& window, int row, std::vector<ConstantReport>* reports) {
  std::vector<std::vector<CalValue>> values;
  int code = data.CalValues(window, &values);
  if (code != kStoreOk) return code;
  reports->clear();
  for (int k = 0; k < kCalRowCount; ++k)
    if (row < 0 || row == k) reports->push_back(BuildConstantReport(k, values[static_cast<size_t>(k)]));
  return kStoreOk;
}

ConstantReport BuildConstantReport(int row, const std::vector<CalValue>& values) {
  ConstantReport report;
  report.row = row;
  report.name = CalNominals[row].name;
  report.nominal = CalNominals[row].nominal;
  report.tolerance = CalNominals[row].tolerance;
  bool highResolution = row >= kCalFirstHrRow && row <= kCalLastHrRow;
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
