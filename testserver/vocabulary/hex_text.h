// Hexadecimal numbers as the wire, the store and the command line write them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// True when text is minDigits to maxDigits hexadecimal digits (either case,
// nothing else, at least one, at most 16) and sets *value; false otherwise.
bool ParseHexDigits(const std::string& text, size_t minDigits, size_t maxDigits, uint64_t* value);
// A station number as its login line writes it: "00001702".
std::string StationCode(uint32_t station);
// A device identifier in sixteen hex digits: "000000001C03C892", or in
// lower case as a result line carries it ("000000001c03c892").
std::string DeviceDigits(uint64_t device, bool upper = true);
// "0x000000001C03C892".
std::string DeviceHex(uint64_t device);
