// Image files, their headers and the checks applied before flashing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/image_file.h"
#include "firmware/image_steps.h"

namespace {

// mkdtemp creates a new directory from the XXXXXX template, and the destructor removes it with rm
// -rf.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/tkfw_XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Write returns the full path even when fopen fails, so a failed write shows up later as an
  // unopenable file.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string full = path + "/" + name;
    FILE* f = std::fopen(full.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return full;
  }
};

// imageLength is what the header claims and bodyBytes is what follows the header, so the two can
// differ on purpose. The body is a pattern of i * 7 per byte.
std::vector<uint8_t> MakeImage(uint32_t productId, float version, uint32_t imageLength, size_t bodyBytes) {
  std::vector<uint8_t> bytes(kImageHeaderSize + bodyBytes);
  BuildImageHeader(productId, version, imageLength, bytes.data());
  for (size_t i = 0; i < bodyBytes; ++i) bytes[kImageHeaderSize + i] = uint8_t(i * 7);
  return bytes;
}

TEST(ReadImageFile, Statuses) {
  TempDir dir;
  ImageFile image;
  ReadImageFile((dir.path + "/missing.bin").c_str(), &image);
  EXPECT_EQ(image.status, kImageCannotOpen);
  EXPECT_EQ(image.data, nullptr);

  std::vector<uint8_t> good = MakeImage(100007021, 0.6606f, 4096, 4096);
  std::string goodPath = dir.Write("good.bin", good);
  ReadImageFile(goodPath.c_str(), &image);
  EXPECT_EQ(image.status, kImageLoaded);
  ASSERT_EQ(image.size, int(good.size()));
  EXPECT_EQ(std::memcmp(image.data, good.data(), good.size()), 0);

  std::vector<uint8_t> bad = good;
  // Byte 3 lies inside the four-byte magic, so changing it gives kImageBadMagic.
  bad[3] = 'Y';
  ReadImageFile(dir.Write("bad.bin", bad).c_str(), &image);
  EXPECT_EQ(image.status, kImageBadMagic);

  // A two-byte file is shorter than the magic and gets the same status.
  ReadImageFile(dir.Write("tiny.bin", {'T', 'K'}).c_str(), &image);
  EXPECT_EQ(image.status, kImageBadMagic);

  // The path is cut at its first line feed.
  ReadImageFile((goodPath + "\nrest").c_str(), &image);
  EXPECT_EQ(image.status, kImageLoaded);
  EXPECT_STREQ(image.path, goodPath.c_str());
}

// kImagePathSize extra slashes make the path longer than the stored path can hold while still
// naming good.bin. The read is refused with kImageCannotOpen and null data rather than truncated.
TEST(ReadImageFile, OverlongPathIsRefusedNotCut) {
  TempDir dir;
  std::string good = dir.Write("good.bin", MakeImage(100007021, 1.0f, 4096, 4096));
  // Padding with "/" keeps the path naming the same file, so a cut path
  // would still open it.
  std::string longPath = dir.path + std::string(kImagePathSize, '/') + "good.bin";
  FILE* direct = std::fopen(longPath.c_str(), "rb");
  ASSERT_NE(direct, nullptr);  // the system itself opens it
  std::fclose(direct);
  ImageFile image;
  ReadImageFile(longPath.c_str(), &image);
  EXPECT_EQ(image.status, kImageCannotOpen);
  EXPECT_EQ(image.data, nullptr);
}

TEST(ParseImageHeader, VersionFieldsAndLayout) {
  struct Case {
    uint8_t field[4];
    float expected;
  };
  float tiny;
  uint32_t tinyBits = 0x0000012C;
  std::memcpy(&tiny, &tinyBits, sizeof tiny);
  // 0x4F00010C is a float of about 2.1e9, above 1000, so the version is built from byte 2 plus
  // byte 3 / 100, that is 1 + 12 / 100 = 1.12. 0xBF800205 is about -1.0, below 0, giving 2 + 5 /
  // 100 = 2.05.
  const Case cases[] = {
      {{0x3F, 0xA0, 0x00, 0x00}, 1.25f},  // 1.25 as stored
      {{0x4F, 0x00, 0x01, 0x0C}, 1.12f},  // above 1000: byte 2 + byte 3 / 100
      {{0xBF, 0x80, 0x02, 0x05}, 2.05f},  // below 0: same fall-back
      {{0x00, 0x00, 0x01, 0x2C}, tiny},   // tiny positive float stays
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = MakeImage(100004001, 0, 8192, 8192);
    // Both version fields, at offsets 8 and 12, get the same bytes. The short word at 16, the long
    // word at 28 and the two 20-byte arrays at 76 and 96 are then set, so each lands in its own
    // header field.
    std::memcpy(bytes.data() + 8, c.field, 4);
    std::memcpy(bytes.data() + 12, c.field, 4);
    bytes[16] = 0xAB;
    bytes[17] = 0xCD;
    WriteBigU32(bytes.data() + 28, 0x01020304);
    for (int i = 0; i < 20; ++i) {
      bytes[76 + i] = uint8_t(0x40 + i);
      bytes[96 + i] = uint8_t(0x80 + i);
    }
    ImageFile image;
    image.data = new uint8_t[bytes.size() + 1];
    std::memcpy(image.data, bytes.data(), bytes.size());
    image.size = int(bytes.size());
    ImageHeader header;
    ASSERT_EQ(ParseImageHeader(&image, &header), 0);
    EXPECT_FLOAT_EQ(header.version, c.expected);
    EXPECT_FLOAT_EQ(header.secondVersion, c.expected);
    EXPECT_EQ(header.productId, 100004001u);
    EXPECT_EQ(header.imageLength, 8192u);
    EXPECT_EQ(header.shortWord, 0xABCD);
    EXPECT_EQ(header.longWord, 0x01020304u);
    EXPECT_EQ(header.bytes76[0], 0x40);
    EXPECT_EQ(header.bytes76[19], 0x53);
    EXPECT_EQ(header.bytes96[0], 0x80);
    EXPECT_EQ(header.bytes96[19], 0x93);
  }
  // Not a number stays not a number.
  uint8_t nanField[4] = {0x7F, 0xC0, 0x00, 0x00};
  // std::isnan is needed here because a NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(DecodeVersionField(nanField)));
}

