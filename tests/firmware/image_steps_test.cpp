// The upgrade engine and the image loading steps against the virtual device,
// in a temporary working directory, on the virtual clock.
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/firmware_module.h"
#include "device/flash.h"
#include "device/registers.h"
#include "firmware/image_file.h"
#include "firmware/upgrade.h"
#include "steps/steps.h"
#include "support/bench_fixture.h"
#include "support/child_process.h"
#include "support/fifo_guard.h"

namespace {

constexpr uint32_t kRecoveryProduct = 100007021;
constexpr uint32_t kMainProduct = 100007001;

// The image bytes of a test file: a pattern that differs from page to page.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 4096);
  return bytes;
}

class FirmwareTest : public BenchTest {
 protected:
  // Each test (and each case that restarts the bench) runs in a new, empty
  // working directory.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("tkimage");
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_->Root().c_str()), 0);
  }
  void TearDown() override {
    BenchTest::TearDown();
    EXPECT_EQ(chdir(previous_), 0);
    dir_.reset();
  }

  // Writes an image file; imageLength is what the header claims, bodyLength
  // what follows the header. Returns the header bytes.
  std::vector<uint8_t> WriteImage(const std::string& path, uint32_t product, float version, uint32_t imageLength,
                                  uint32_t bodyLength, const char* magic = "TKFX") {
    std::vector<uint8_t> header(kImageHeaderSize);
    BuildImageHeader(product, version, imageLength, header.data());
    std::memcpy(header.data(), magic, 4);
    std::vector<uint8_t> body = Pattern(bodyLength, uint8_t(product));
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::fwrite(header.data(), 1, header.size(), file);
    std::fwrite(body.data(), 1, body.size(), file);
    std::fclose(file);
    return header;
  }
  static void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  // Fills a flash range with a non-erased pattern, as an earlier image would.
  void Scribble(uint32_t address, uint32_t length) {
    std::vector<uint8_t> junk(length, 0x5A);
    std::lock_guard<std::recursive_mutex> lock(Device().Mutex());
    Device().Flash().Store(address, junk.data(), length);
  }
  uint32_t BytesWritten(uint32_t first, uint32_t last) {
    uint32_t total = 0;
    for (const FlashWriteRecord& r : Device().FlashWriteLog())
      if (r.address >= first && r.address <= last) total += r.length;
    return total;
  }
  static bool AllErased(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
      if (b != 0xFF) return false;
    return true;
  }

  std::unique_ptr<TempDir> dir_;
  char previous_[4096] = {};
};

TEST_F(FirmwareTest, RecoveryImageIsWrittenWithoutRestartAndItsVersionPasses) {
  ASSERT_TRUE(StartBench());
  const uint32_t length = 131072;
  std::vector<uint8_t> header = WriteImage("Q5recovery_6606.bin", kRecoveryProduct, 0.6606f, length, length);
  Scribble(kFlashRecoveryImage, length);
  Scribble(kFlashRecoveryInfo, kFlashPageSize);
  Device().ResetCounters();

  EXPECT_EQ(UpgradeFromFile(Handle(), "Q5recovery_6606.bin"), 0);

  EXPECT_EQ(Device().FlashErases(), 33u);  // 32 image pages and the info block
  EXPECT_EQ(BytesWritten(kFlashRecoveryImage, kFlashRecoveryImage + length - 1), length);
  EXPECT_EQ(BytesWritten(kFlashRecoveryInfo, kFlashRecoveryInfo), 32u);  // first of four 32-byte blocks
  EXPECT_EQ(BytesWritten(kFlashRecoveryInfo, kFlashRecoveryInfo + kFlashPageSize - 1), 128u);
  EXPECT_EQ(FlashBytes(kFlashRecoveryImage, length), Pattern(length, uint8_t(kRecoveryProduct)));
  EXPECT_EQ(FlashBytes(kFlashRecoveryInfo, kImageHeaderSize), header);
  EXPECT_TRUE(AllErased(FlashBytes(kFlashRecoveryInfo + kImageHeaderSize, kFlashPageSize - kImageHeaderSize)));
  EXPECT_EQ(Device().Restarts(), 0u);
  EXPECT_EQ(Clock().SleptMs(), 0);

  StepContext context;
  context.handle = Handle();
  StepRecoveryVersion(&context);
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, "0.6606");
}

