/*
 * Turns addresses into text by appending into a caller buffer that is emptied first: an IPv4 value
 * as dotted decimal, and a MAC as six two-digit hex bytes joined by dots.
 */
#include "steps/address_text.h"

#include "platform/console.h"

void DottedAddressText(uint32_t address, char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return;
  text[0] = '\0';
  for (int shift = 24; shift >= 0; shift -= 8) {
    char number[20];
    FormatText(number, sizeof number, "%i", static_cast<int>((address >> shift) & 0xFF));
    AppendText(text, capacity, number);
    if (shift > 0) AppendText(text, capacity, ".");
  }
}

void FormatMacText(uint64_t mac, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  buffer[0] = '\0';
  // Shifts run from 40 down to 0, so the top two bytes of mac are never shown.
  for (int i = 5; i >= 0; --i) {
    char piece[8];
    unsigned byte = static_cast<unsigned>((mac >> (8 * i)) & 0xFF);
    FormatText(piece, sizeof piece, i > 0 ? "%02X." : "%02X", byte);
    AppendText(buffer, capacity, piece);
  }
}
