// tests/support/null_sink.h: a sink that shows nothing, for tests, fuzz targets and benchmarks
// that drive the engine and look at it, not at a window. Counts the file progress events.
#pragma once

#include <atomic>
#include <variant>

#include "update/events.h"

namespace support {

class NullSink : public update::EventSink {
 public:
  void Publish(const update::Event& event) override {
    if (std::holds_alternative<update::FileProgress>(event)) ++progress_points;
  }

  std::atomic<long> progress_points{0};
};

}  // namespace support
