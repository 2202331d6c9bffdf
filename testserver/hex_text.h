// Hexadecimal numbers as the wire and the command line write them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// True when text is minDigits to maxDigits hexadecimal digits (either case,
// nothing else, at least one, at most 16) and sets *value; false otherwise.
bool ParseHexDigits(const std::string& text, size_t minDigits, size_t maxDigits, uint64_t* value);
