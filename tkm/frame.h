// Feedback frames (Modbus function 76): building the library's own requests
// and checking a request and its reply. Pure functions on byte buffers.
#pragma once
#include <cstdint>

namespace tkm {

constexpr int kFunctionFeedback = 0x4C;
constexpr int kFunctionError = 0xCC;
// MBAP header up to and including the length field; the length counts the
// bytes after it.
constexpr int kMbapSize = 6;
// MBAP header, unit identifier and function code: where the ops begin.
constexpr int kFrameHeaderSize = 8;

// Reply data bytes that a function-76 request's read descriptors ask for, or
// -1 when the request's ops do not end exactly at frameSize.
int ExpectedReplyData(const uint8_t* frame, int frameSize);

// Checks a station's request in a TKM_FRAME_CAPACITY buffer: 0 with its size
// and the reply data it asks for, or the library's code for what is wrong.
int CheckRequest(const uint8_t* frame, int* requestSize, int* expectedData);

// The length field of a received MBAP header: 0 and *length, or a code when
// the reply cannot be a frame of ours.
int CheckReplyHeader(const uint8_t* header, int* length);

// Checks a whole reply (header and length bytes after it) against the request
// it answers: 0, the device's error code, or the library's code.
int CheckReply(const uint8_t* request, const uint8_t* reply, int length, int expectedData);

// Writes the transaction identifier into bytes 0 and 1.
void PutTransactionId(uint8_t* frame, uint16_t id);

// A function-76 request of read ops of 2 registers (one 32-bit value) each;
// returns its size. count must fit TKM_FRAME_CAPACITY.
int BuildPairReads(uint8_t* frame, const int* addresses, int count);

// Big-endian 32-bit value.
uint32_t GetU32(const uint8_t* p);

}  // namespace tkm