TEST_F(FirmwareTest, MainImageRestartsTheDeviceAndWaitsByBootstrapVersion) {
  struct Case {
    const char* bootstrap;
    int waitSeconds;
  } cases[] = {{"0.89", 14}, {"0.95", 14}, {"0.8899", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootstrap);
    ASSERT_TRUE(StartBench({std::string("identity.bootstrap_version=") + c.bootstrap, "device.restart_ms=3000"}));
    const uint32_t length = 3 * kFlashPageSize;
    std::vector<uint8_t> header = WriteImage("main.bin", kMainProduct, 1.0301f, length, length);
    Scribble(kFlashMainImage + 100 * kFlashPageSize, kFlashPageSize);  // a page beyond the new image
    Device().ResetCounters();
    const int64_t slept = Clock().SleptMs();

    EXPECT_EQ(UpgradeFromFile(Handle(), "main.bin"), 0);

    EXPECT_EQ(Device().FlashErases(), 121u);  // 120 image pages and the info block
    EXPECT_TRUE(AllErased(FlashBytes(kFlashMainImage + 100 * kFlashPageSize, kFlashPageSize)));
    EXPECT_EQ(FlashBytes(kFlashMainImage, length), Pattern(length, uint8_t(kMainProduct)));
    EXPECT_EQ(FlashBytes(kFlashMainInfo, kImageHeaderSize), header);
    EXPECT_EQ(Device().GetU32(kRegRestart), kRestartKey);
    EXPECT_EQ(Device().Restarts(), 1u);
    // The wait counts whole calendar seconds from the restart.
    const int64_t waited = Clock().SleptMs() - slept;
    EXPECT_GT(waited, (c.waitSeconds - 1) * 1000);
    EXPECT_LE(waited, c.waitSeconds * 1000 + 100);

    // The device is back on the same handle and runs the image it was given.
    float version = 0;
    EXPECT_EQ(ReadFloatRegister(Handle(), 60004, &version), 0);
    EXPECT_FLOAT_EQ(version, 1.0301f);
    TearDown();
    SetUp();
  }
}

TEST_F(FirmwareTest, RefusedFilesEraseNothing) {
  struct Case {
    const char* what;
    uint32_t product;
    const char* magic;
    uint32_t imageLength;
    uint32_t bodyLength;
    int code;
    uint64_t exchanges;  // state 0 reads the device before the file is judged
  } cases[] = {
      {"wrong magic", kRecoveryProduct, "TKFY", 8192, 8192, kImageBadMagic, 1},
      {"unknown product", 100007022, "TKFX", 8192, 8192, kUnknownProduct, 1},
      {"no whole page", kRecoveryProduct, "TKFX", 4000, 4000, kImageBelowOnePage, 1},
      {"beyond the region", kRecoveryProduct, "TKFX", 33 * 4096, 33 * 4096, kImageLargerThanRegion, 1},
      {"longer than the file", kRecoveryProduct, "TKFX", 8192, 8191, kImageLongerThanFile, 1},
  };
  ASSERT_TRUE(StartBench());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteImage("image.bin", c.product, 0.7f, c.imageLength, c.bodyLength, c.magic);
    Device().ResetCounters();
    ClearConsole();
    EXPECT_EQ(UpgradeFromFile(Handle(), "image.bin"), c.code);
    EXPECT_EQ(Device().TotalExchanges(), c.exchanges);
    EXPECT_EQ(Device().FlashErases(), 0u);
    EXPECT_EQ(Console(), "\r\nError: " + std::to_string(c.code) + "\r\n");
  }
  // A file that cannot be opened also reads the device first.
  Device().ResetCounters();
  EXPECT_EQ(UpgradeFromFile(Handle(), "missing.bin"), kImageCannotOpen);
  EXPECT_EQ(Device().TotalExchanges(), 1u);
}

TEST_F(FirmwareTest, OnlyWholePagesOfTheImageAreWritten) {
  ASSERT_TRUE(StartBench());
  WriteImage("image.bin", kRecoveryProduct, 0.7f, 5000, 5000);
  Device().ResetCounters();
  EXPECT_EQ(UpgradeFromFile(Handle(), "image.bin"), 0);
  EXPECT_EQ(BytesWritten(kFlashRecoveryImage, kFlashRecoveryImage + 0x1FFFF), 4096u);
  EXPECT_EQ(FlashBytes(kFlashRecoveryImage, 4096), Pattern(4096, uint8_t(kRecoveryProduct)));
  EXPECT_TRUE(AllErased(FlashBytes(kFlashRecoveryImage + 4096, 904)));
}

TEST_F(FirmwareTest, DeviceFailuresStopTheUpgradeWithTheirCode) {
  ASSERT_TRUE(StartBench());
  WriteImage("image.bin", kRecoveryProduct, 0.7f, 8192, 8192);
  Device().InjectError(60006, 2301, 1);
  EXPECT_EQ(UpgradeFromFile(Handle(), "image.bin"), 2301);
  EXPECT_EQ(CurrentUpgrade().stage, UpgradeStage::kCheckDevice);
  // A failed erase: the upgrade stops erasing, nothing is written.
  Device().ResetCounters();
  Device().InjectError(kRegFlashErase, 2351, 1);
  EXPECT_EQ(UpgradeFromFile(Handle(), "image.bin"), 2351);
  EXPECT_EQ(CurrentUpgrade().stage, UpgradeStage::kErase);
  EXPECT_EQ(Device().FlashWrites(), 0u);
}

