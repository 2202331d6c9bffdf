// The JSON documents of the dashboard's API, built from the same records the
// pages show. Times as ISO 8601 UTC, stations as their eight hex digits,
// devices as their serial numbers.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "testserver/dashboard/alarms.h"
#include "testserver/dashboard/calibration_report.h"
#include "testserver/dashboard/certificate.h"
#include "testserver/dashboard/dashboard_queries.h"

nlohmann::json RunLineJson(const RunLine& run);
nlohmann::json RunDetailJson(const RunDetail& run);
nlohmann::json DeviceJson(const DeviceHistory& device, const std::vector<RunDetail>& runs);
nlohmann::json YieldFiguresJson(const YieldFigures& figures);
nlohmann::json StepYieldJson(const StepYield& step);
nlohmann::json StepFailuresJson(const StepFailures& step);
// `series` adds the run chart's values and the histogram's bins.
nlohmann::json ConstantJson(const ConstantReport& report, bool series);
nlohmann::json WindowJson(const DataWindow& window);
nlohmann::json CertificateJson(const Certificate& certificate);
// `window` is the alarms' period; the chart link repeats it.
nlohmann::json AlarmJson(const Alarm& alarm, const DataWindow& window);

// First-pass and final yield of the figures (NaN without devices).
double FirstPassYield(const YieldFigures& figures);
double FinalYield(const YieldFigures& figures);

// Serialised as valid UTF-8 whatever bytes a device sent (U+FFFD in place of
// a bad sequence); numbers that are not finite become null.
std::string DumpJson(const nlohmann::json& document);
