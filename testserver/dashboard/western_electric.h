// The Western Electric rules on an individuals chart: which points show a
// process that has left its centre line.
#pragma once
#include <vector>

// Rule numbers, lowest first when a point breaks more than one.
enum WeRule : int {
  kWeNone = 0,
  kWeBeyond3Sigma = 1,   // one point beyond 3 sigma
  kWeTwoOfThree = 2,     // two of three successive points beyond 2 sigma, on one side
  kWeFourOfFive = 3,     // four of five successive points beyond 1 sigma, on one side
  kWeEightOneSide = 4,   // eight successive points on one side of the centre line
};
constexpr int kWeRuleCount = 4;

// A short text of the rule ("1 point beyond 3 sigma"); "" for kWeNone.
const char* WeRuleText(int rule);

// For each value (oldest first), the rule that the value completes: the
// value lies on the rule's side and is one of the points that break it,
// within the points up to and including it. kWeNone when it completes none
// or when sigma is not a positive number.
std::vector<int> WesternElectricFlags(const std::vector<double>& values, double centre, double sigma);
