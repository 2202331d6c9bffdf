// Process statistics of calibration constants: mean, standard deviation,
// capability against the tolerance, control limits and histograms.
#pragma once
#include <cstddef>
#include <vector>

struct Capability {
  size_t count = 0;
  double mean = 0;
  double sd = 0;    // sample standard deviation (n - 1); NaN below two values
  double min = 0;
  double max = 0;
  double lower = 0;  // the tolerance band's lower and upper limits
  double upper = 0;
  double cpk = 0;    // min(upper - mean, mean - lower) / (3 sd); NaN when sd is 0 or NaN
};
Capability ComputeCapability(const std::vector<double>& values, double lower, double upper);

// Individuals chart: centre line and limits at mean +- 2.66 x the mean
// moving range (3 sigma estimated from successive differences, so a slow
// drift does not widen its own limits). NaN limits below two values.
struct ControlLimits {
  double centre = 0;
  double lower = 0;
  double upper = 0;
};
ControlLimits IndividualsLimits(const std::vector<double>& values);

struct Histogram {
  double low = 0;    // left edge of bin 0
  double width = 0;  // bin width (> 0)
  std::vector<size_t> counts;
};
// `bins` equal bins over [low, high]; values outside are counted in the
// first or last bin. high <= low gives one bin of width 1 around low.
Histogram MakeHistogram(const std::vector<double>& values, double low, double high, size_t bins);
