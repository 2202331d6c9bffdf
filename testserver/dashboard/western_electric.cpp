// The four run rules, each looking back from the newest point only, so that
// a point's flag never changes when later points arrive.
#include "testserver/dashboard/western_electric.h"

#include <cmath>

const char* WeRuleText(int rule) {
  switch (rule) {
    case kWeBeyond3Sigma: return "1 point beyond 3 sigma";
    case kWeTwoOfThree: return "2 of 3 points beyond 2 sigma on one side";
    case kWeFourOfFive: return "4 of 5 points beyond 1 sigma on one side";
    case kWeEightOneSide: return "8 points in a row on one side";
    default: return "";
  }
}

std::vector<int> WesternElectricFlags(const std::vector<double>& values, double centre, double sigma) {
  std::vector<int> flags(values.size(), kWeNone);
  if (!(sigma > 0) || !std::isfinite(sigma) || !std::isfinite(centre)) return flags;
  // z of each point in sigmas from the centre line.
  std::vector<double> z(values.size());
  for (size_t i = 0; i < values.size(); ++i) z[i] = (values[i] - centre) / sigma;
  // Points among the `window` ending at i beyond `zone` sigma on the side of point i.
  auto beyond = [&](size_t i, size_t window, double zone) {
    double side = z[i] > 0 ? 1 : -1;
    size_t count = 0;
    for (size_t k = i + 1 - window; k <= i; ++k)
      if (z[k] * side > zone) ++count;
    return count;
  };
  for (size_t i = 0; i < values.size(); ++i) {
    double side = z[i] > 0 ? 1 : z[i] < 0 ? -1 : 0;
    if (!std::isfinite(z[i]) || side == 0) continue;
    if (std::fabs(z[i]) > 3) {
      flags[i] = kWeBeyond3Sigma;
    } else if (i >= 2 && std::fabs(z[i]) > 2 && beyond(i, 3, 2) >= 2) {
      flags[i] = kWeTwoOfThree;
    } else if (i >= 4 && std::fabs(z[i]) > 1 && beyond(i, 5, 1) >= 4) {
      flags[i] = kWeFourOfFive;
    } else if (i >= 7 && beyond(i, 8, 0) == 8) {
      flags[i] = kWeEightOneSide;
    }
  }
  return flags;
}
