// The station's version numbers, each written once.
#pragma once

// The test program's own version: the catalogue's version text ("TKtestQ5
// 1.20"), the first step's message and the records written to the device.
constexpr double kProgramVersion = 1.20;

// The version of the station shell: the report header ("TKTest 0.65") and
// the login to the test server.
constexpr double kShellVersion = 0.65;
