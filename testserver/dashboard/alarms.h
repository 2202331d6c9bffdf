// Alarms: every constant and station whose values in a period break one of
// the Western Electric rules, newest first.
#pragma once
#include <string>
#include <vector>

#include "testserver/dashboard/calibration_report.h"

constexpr int kDefaultAlarmDays = kDefaultCalibrationDays;

struct Alarm {
  int row = 0;
  std::string constant;
  uint32_t station = 0;
  int rule = 0;           // of the newest flagged value
  CalValue newest;        // the newest flagged value
  size_t flagged = 0;     // flagged values of the station in the period
  size_t values = 0;      // values of the station in the period
};

// The alarms of the reports, newest flagged value first (then by constant
// and station, so that the order is stable).
std::vector<Alarm> AlarmsOf(const std::vector<ConstantReport>& reports);
int Alarms(DashboardQueries& data, const DataWindow& window, std::vector<Alarm>* alarms);
// The calibration page's address showing the alarm's chart.
std::string AlarmChartHref(const Alarm& alarm, const DataWindow& window);
