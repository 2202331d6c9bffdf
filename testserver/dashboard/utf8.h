// Text from devices is bytes; everything the dashboard emits is UTF-8.
#pragma once
#include <string>

// The text with every byte sequence that is not well-formed UTF-8 (stray
// continuation bytes, overlong forms, surrogates, values above U+10FFFF,
// truncated sequences) replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);
