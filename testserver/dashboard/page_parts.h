// Pieces several pages show: a table of runs, a run's rows as the station's
// report shows them, the period and station filter form, yield figures.
#pragma once
#include <string>
#include <vector>

#include "testserver/dashboard/dashboard_queries.h"

// Rows: id, time, device, station, kind, verdict, failing row, level, details.
// `id` names the table for the scripts ("" for none). Its data-last-run is
// the newest run identifier the live feed starts after: the highest of
// `lastRun` and the runs shown (runs are shown by time, and a run delivered
// late has a higher identifier than newer ones).
std::string RunsTable(const std::vector<RunLine>& runs, const std::string& id = "", int64_t lastRun = 0);
// Every row of the run: number, name, level, details.
std::string ReportTable(const RunDetail& run);
// The verdict line above a report.
std::string RunHeading(const RunSummary& run);
// since, until and station inputs (GET to `action`), with `extra` inputs.
std::string FilterForm(const std::string& action, const DataWindow& window, const std::vector<uint32_t>& stations,
                       const std::string& extra = "");
// Period text such as "2026-12-06 00:00:00 to now, all stations".
std::string WindowText(const DataWindow& window);
// Query string (without "?") that repeats the window's parameters.
std::string WindowQuery(const DataWindow& window);
// Yield figures as a table: key, runs, devices, first-pass, final.
std::string YieldTable(const std::vector<YieldFigures>& rows, const std::string& keyTitle, const std::string& id);
