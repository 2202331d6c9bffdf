// The server's option texts, shared by the server, the dashboard and the
// upload command.
#pragma once
#include <cstdint>
#include <string>

#include "testserver/vocabulary/records.h"

// "HOST:PORT" (an IPv4 address), "FIRST-LAST" (decimal or 0x hex; with hex,
// bare hex digits too) and "ID:PASSWORD" (eight hex digits each).
bool ParseListen(const std::string& text, std::string* host, int* port);
// HOST:PORT where HOST is a name or an IPv4 address (resolved when used) and
// PORT is 1 to 65535.
bool ParseHostPort(const std::string& text, std::string* host, int* port);
bool ParseRange(const std::string& text, bool hex, Range* range);
bool ParseStation(const std::string& text, uint32_t* id, uint32_t* password);
