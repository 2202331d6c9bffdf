// GET /healthz and GET /metrics on the dashboard's port, for a service
// manager and a monitoring system.
//
// /healthz: 200 "ok" while the store commits a small write (the schema
// version row rewritten as it is) within kHealthBoundMs; 503 with the
// reason otherwise (the database refused the write, e.g. a store gone
// read-only; no answer within the bound, e.g. a PostgreSQL server that is
// down). One probe at a time: a probe still waiting is not doubled.
//
// /metrics: ServerMetrics in the Prometheus text format, with the store's
// size on disk.
#pragma once
#include "testserver/dashboard/http_routes.h"
#include "testserver/store/store.h"

constexpr int kHealthBoundMs = 2000;

void AddHealthRoutes(HttpRoutes& routes, Store& store);
