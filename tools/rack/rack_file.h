// The rack file: which station program to run and the fixtures of the rack.
//
//   station = "/opt/tktest/tktest"        # default: tktest beside the rack program
//   [[fixture]]
//   name = "bay1"
//   folder = "bay1"                       # the station's working folder
//   [fixture.settings]                    # the station's own settings
//   TKM_USB_ENDPOINT = "127.0.0.1:5021"
//   TKTEST_COM1 = "/dev/ttyUSB0"
//
// A relative folder or station path is taken from the rack file's folder.
// A setting not given is the station's default (the rack does not pass on
// its own environment's value of a station setting).
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct RackFixture {
  std::string name;
  std::string folder;                           // as resolved (absolute)
  std::map<std::string, std::string> settings;  // setting name -> value
  int line = 0;                                 // the [[fixture]] line
};

struct RackFile {
  std::string station;  // empty: the default beside the rack program
  std::vector<RackFixture> fixtures;
};

// The station's setting names (environment variables), in README order.
const std::vector<std::string>& StationSettingNames();

// Parses and checks a rack file's text. `path` names the file in messages and
// gives the folder that relative paths start from. On error returns false
// and sets *error to "PATH:LINE: what is wrong".
bool ParseRackFile(std::string_view text, const std::string& path, RackFile* rack, std::string* error);

// Reads the file, then ParseRackFile. A file larger than 1 MiB is refused.
bool LoadRackFile(const std::string& path, RackFile* rack, std::string* error);
