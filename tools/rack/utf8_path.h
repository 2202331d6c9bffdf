// Paths as UTF-8 text (rack files are UTF-8; Windows paths are wide).
#pragma once
#include <filesystem>
#include <string>

inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
