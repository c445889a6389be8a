#pragma once

// Captures the log lines of a test with logging started at a chosen level and no configuration
// tree. Test code only.

#include <mutex>
#include <string>
#include <vector>

#include "src/log/log.h"

namespace stelvar::crypt::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::string level) {
    log::testing::Reset();
    log::SetLevelSource([level] { return log::LevelReading{level, nullptr, {}}; });
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
      return base::Error();
    });
    log::ClogInit();
  }
  ~CapturedLog() {
    log::SetOutput({});
    log::SetLevelSource({});
    log::testing::Reset();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Contains(std::string_view part) { return Text().find(part) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Lower-case hex of the bytes.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace stelvar::crypt::testing
