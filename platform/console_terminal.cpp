// The terminal on POSIX: window placement, the final key and the program's end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"

void PlaceConsoleWindow(int x, int y, int width, int height) {
  if (!isatty(STDOUT_FILENO)) return;
  ConsolePrint("\x1b[3;%d;%dt\x1b[4;%d;%dt", x, y, height, width);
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
