// A calibration certificate: one calibration set of one device, with what an
// auditor asks of it (the reference instrument, the conditions, each
// constant against its tolerance, the values found before, the accuracy
// test of the same run).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "testserver/dashboard/dashboard_queries.h"

constexpr char kCertificateStatement[] =
    "The results in this certificate apply only to the device calibrated, identified above, "
    "at the time and in the conditions stated.";

struct CertificateConstant {
  std::string name;
  bool hasValue = false;
  double value = 0;
  std::string text;             // a value that is not a number, as sent
  bool known = false;           // a constant of the server's table (nominal and tolerance below)
  double nominal = 0;
  double lower = 0, upper = 0;  // the tolerance band
  std::string verdict;          // "Pass", "Fail", "Not fitted" (zero HR constant) or "-" (no tolerance)
  std::optional<double> asFound;  // the device's previous calibration set's value
};

struct CertificateRow {          // a row of the run's report: name, level, details as sent
  std::string name, level, details;
};

struct Certificate {
  std::string number;           // "TKC-" and the set's identifier, 8 digits at least
  uint64_t device = 0;
  std::vector<uint64_t> macs;
  CalSet set;
  std::optional<RunSummary> run;  // the run the set belongs to
  std::string programVersion;   // the run's "TKtestQ5 Version" details
  std::optional<CertificateRow> procedure;    // the run's "Calibrate" row
  std::optional<CertificateRow> temperature;  // the run's "Temperature Sensor" row
  std::vector<CertificateRow> accuracy;       // the run's "Test AIn Accuracy" rows
  std::string meterName, meterSerial;         // the reference instrument, from the set
  std::optional<int64_t> asFoundSet;          // the previous set's identifier
  std::optional<TimeUs> asFoundTime;
  std::vector<CertificateConstant> constants;
  bool passed = false;          // every constant with a tolerance within it
};

// The certificate of set `setId` of the device `key` (serial or MAC):
// kStoreNotFound when the device has no such set.
int MakeCertificate(DashboardQueries& data, const std::string& key, int64_t setId, Certificate* certificate);