TEST(ParseImageHeader, FileStatusLeavesHeaderUnfilled) {
  ImageFile image;
  image.status = kImageBadMagic;
  ImageHeader header;
  header.productId = 77;
  // A status other than loaded is returned as it is, and the header is left untouched, as the
  // sentinel 77 shows.
  EXPECT_EQ(ParseImageHeader(&image, &header), kImageBadMagic);
  EXPECT_EQ(header.productId, 77u);

  // A short file with the right magic is not decoded past its end.
  TempDir dir;
  std::vector<uint8_t> shortFile = MakeImage(100007021, 1.0f, 4096, 0);
  shortFile.resize(100);
  ReadImageFile(dir.Write("short.bin", shortFile).c_str(), &image);
  ASSERT_EQ(image.status, kImageLoaded);
  // The magic is right, so the file loads, but the header fields reach up to byte 115 and 100
  // bytes do not cover them; the header is again left untouched.
  EXPECT_EQ(ParseImageHeader(&image, &header), kImageTooShort);
  EXPECT_EQ(header.productId, 77u);
}

TEST(CheckImageForRegion, RefusalsBeforeErasing) {
  struct Case {
    uint32_t imageLength;
    size_t bodyBytes;
    uint32_t regionPages;
    int expected;
  };
  // With 4096-byte pages, 32 pages make 131072 bytes. A claimed length of 0xFFFFFFFF with a
  // 4096-byte body is judged too large for the region, not longer than the file. A claim of 8192
  // against 8191 body bytes is caught by the file check.
  const Case cases[] = {
      {5000, 5000, 32, 0},                          // one page written, rest ignored
      {131072, 131072, 32, 0},                      // exactly the recovery region
      {4095, 4095, 32, kImageBelowOnePage},
      {0, 0, 32, kImageBelowOnePage},
      {131073, 131073, 32, kImageLargerThanRegion},
      {120 * 4096 + 1, 120 * 4096 + 1, 120, kImageLargerThanRegion},
      {120 * 4096, 120 * 4096, 120, 0},
      {8192, 8191, 32, kImageLongerThanFile},
      {0xFFFFFFFF, 4096, 120, kImageLargerThanRegion},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = MakeImage(100007021, 1.0f, c.imageLength, c.bodyBytes);
    ImageFile image;
    image.data = new uint8_t[bytes.size() + 1];
    std::memcpy(image.data, bytes.data(), bytes.size());
    image.size = int(bytes.size());
    ImageHeader header;
    ASSERT_EQ(ParseImageHeader(&image, &header), 0);
    EXPECT_EQ(CheckImageForRegion(&image, &header, c.regionPages), c.expected)
        << "imageLength " << c.imageLength << " body " << c.bodyBytes;
  }
}

TEST(LoadingRules, WebPagesLengthAndFit) {
  // The write length is the next multiple of 4 strictly above the size: 1000, 1001 and 1003 all
  // give 1004, and 0 gives 4.
  EXPECT_EQ(WebPagesWriteLength(1000), 1004u);
  EXPECT_EQ(WebPagesWriteLength(1001), 1004u);
  EXPECT_EQ(WebPagesWriteLength(1003), 1004u);
  EXPECT_EQ(WebPagesWriteLength(0), 4u);
  EXPECT_TRUE(WebPagesFit(0x200000 - 4));
  EXPECT_TRUE(WebPagesFit(0x200000 - 1));  // written as 0x1FFFFC + 4: ends at the region's end
  // 0x200000 would be written as 0x200004 bytes, past the end of the 2 MB region.
  EXPECT_FALSE(WebPagesFit(0x200000));
  EXPECT_FALSE(WebPagesFit(5000000));
}

TEST(LoadingRules, RecoveryVersionFromNameAndCheck) {
  // The digits after the underscore are divided by 10000: 6606 gives 0.6606. Non-digits and an
  // empty name give 0.
  EXPECT_NEAR(RecoveryVersionFromName("Q5recovery_6606.bin"), 0.6606, 1e-9);
  EXPECT_NEAR(RecoveryVersionFromName("Q5recovery_6700.bin"), 0.67, 1e-9);
  EXPECT_EQ(RecoveryVersionFromName("Q5recovery_abc.bin"), 0.0);
  EXPECT_EQ(RecoveryVersionFromName(""), 0.0);
  EXPECT_TRUE(RecoveryVersionPasses(0.6606f));
  EXPECT_TRUE(RecoveryVersionPasses(1.0f));
  // The version passes from 0.6606 up. NaN fails, and so does the all-ones pattern of erased
  // flash, which is itself a NaN.
  EXPECT_FALSE(RecoveryVersionPasses(0.6605f));
  EXPECT_FALSE(RecoveryVersionPasses(std::nanf("")));
  float erased;
  uint32_t ones = 0xFFFFFFFF;
  std::memcpy(&erased, &ones, sizeof erased);
  EXPECT_FALSE(RecoveryVersionPasses(erased));
}

}  // namespace
