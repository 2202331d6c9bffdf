// The Windows console: window placement, binary standard output, the final
// key and the program's end.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"

namespace {

// Standard output in binary mode, set before main runs: the station writes
// its own "\r\n" line ends, which text mode would turn into "\r\r\n".
struct BinaryStandardOutput {
  BinaryStandardOutput() {
    fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
  }
} g_binaryStandardOutput;

}  // namespace

void PlaceConsoleWindow(int x, int y, int width, int height) {
  // The process's console window, when it has one (not when its output
  // goes to a file or a pipe without a console).
  HWND window = GetConsoleWindow();
  if (window == nullptr) return;
  MoveWindow(window, x, y, width, height, TRUE);
}

int ReadFinalKey() {
  char key = 0;
  if (scanf("%c", &key) != 1) return -1;
  return static_cast<unsigned char>(key);
}

void ExitProgram(int code) {
  fflush(stdout);
  std::exit(code);
}
