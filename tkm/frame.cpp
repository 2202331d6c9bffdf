/*
 * Builds and checks function-76 frames laid out as follows. Bytes 0-1 hold the transaction id, 2-3
 * the protocol id, 4-5 the count of the bytes after them, 6 the unit id and 7 the function. Ops of
 * 4 bytes start at byte 8: a kind (1 is a write), a 16-bit address and a register count, and a
 * write also carries 2*count data bytes. A caller's request goes through CheckRequest. Before
 * sending, PutTransactionId stamps it. The first 6 reply bytes go through CheckReplyHeader, and
 * the whole reply goes through CheckReply.
 */
#include "tkm/frame.h"

#include <cstring>

#include "tkm/tkm.h"

namespace tkm {
namespace {

void PutU16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int GetU16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

int ExpectedReplyData(const uint8_t* frame, int frameSize) {
  int offset = kFrameHeaderSize;
  int data = 0;
  while (offset < frameSize) {
    // An op header cut off by the frame end makes the request invalid.
    if (offset + 4 > frameSize) return -1;
    int count = frame[offset + 3];
    bool write = frame[offset] == 1;
    offset += 4;
    // For example, a read of 2 registers then a write of 1 gives offsets 8→12→18, so a frameSize
    // of 18 yields 4.
    if (write) {
      offset += 2 * count;
    } else {
      data += 2 * count;
    }
  }
  return offset == frameSize ? data : -1;
}

int CheckRequest(const uint8_t* frame, int* requestSize, int* expectedData) {
  int length = GetU16(frame + 4);
  int size = kMbapSize + length;
  // The length must cover at least the unit id and the function. The whole frame and its reply
  // must both fit the buffer.
  if (length < 2 || size > TKM_FRAME_CAPACITY) return TKM_ERR_FRAME_TOO_LARGE;
  if (frame[7] != kFunctionFeedback) return TKM_ERR_BAD_ARGUMENT;
  int expected = ExpectedReplyData(frame, size);
  if (expected < 0) return TKM_ERR_BAD_ARGUMENT;
  if (kFrameHeaderSize + expected > TKM_FRAME_CAPACITY) return TKM_ERR_FRAME_TOO_LARGE;
  *requestSize = size;
  *expectedData = expected;
  return TKM_OK;
}

int CheckReplyHeader(const uint8_t* header, int* length) {
  int n = GetU16(header + 4);
  if (n < 2) return TKM_ERR_BAD_LENGTH;
  if (kMbapSize + n > TKM_FRAME_CAPACITY) return TKM_ERR_FRAME_TOO_LARGE;
  *length = n;
  return TKM_OK;
}

int CheckReply(const uint8_t* request, const uint8_t* reply, int length, int expectedData) {
  // The reply must echo the id that Exchange just stamped into the request.
  if (reply[0] != request[0] || reply[1] != request[1]) return TKM_ERR_BAD_TRANSACTION;
  if (reply[2] != 0 || reply[3] != 0) return TKM_ERR_BAD_PROTOCOL;
  int function = reply[7];
  if (function == kFunctionError) {
    // An error reply of length 4 carries a 16-bit device code; a code of 0 would read as success,
    // so it gets its own error. A length of 3 carries a one-byte Modbus exception, so exception 2
    // gives TKM_ERR_MODBUS_EXCEPTION + 2.
    if (length == 4) {
      int code = GetU16(reply + 8);
      return code != 0 ? code : TKM_ERR_EMPTY_ERROR_REPLY;
    }
    if (length == 3) return TKM_ERR_MODBUS_EXCEPTION + reply[8];
    return TKM_ERR_BAD_LENGTH;
  }
  if (function != kFunctionFeedback) return TKM_ERR_BAD_FUNCTION;
  // The length includes the unit id and the function, hence the 2 subtracted.
  if (length - 2 != expectedData) return TKM_ERR_BAD_LENGTH;
  return TKM_OK;
}

void PutTransactionId(uint8_t* frame, uint16_t id) { PutU16(frame, id); }

int BuildPairReads(uint8_t* frame, const int* addresses, int count) {
  memset(frame, 0, kFrameHeaderSize);
  frame[7] = kFunctionFeedback;
  int offset = kFrameHeaderSize;
  for (int i = 0; i < count; ++i) {
    frame[offset] = 0;
    PutU16(frame + offset + 1, addresses[i] & 0xFFFF);
    frame[offset + 3] = 2;
    offset += 4;
  }
  // For a single op, offset is 12, so the length field is 6.
  PutU16(frame + 4, offset - kMbapSize);
  return offset;
}

uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace tkm
