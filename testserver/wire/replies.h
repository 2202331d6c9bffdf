// The reply lines of the server's line protocol, written and read here
// only: the server writes them (protocol.cpp), the upload client reads them
// (upload_connection.cpp). The replies are those of the first release, byte
// for byte.
#pragma once
#include <cstdint>
#include <string>

#include "testserver/vocabulary/records.h"
#include "testserver/wire/status.h"

// "STATUS\r\n".
std::string StatusLine(int status);
// "200 0xVALUE\r\n", the value in at least `digits` upper-case hex digits.
std::string ValueReply(uint64_t value, int digits);
// The reply to a run record: "200 0xSTORED 0xMATCHED 0xKNOWN\r\n", the
// lines stored now, the lines found already there, and 1 when the record had
// been delivered before.
std::string RecordReply(const UploadResult& result);
// Reads a RecordReply line (without its line end). False for any other line.
bool ParseRecordReply(const std::string& line, UploadResult* result);
