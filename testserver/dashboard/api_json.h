// The JSON documents of the dashboard's API, built from the same records the
// pages show.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/dashboard_data.h"

nlohmann::json RunSummaryJson(const RunSummary& run);
nlohmann::json RunJson(const RunRecord& run);
nlohmann::json DeviceJson(const DeviceHistory& device);
nlohmann::json YieldJson(const YieldRow& row);
nlohmann::json StepFailuresJson(const StepFailures& step);
// `series` adds the run chart's values and the histogram's bins.
nlohmann::json ConstantJson(const ConstantReport& report, bool series);
nlohmann::json WindowJson(const DataWindow& window);

// Serialised as valid UTF-8 whatever bytes a device sent (U+FFFD in place of
// a bad sequence); numbers that are not finite become null.
std::string DumpJson(const nlohmann::json& document);
