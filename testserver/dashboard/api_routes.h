// The JSON API: GET /api/runs, /api/runs/ID, /api/devices/KEY, /api/yield,
// /api/pareto, /api/calibration, /api/stations. The live feed
// (/api/events) belongs to the server.
#pragma once
#include <string>

#include "testserver/dashboard/dashboard_page.h"

struct ApiReply {
  int status = 200;
  std::string body;  // JSON
};

// `path` below /api/ ("runs", "runs/12" ...).
ApiReply HandleApi(const std::string& path, const QueryParams& params, DashboardContext& context);
