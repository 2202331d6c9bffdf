// The dashboard's pages.
#pragma once
#include "testserver/dashboard/dashboard_page.h"

// "/": today's and this week's yield per station, the latest runs, live.
class OverviewPage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};

// "/failures": Pareto of failing steps; ?step= shows that step's runs and texts.
class FailuresPage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/failures"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};

// "/calibration": each constant's histogram, run chart and capability.
class CalibrationPage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/calibration"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};

// "/alarms": every constant and station with a Western Electric rule broken.
class AlarmsPage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/alarms"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};

// "/devices/KEY" by serial number or MAC; "/devices?q=KEY" leads there.
class DevicePage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/devices(?:/([^/]*))?"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};

// "/devices/KEY/certificates/SET": the calibration certificate of one set.
class CertificatePage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/devices/([^/]+)/certificates/(\\d{1,18})"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};

// "/runs/ID": one run as the station's report.
class RunPage : public DashboardPage {
 public:
  std::string Pattern() const override { return "/runs/(\\d{1,18})"; }
  PageReply Render(const PageRequest& request, DashboardContext& context) override;
};
