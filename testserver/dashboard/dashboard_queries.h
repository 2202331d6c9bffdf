// Queries the pages and the API share, built on DashboardData.
#pragma once
#include <string>
#include <vector>

#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/dashboard_data.h"

// Periods when a request names none: failures and calibration look back
// this many days (today included); runs and yield cover everything.
constexpr int kDefaultFailureDays = 7;
constexpr int kDefaultCalibrationDays = 30;
constexpr int kFailureTexts = 5;

// A device by serial number, by "0x" identifier or by MAC address.
bool FindDevice(DashboardData& data, const std::string& key, DeviceHistory* device);
// The report of every constant of the calibration table in the window.
std::vector<ConstantReport> CalibrationReports(DashboardData& data, const DataWindow& window);
