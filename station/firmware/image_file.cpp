/*
 * Loads a firmware image file into an owned buffer, decodes its 128-byte big-endian header, and
 * checks the header's declared length against a flash region and the file; it can also build such
 * a header. ReadImageFile sets the file's status, ParseImageHeader decodes only when that status
 * is 0, and CheckImageForRegion needs both the loaded file and the decoded header, so calls go in
 * that order.
 */
#include "firmware/image_file.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "device/flash.h"
#include "platform/console.h"
#include "platform/regular_file.h"

// ReleaseImageFile leaves data null, so this delete after a release does nothing.
ImageFile::~ImageFile() { delete[] data; }

// Bytes 00 00 01 02 give 258.
uint32_t ReadBigU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

float ReadBigFloat(const uint8_t* p) {
  uint32_t bits = ReadBigU32(p);
  float value;
  // Copying the bits into the float reinterprets them without an aliasing cast.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void WriteBigU32(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

void WriteBigFloat(uint8_t* p, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteBigU32(p, bits);
}

void ReleaseImageFile(ImageFile* image) {
  delete[] image->data;
  image->data = nullptr;
  image->size = 0;
}

void ReadImageFile(const char* path, ImageFile* image) {
  // Any earlier buffer is freed first; status starts as loaded and each failure below overwrites
  // it.
  ReleaseImageFile(image);
  image->status = kImageLoaded;
  image->path[0] = '\0';
  if (path == nullptr) path = "";
  // The path ends at its first newline, so a line read together with its newline still names the
  // file.
  size_t length = strcspn(path, "\n");
  // A path that does not fit is refused rather than cut into another path.
  if (length >= sizeof image->path) {
    image->status = kImageCannotOpen;
    return;
  }
  std::memcpy(image->path, path, length);
  image->path[length] = '\0';

  FILE* file = nullptr;
  uint64_t fileLength = 0;
  FileOpenStatus opened = OpenRegularFile(image->path, &file, &fileLength);
  if (opened == FileOpenStatus::kNotRegular) {
    ConsolePrint("%s: not a regular file\r\n", image->path);
    image->status = kImageCannotOpen;
    return;
  }
  if (opened != FileOpenStatus::kOpened) {
    image->status = kImageCannotOpen;
    return;
  }
  // No image can be larger than its header and the largest flash region:
  // such a file is refused before a byte of it is read.
  if (fileLength > kImageFileLimit) {
    ConsolePrint("%s: %llu bytes, more than an image for the largest flash region (%u bytes)\r\n", image->path,
                 static_cast<unsigned long long>(fileLength), kImageFileLimit);
    std::fclose(file);
    image->status = kImageLargerThanRegion;
    return;
  }
  // One byte more than the file: reading past its length must reach end-of-file, so a file that
  // grew after its length was taken leaves feof false and counts as an incomplete read.
  image->data = new (std::nothrow) uint8_t[size_t(fileLength) + 1];
  if (image->data == nullptr) {
    std::fclose(file);
    image->status = kImageIncompleteRead;
    return;
  }
  image->size = int(std::fread(image->data, 1, size_t(fileLength) + 1, file));
  bool atEnd = std::feof(file) != 0;
  std::fclose(file);
  if (!atEnd) {
    image->status = kImageIncompleteRead;
    return;
  }
  // The magic is checked only after a complete read; otherwise status stays loaded.
  if (image->size < 4 || std::memcmp(image->data, "TKFX", 4) != 0) image->status = kImageBadMagic;
}

float DecodeVersionField(const uint8_t* field) {
  float value = ReadBigFloat(field);
  // Field bytes 4F 00 01 19 form a float above 1000, so the result is 1 + 25/100 = 1.25.
  if (value > 1000.0f || value < 0.0f) return float(field[2]) + float(field[3]) / 100.0f;
  return value;  // NaN compares false both ways and stays as stored
}

int ParseImageHeader(const ImageFile* image, ImageHeader* header) {
  if (image->status != 0) return image->status;
  // Decoding needs the whole header; a shorter file is status 5.
  if (image->data == nullptr || image->size < kImageHeaderSize) return kImageTooShort;
  const uint8_t* d = image->data;
  header->productId = ReadBigU32(d + 4);
  header->version = DecodeVersionField(d + 8);
  header->secondVersion = DecodeVersionField(d + 12);
  header->shortWord = uint16_t((d[16] << 8) | d[17]);
  header->imageLength = ReadBigU32(d + 24);
  header->longWord = ReadBigU32(d + 28);
  std::memcpy(header->bytes76, d + 76, sizeof header->bytes76);
  std::memcpy(header->bytes96, d + 96, sizeof header->bytes96);
  return 0;
}

int CheckImageForRegion(const ImageFile* image, const ImageHeader* header, uint32_t regionPages) {
  uint64_t length = header->imageLength;
  if (length < kFlashPageSize) return kImageBelowOnePage;
  if (length > uint64_t(regionPages) * kFlashPageSize) return kImageLargerThanRegion;
  // The size check comes first so the subtraction cannot go below zero; a 4224-byte file leaves
  // 4096 image bytes, so a length of 4097 is refused.
  if (image->size < kImageHeaderSize || length > uint64_t(image->size - kImageHeaderSize)) {
    return kImageLongerThanFile;
  }
  return 0;
}

void BuildImageHeader(uint32_t productId, float version, uint32_t imageLength, uint8_t* out) {
  // Zero-filling leaves every field not written below at 0; the one version goes into both version
  // fields.
  std::memset(out, 0, kImageHeaderSize);
  std::memcpy(out, "TKFX", 4);
  WriteBigU32(out + 4, productId);
  WriteBigFloat(out + 8, version);
  WriteBigFloat(out + 12, version);
  WriteBigU32(out + 24, imageLength);
}
