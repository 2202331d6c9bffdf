// Device look-up and the calibration reports.
#include "testserver/dashboard/dashboard_queries.h"

#include "testserver/dashboard/request_params.h"

bool FindDevice(DashboardData& data, const std::string& key, DeviceHistory* device) {
  uint64_t value = 0;
  bool isMac = false;
  if (!ParseDeviceKey(key, &value, &isMac)) return false;
  if (!isMac) return data.DeviceBySerial(value, device);
  return data.DeviceByMac(value, device);
}

std::vector<ConstantReport> CalibrationReports(DashboardData& data, const DataWindow& window) {
  std::vector<ConstantReport> reports;
  for (int row = 0; row < CalRowCount(); ++row)
    reports.push_back(BuildConstantReport(row, data.CalValues(window, CalRowName(row))));
  return reports;
}
