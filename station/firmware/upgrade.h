// The upgrade engine: writes an image file into the device's flash, one
// stage per call, and restarts the device after a main firmware image.
#pragma once
#include <cstdint>

#include "firmware/image_file.h"
#include "sequencer/result_codes.h"

// The engine's stages, in the order one upgrade runs through them (a
// recovery image skips the restart and the wait).
enum class UpgradeStage {
  kCheckDevice,
  kCheckFile,
  kErase,
  kEraseInfo,
  kWrite,
  kWriteInfo,
  kRestart,
  kWait,
  kFinalCheck,
};

struct UpgradeState {
  UpgradeStage stage = UpgradeStage::kCheckDevice;
  uint32_t eraseCount = 0;
  uint32_t writeCount = 0;
  uint32_t pagesToErase = 0;
  bool restart = false;
  int waitSeconds = 0;
  float bootstrapVersion = 0;
  ImageHeader header;
  const uint8_t* image = nullptr;
  const uint8_t* headerBytes = nullptr;
  uint32_t imagePages = 0;
  uint32_t imageKey = 0;
  uint32_t imageAddress = 0;
  uint32_t infoKey = 0;
  uint32_t infoAddress = 0;
  int64_t restartTime = 0;
};

// Program-wide: one upgrade at a time.
UpgradeState& CurrentUpgrade();

int UpgradeStep(int handle, ImageFile* image, uint32_t productId, bool* done);
int UpgradeFromFile(int handle, const char* path);
