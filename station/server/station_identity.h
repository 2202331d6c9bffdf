// The station's identity towards the test server: constants of the program.
#pragma once
#include <cstdint>

#include "sequencer/version.h"

constexpr const char* kLoginProgramName = "TKTestQ5";
constexpr double kLoginProgramVersion = kShellVersion;
constexpr uint32_t kStationId = 5890;  // 0x1702, "TKTJ:00001702" on the wire
constexpr uint32_t kStationPassword = 0x3C61E92F;
