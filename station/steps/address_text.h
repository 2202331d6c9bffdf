// Network and MAC addresses as the steps show them and hand to the device
// library.
#pragma once
#include <cstddef>
#include <cstdint>

// The four bytes of a device address, most significant first, as dotted
// decimal text ("10.0.0.5"), bounded to capacity.
void DottedAddressText(uint32_t address, char* text, size_t capacity);

// The six MAC bytes, most significant first, "%02X" joined by ".".
void FormatMacText(uint64_t mac, char* buffer, size_t capacity);
