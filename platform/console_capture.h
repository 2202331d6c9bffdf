// A console sink that keeps everything written to it, for a station run
// inside another program (tests, the in-process benchmark): install it with
// SetConsoleSink and read the text back.
#pragma once
#include <mutex>
#include <string>

#include "platform/console.h"

class ConsoleCapture : public ConsoleSink {
 public:
  void Write(const char* text, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(text, length);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
};