// The working directory decides which recovery image the step loads.
TEST_F(FirmwareTest, LoadRecoveryImageTakesTheFirstListedFile) {
  ASSERT_TRUE(StartBench());
  WriteImage("Q5recovery_6606.bin", kRecoveryProduct, 0.6606f, 8192, 8192);
  WriteImage("Q5recovery_6700.bin", kRecoveryProduct, 0.6700f, 8192, 8192);
  std::string first;
  DIR* listing = opendir(".");
  while (dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, "Q5recovery_", 11) == 0) {
      first = entry->d_name;
      break;
    }
  }
  closedir(listing);
  const bool newer = first == "Q5recovery_6700.bin";

  StepContext context;
  context.handle = Handle();
  StepLoadRecoveryImage(&context);
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, newer ? "Recovery Image 0.6700 Loaded" : "Recovery Image 0.6606 Loaded");
  StepRecoveryVersion(&context);
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, newer ? "0.6700" : "0.6606");
}

TEST_F(FirmwareTest, LoadRecoveryImageMessages) {
  ASSERT_TRUE(StartBench());
  StepContext context;
  context.handle = Handle();
  StepLoadRecoveryImage(&context);  // no file: the engine cannot open ""
  EXPECT_EQ(context.EL, kLevelFatal);
  EXPECT_STREQ(context.Msg, "Comm Error: (1)");

  WriteImage("Q5recovery_abc.bin", kRecoveryProduct, 0.7f, 8192, 8192);
  StepLoadRecoveryImage(&context);
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, "Recovery Image 0.0000 Loaded");

  // A matching file below a subdirectory that does not match is not found.
  std::remove("Q5recovery_abc.bin");
  ASSERT_EQ(system("mkdir images && touch images/Q5recovery_6606.bin"), 0);
  StepLoadRecoveryImage(&context);
  EXPECT_STREQ(context.Msg, "Comm Error: (1)");
}

// Image files are read only when they are regular files no larger than an
// image for the largest flash region; anything else is refused before a
// byte is read, with a console line, and nothing is erased.
TEST_F(FirmwareTest, FifosAndOversizedImagesAreRefusedUnread) {
  ASSERT_TRUE(StartBench());
  StepContext context;
  context.handle = Handle();
  {
    FifoGuard fifo("Q5recovery_6606.bin");
    ASSERT_TRUE(fifo.Created());
    ClearConsole();
    StepLoadRecoveryImage(&context);
    EXPECT_FALSE(fifo.ReaderWaited()) << "the step opened the FIFO and waited for a writer";
    EXPECT_STREQ(context.Msg, "Comm Error: (1)");
    EXPECT_EQ(Console(), "Q5recovery_6606.bin: not a regular file\r\n\r\nError: 1\r\n");
  }
  {
    FifoGuard fifo("PackedWebPages.bin");
    ASSERT_TRUE(fifo.Created());
    ClearConsole();
    StepLoadWebPages(&context);
    EXPECT_FALSE(fifo.ReaderWaited()) << "the step opened the FIFO and waited for a writer";
    EXPECT_EQ(context.EL, kLevelPassed);
    EXPECT_STREQ(context.Msg, "No webpage file found.");
    EXPECT_EQ(Console(), "PackedWebPages.bin: not a regular file\r\n");
  }
  // Sparse files that start with a good header for an 8192-byte recovery
  // image: loaded up to the limit, refused above it, however large.
  struct Case {
    const char* what;
    uint64_t size;
    bool loads;
  } cases[] = {
      {"at the limit", kImageFileLimit, true},
      {"a byte above the limit", kImageFileLimit + 1, false},
      {"1.9 GB", 1900000000ull, false},
      {"3 GB", 3ull << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteImage("Q5recovery_6606.bin", kRecoveryProduct, 0.6606f, 8192, 8192);
    ASSERT_EQ(truncate("Q5recovery_6606.bin", off_t(c.size)), 0);
    Device().ResetCounters();
    ClearConsole();
    StepLoadRecoveryImage(&context);
    if (c.loads) {
      EXPECT_EQ(context.EL, kLevelPassed) << context.Msg;
      EXPECT_EQ(BytesWritten(kFlashRecoveryImage, kFlashRecoveryImage + 0x1FFFF), 8192u);
      continue;
    }
    EXPECT_EQ(context.EL, kLevelFatal);
    EXPECT_STREQ(context.Msg, "Comm Error: (7)");
    EXPECT_EQ(Console(), "Q5recovery_6606.bin: " + std::to_string(c.size) +
                             " bytes, more than an image for the largest flash region (2097280 bytes)\r\n"
                             "\r\nError: 7\r\n");
    EXPECT_EQ(Device().FlashErases(), 0u);
  }
}

TEST_F(FirmwareTest, LoadWebPagesWritesTheFileRoundedUpWithZeros) {
  for (uint32_t size : {1000u, 1001u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(StartBench());
    std::vector<uint8_t> file = Pattern(size, 3);
    for (uint8_t& b : file) b |= 0x01;  // no zero bytes, so the padding shows
    WriteFile("PackedWebPages.bin", file);
    Scribble(kFlashWebPages + 0x100000, kFlashPageSize);
    Device().ResetCounters();

    StepContext context;
    context.handle = Handle();
    StepLoadWebPages(&context);
    EXPECT_EQ(context.EL, kLevelPassed);
    EXPECT_EQ(std::string(context.Msg), "Loaded " + std::to_string(size) + " bytes");
    EXPECT_EQ(Device().FlashErases(), 512u);
    EXPECT_EQ(BytesWritten(0, 0x1FFFFF), 1004u);
    std::vector<uint8_t> flash = FlashBytes(0, 1008);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin()));
    for (uint32_t i = size; i < 1004; ++i) EXPECT_EQ(flash[i], 0) << i;
    EXPECT_EQ(flash[1004], 0xFF);
    EXPECT_TRUE(AllErased(FlashBytes(kFlashWebPages + 0x100000, kFlashPageSize)));
    TearDown();
    SetUp();
  }
}

