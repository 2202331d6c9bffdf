// The working directory and test server of a station run in the test
// process: the configuration file for the bench's network settings, a
// recovery image the station finds, and a test server the station reports to.
#pragma once
#include <memory>
#include <string>

#include "testserver/connections/server.h"

// Writes TKTestQ5.cfg and a 128 KiB recovery image Q5recovery_6606.bin
// (version 0.6606, every byte 0x5A) into the current directory.
void WriteStationWorkFiles();

// Starts a test server on a free loopback port with the store db and points
// the station at it (TKTEST_SERVER). Null, with a test failure, when it does
// not start.
std::unique_ptr<TestServer> StartStationServer(const std::string& db);
