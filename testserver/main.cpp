// tktest-server: serve stations, and read what they stored.
#include "testserver/commands/command.h"

int main(int argc, char** argv) { return TkTestServerMain(argc, argv); }
