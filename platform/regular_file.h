// Opening the station's input files (its configuration file, its image
// files) for reading: regular files only. A FIFO, a device or a directory
// is refused without blocking; an ordinary open of a FIFO that nobody
// writes to would wait for ever.
//
// The POSIX build opens without blocking and checks with fstat; a Windows
// build checks GetFileType for FILE_TYPE_DISK after CreateFileW.
#pragma once
#include <cstdint>
#include <cstdio>

enum class FileOpenStatus {
  kOpened,      // *file is open for reading, *size holds its length
  kCannotOpen,  // missing or not readable
  kNotRegular,  // exists but is not a regular file; nothing was read
};

// How the stream reads: kBinary gives the bytes as they are; kText turns a
// CR LF line end into LF on Windows (the same as kBinary on POSIX).
enum class FileReadMode { kBinary, kText };

// On kOpened the caller closes *file with fclose.
FileOpenStatus OpenRegularFile(const char* path, FILE** file, uint64_t* size,
                               FileReadMode mode = FileReadMode::kBinary);
