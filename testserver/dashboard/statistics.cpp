// Capability, individuals-chart limits and histograms.
#include "testserver/dashboard/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Stands for every measure that has no value: an empty input, a single value's standard deviation,
// a cpk with no spread.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// An empty input keeps the tolerance limits, and count stays 0, but every measure is NaN.
Capability ComputeCapability(const std::vector<double>& values, double lower, double upper) {
  Capability result;
  result.lower = lower;
  result.upper = upper;
  result.count = values.size();
  if (values.empty()) {
    result.mean = result.sd = result.min = result.max = result.cpk = kNaN;
    return result;
  }
  // Welford's update: no loss of precision for values far from zero (the
  // centre counts are near 33523, the slopes near 1e-7).
  double mean = 0, m2 = 0;
  size_t k = 0;
  result.min = result.max = values[0];
  for (double v : values) {
    ++k;
    double delta = v - mean;
    mean += delta / static_cast<double>(k);
    // m2 sums squared deviations using the old delta and the new mean. For 1 then 3: after 1, mean
    // 1 and m2 0; after 3, delta 2, mean 2 and m2 2, so sd = sqrt(2 / 1) ≈ 1.414.
    m2 += delta * (v - mean);
    result.min = std::min(result.min, v);
    result.max = std::max(result.max, v);
  }
  result.mean = mean;
  result.sd = k > 1 ? std::sqrt(m2 / static_cast<double>(k - 1)) : kNaN;
  // With mean 2, sd 1 and a band of 0 to 9: min(7, 2) / 3 ≈ 0.667. A mean outside the band gives a
  // negative cpk.
  if (std::isfinite(result.sd) && result.sd > 0)
    result.cpk = std::min(upper - mean, mean - lower) / (3.0 * result.sd);
  else
    result.cpk = kNaN;
  return result;
}

// For 10, 12, 11: centre 11, moving ranges 2 and 1, mean range 1.5, limits 11 ± 3.99. One value
// gives a centre and NaN limits.
ControlLimits IndividualsLimits(const std::vector<double>& values) {
  ControlLimits limits{kNaN, kNaN, kNaN};
  if (values.empty()) return limits;
  double sum = 0;
  for (double v : values) sum += v;
  limits.centre = sum / static_cast<double>(values.size());
  if (values.size() < 2) return limits;
  double ranges = 0;
  for (size_t i = 1; i < values.size(); ++i) ranges += std::fabs(values[i] - values[i - 1]);
  double meanRange = ranges / static_cast<double>(values.size() - 1);
  limits.lower = limits.centre - 2.66 * meanRange;
  limits.upper = limits.centre + 2.66 * meanRange;
  return limits;
}

Histogram MakeHistogram(const std::vector<double>& values, double low, double high, size_t bins) {
  Histogram histogram;
  if (bins == 0) bins = 1;
  // A reversed, empty or non-finite range gives one bin of width 1, centred on low. Its count is
  // values.size(), so NaN values are counted too.
  if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) {
    histogram.low = std::isfinite(low) ? low - 0.5 : -0.5;
    histogram.width = 1;
    histogram.counts.assign(1, values.size());
    return histogram;
  }
  histogram.low = low;
  histogram.width = (high - low) / static_cast<double>(bins);
  histogram.counts.assign(bins, 0);
  for (double v : values) {
    if (std::isnan(v)) continue;
    double position = (v - low) / histogram.width;
    // With low 0, high 10 and 5 bins of width 2: 3 gives position 1.5, bin 1; -4 goes to bin 0; 10
    // gives position 5 and is clamped to bin 4. An infinite value also lands in an end bin.
    size_t bin = position <= 0 ? 0 : position >= static_cast<double>(bins) ? bins - 1 : static_cast<size_t>(position);
    ++histogram.counts[bin];
  }
  return histogram;
}
