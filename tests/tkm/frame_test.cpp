// The device library's frame checks on byte vectors: what a request asks
// for, and every way a reply can fail to answer it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tkm/frame.h"
#include "tkm/tkm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A request frame in a full-size buffer, its length field set from the ops.
Bytes Request(const Bytes& ops) {
  // The frame fills a full-capacity buffer of zeros, so bytes 2 and 3 (the protocol identifier)
  // stay 0 and nothing past the ops is set.
  Bytes frame(TKM_FRAME_CAPACITY, 0);
  frame[0] = 0x12;
  frame[1] = 0x34;
  // The length field counts the unit identifier and the function code plus the ops: 4 bytes of ops
  // give 6.
  int length = 2 + static_cast<int>(ops.size());
  frame[4] = static_cast<uint8_t>(length >> 8);
  frame[5] = static_cast<uint8_t>(length);
  frame[6] = 1;
  frame[7] = tkm::kFunctionFeedback;
  for (size_t i = 0; i < ops.size(); ++i) frame[8 + i] = ops[i];
  return frame;
}

// Each op is a 4-byte descriptor (kind, 2-byte address, register count); a write (kind 1) also
// carries 2 bytes per register. size is 6 header bytes plus the length field: 6 + 6 = 12 for one
// read. expected is 2 bytes per register read: 3 registers give 6, and the write's registers add
// nothing.
TEST(FrameTest, RequestChecksGiveSizeAndExpectedReplyData) {
  struct Case {
    const char* name;
    Bytes ops;
    int code;
    int size;
    int expected;
  };
  const Case cases[] = {
      {"one read of 3 registers", {0, 0, 7, 3}, TKM_OK, 12, 6},
      {"a write of 2 registers then a read of 1", {1, 0, 9, 2, 0xA, 0xB, 0xC, 0xD, 0, 0, 7, 1}, TKM_OK, 20, 2},
      {"no ops at all", {}, TKM_OK, 8, 0},
      {"a descriptor cut short", {0, 0, 7}, TKM_ERR_BAD_ARGUMENT, 0, 0},
      {"write data cut short", {1, 0, 9, 2, 0xA, 0xB}, TKM_ERR_BAD_ARGUMENT, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes frame = Request(c.ops);
    int size = 0;
    int expected = 0;
    EXPECT_EQ(tkm::CheckRequest(frame.data(), &size, &expected), c.code) << c.name;
    // On failure the outputs are not checked, since the table gives no values for them.
    if (c.code != TKM_OK) continue;
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(expected, c.expected) << c.name;
  }
}

TEST(FrameTest, RequestsThatCannotFitOrAreNotFeedbackAreRefused) {
  int size = 0;
  int expected = 0;
  Bytes frame = Request({0, 0, 7, 1});
  // Function code 3 is not the feedback function, so the request is refused as an argument error.
  frame[7] = 3;
  EXPECT_EQ(tkm::CheckRequest(frame.data(), &size, &expected), TKM_ERR_BAD_ARGUMENT);

  frame = Request({});
  frame[4] = 0;
  frame[5] = 1;  // shorter than unit identifier and function code
  EXPECT_EQ(tkm::CheckRequest(frame.data(), &size, &expected), TKM_ERR_FRAME_TOO_LARGE);

  frame = Request({});
  // 6 header bytes plus a length of capacity - 5 make a frame one byte longer than the buffer.
  frame[4] = static_cast<uint8_t>((TKM_FRAME_CAPACITY - 5) >> 8);
  frame[5] = static_cast<uint8_t>(TKM_FRAME_CAPACITY - 5);
  EXPECT_EQ(tkm::CheckRequest(frame.data(), &size, &expected), TKM_ERR_FRAME_TOO_LARGE);

  // Reads of 255 registers each: the request fits, the reply would not.
  Bytes ops;
  // Sixteen bytes of ops ask for 4 × 255 × 2 = 2040 data bytes, more than a reply frame holds.
  for (int i = 0; i < 4; ++i) ops.insert(ops.end(), {0, 0, 1, 255});
  frame = Request(ops);
  EXPECT_EQ(tkm::CheckRequest(frame.data(), &size, &expected), TKM_ERR_FRAME_TOO_LARGE);
}

// The length must cover at least the unit identifier and the function code, so 4 passes and 1 is
// refused. A length of capacity - 5 would overrun the buffer by one byte.
TEST(FrameTest, ReplyHeaderLengthMustHoldAFrameOfOurs) {
  int length = -1;
  Bytes header = {0, 1, 0, 0, 0, 4};
  EXPECT_EQ(tkm::CheckReplyHeader(header.data(), &length), TKM_OK);
  EXPECT_EQ(length, 4);
  header[5] = 1;
  EXPECT_EQ(tkm::CheckReplyHeader(header.data(), &length), TKM_ERR_BAD_LENGTH);
  header[4] = static_cast<uint8_t>((TKM_FRAME_CAPACITY - 5) >> 8);
  header[5] = static_cast<uint8_t>(TKM_FRAME_CAPACITY - 5);
  EXPECT_EQ(tkm::CheckReplyHeader(header.data(), &length), TKM_ERR_FRAME_TOO_LARGE);
}

TEST(FrameTest, ReplyChecksAgainstTheRequest) {
  const Bytes request = Request({0, 0, 7, 1});  // asks for 2 data bytes
  struct Case {
    const char* name;
    Bytes reply;
    int code;
  };
  const Case cases[] = {
      {"good reply", {0x12, 0x34, 0, 0, 0, 4, 1, 0x4C, 0, 42}, TKM_OK},
      {"foreign transaction", {0x12, 0x35, 0, 0, 0, 4, 1, 0x4C, 0, 42}, TKM_ERR_BAD_TRANSACTION},
      {"protocol not 0", {0x12, 0x34, 0, 1, 0, 4, 1, 0x4C, 0, 42}, TKM_ERR_BAD_PROTOCOL},
      {"other function", {0x12, 0x34, 0, 0, 0, 4, 1, 0x03, 0, 42}, TKM_ERR_BAD_FUNCTION},
      {"too few data bytes", {0x12, 0x34, 0, 0, 0, 3, 1, 0x4C, 0}, TKM_ERR_BAD_LENGTH},
      {"too many data bytes", {0x12, 0x34, 0, 0, 0, 6, 1, 0x4C, 0, 42, 0, 0}, TKM_ERR_BAD_LENGTH},
      {"device error 2358", {0x12, 0x34, 0, 0, 0, 4, 1, 0xCC, 0x09, 0x36}, 2358},
      {"device error with code 0", {0x12, 0x34, 0, 0, 0, 4, 1, 0xCC, 0, 0}, TKM_ERR_EMPTY_ERROR_REPLY},
      {"Modbus exception 2", {0x12, 0x34, 0, 0, 0, 3, 1, 0xCC, 2}, TKM_ERR_MODBUS_EXCEPTION + 2},
      {"error reply of odd length", {0x12, 0x34, 0, 0, 0, 5, 1, 0xCC, 0, 0, 0}, TKM_ERR_BAD_LENGTH},
  };
  for (const Case& c : cases) {
    // The length is read from reply bytes 4 and 5, as a reader would after receiving the 6-byte
    // header.
    int length = (c.reply[4] << 8) | c.reply[5];
    // The 2 is the data byte count the request expects. Function 0xCC marks an error reply: 2
    // bytes hold a device code (0x0936 = 2358), and 1 byte holds a Modbus exception.
    EXPECT_EQ(tkm::CheckReply(request.data(), c.reply.data(), length, 2), c.code) << c.name;
  }
}

TEST(FrameTest, PairReadsAreTwoRegisterReadOps) {
  // The fill value 0xEE makes any byte the builder leaves unset show up in the comparison.
  Bytes frame(TKM_FRAME_CAPACITY, 0xEE);
  const int addresses[] = {7, 50002};
  int size = tkm::BuildPairReads(frame.data(), addresses, 2);
  frame.resize(static_cast<size_t>(size));
  tkm::PutTransactionId(frame.data(), 0x0102);
  // The length of 10 is 2 + 8 ops bytes, and 50002 is written as 0xC3 0x52. The transaction
  // identifier 0x0102 lands in bytes 0 and 1.
  EXPECT_EQ(frame, (Bytes{1, 2, 0, 0, 0, 10, 0, 0x4C, 0, 0, 7, 2, 0, 0xC3, 0x52, 2}));
  int requestSize = 0;
  int expected = 0;
  // The frame is restored to full capacity, as Request() builds it, before CheckRequest. The
  // expected 8 bytes are 2 reads × 2 registers × 2 bytes.
  frame.resize(TKM_FRAME_CAPACITY);
  ASSERT_EQ(tkm::CheckRequest(frame.data(), &requestSize, &expected), TKM_OK);
  EXPECT_EQ(expected, 8);
  // GetU32 reads big-endian, first byte highest.
  EXPECT_EQ(tkm::GetU32(Bytes{0xDE, 0xAD, 0xBE, 0xEF}.data()), 0xDEADBEEFu);
}

}  // namespace
