// Reply statuses of the test server's line protocol besides 200.
#pragma once

constexpr int kStatusOk = 200;
constexpr int kStatusMalformed = 400;   // a request line that does not parse
constexpr int kStatusLoginRefused = 401;
constexpr int kStatusNotLoggedIn = 403;
constexpr int kStatusUnknown = 404;     // unknown request word
constexpr int kStatusExhausted = 410;   // no serial number / MAC address left
constexpr int kStatusTooLong = 413;     // line longer than the server accepts
constexpr int kStatusStorage = 500;     // the store refused the write
