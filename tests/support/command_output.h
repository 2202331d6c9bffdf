// A command line run through the shell, for tests that use a built program
// as a user would: its output (stdout and stderr together) and exit code.
#pragma once
#include <string>

std::string CommandOutput(const std::string& command, int* exitCode);