TEST_F(FirmwareTest, LoadWebPagesFailures) {
  ASSERT_TRUE(StartBench());
  StepContext context;
  context.handle = Handle();
  StepLoadWebPages(&context);  // no file does not fail the run
  EXPECT_EQ(context.EL, kLevelPassed);
  EXPECT_STREQ(context.Msg, "No webpage file found.");

  // A failed erase ends the step before anything is written.
  WriteFile("PackedWebPages.bin", std::vector<uint8_t>(100, 0x11));
  Device().ResetCounters();
  Device().InjectError(kRegFlashErase, 2358, 1);
  StepLoadWebPages(&context);
  EXPECT_EQ(context.EL, kLevelFatal);
  EXPECT_STREQ(context.Msg, "Comm Error: (2358)");
  EXPECT_EQ(Device().FlashWrites(), 0u);

  // A file that would run past the 2 MB region is refused before any erase.
  {
    FILE* file = std::fopen("PackedWebPages.bin", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fseek(file, 2 * 1024 * 1024 - 1, SEEK_SET), 0);
    std::fputc(0x11, file);
    std::fclose(file);
  }
  Device().ResetCounters();
  StepLoadWebPages(&context);
  EXPECT_EQ(context.EL, kLevelFatal);
  EXPECT_STREQ(context.Msg, "Webpage file too large: 2097152 bytes");
  EXPECT_EQ(Device().TotalExchanges(), 0u);
}

TEST_F(FirmwareTest, RecoveryVersionJudgesTheInfoBlock) {
  struct Case {
    std::vector<std::string> options;
    int level;
    const char* message;
  } cases[] = {
      {{"firmware.recovery_version=0.6606"}, kLevelPassed, "0.6606"},
      {{"firmware.recovery_version=0.6605"}, kLevelFatal, "0.6605, 0.6606 Required"},
      {{}, kLevelFatal, "-nan, 0.6606 Required"},  // erased: all ones, not a number
      {{"firmware.recovery_version=0.7", "fault.error=61812:2301"}, kLevelFatal, "Comm Error: (2301)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(StartBench(c.options));
    StepContext context;
    context.handle = Handle();
    StepRecoveryVersion(&context);
    EXPECT_EQ(context.EL, c.level);
    EXPECT_STREQ(context.Msg, c.message);
    TearDown();
    SetUp();
  }
}

TEST_F(FirmwareTest, RestartRegisterTakesOnlyItsKey) {
  ASSERT_TRUE(StartBench());
  EXPECT_EQ(WriteU32Register(Handle(), kRegRestart, 0x544B0021), kBenchErrRestartKey);
  EXPECT_EQ(Device().Restarts(), 0u);
  EXPECT_EQ(WriteU32Register(Handle(), kRegRestart, kRestartKey), 0);
  EXPECT_EQ(Device().Restarts(), 1u);
}

}  // namespace
