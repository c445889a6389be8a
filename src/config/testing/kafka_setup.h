#pragma once

// Test seams of the Kafka set-up (kafka_setup.h): the configuration tree it reads and the timing
// of its client attempts. Both are the process's (the tree is one per process, and the consumer
// reaches the set-up through ConnectKafka), so each guard replaces a process-wide setting for
// its lifetime and puts back the previous one when it goes; guards nest. Make and destroy them
// while no client is being made. Defined beside the set-up, in kafka_setup.cc. Not for the
// service.

#include <chrono>
#include <functional>
#include <string_view>

#include "src/config/config_params.h"

namespace stelvar::config::testing {

// getConfig reads the parameters with `reader` (empty: GetConfigParam).
class ScopedParamReader {
 public:
  explicit ScopedParamReader(std::function<ConfigValue(std::string_view)> reader);
  ~ScopedParamReader();
  ScopedParamReader(const ScopedParamReader&) = delete;
  ScopedParamReader& operator=(const ScopedParamReader&) = delete;

 private:
  std::function<ConfigValue(std::string_view)> previous_;
};

// The client attempts' timing: the pause after a failed attempt and the metadata wait of each
// attempt (3 s and 10 s in service).
class ScopedClientTiming {
 public:
  ScopedClientTiming(std::chrono::milliseconds pause, std::chrono::milliseconds wait);
  ~ScopedClientTiming();
  ScopedClientTiming(const ScopedClientTiming&) = delete;
  ScopedClientTiming& operator=(const ScopedClientTiming&) = delete;

 private:
  std::chrono::milliseconds previousPause_;
  std::chrono::milliseconds previousWait_;
};

}  // namespace stelvar::config::testing
