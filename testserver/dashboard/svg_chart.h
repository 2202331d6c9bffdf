// Charts drawn by the server as inline SVG: the failures' Pareto, a
// histogram with its nominal value and tolerance band, a run chart with its
// control limits. Every label is escaped.
#pragma once
#include <string>
#include <vector>

#include "testserver/dashboard/statistics.h"

struct ParetoBar {
  std::string label;
  double count = 0;
  std::string href;  // where the bar leads; empty for none
};
// Bars in the given order (largest first), cumulative percentage as a line.
std::string ParetoSvg(const std::vector<ParetoBar>& bars);

struct HistogramView {
  Histogram histogram;
  double nominal = 0;
  double lower = 0;  // tolerance band
  double upper = 0;
};
std::string HistogramSvg(const HistogramView& view);

struct RunChartView {
  std::vector<double> values;  // oldest first
  ControlLimits limits;
  double nominal = 0;
  std::vector<int> flags;      // Western Electric rule per value (empty: none drawn)
  std::string title = "Run chart";
};
std::string RunChartSvg(const RunChartView& view);
