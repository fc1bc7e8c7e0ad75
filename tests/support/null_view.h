// tests/support/null_view.h: a view that shows nothing, for tests, fuzz targets and benchmarks
// that drive the engine and look at it, not at a window. Counts the progress points.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "update/view.h"

namespace support {

class NullView : public update::View {
 public:
  void ClearRows() override {}
  void AddRow(const update::FileRow&) override {}
  void SetRowChecked(int, bool) override {}
  void SetRowStatus(int, const std::string&) override {}
  void SetText(const std::string&) override {}
  void AppendLine(const std::string&) override {}
  void SetCaption(const std::string&) override {}
  void SetGauge(update::Gauge, std::int64_t, std::int64_t) override {}
  void SetUpdateButton(const std::string&) override {}
  void SetUpdateButtonEnabled(bool) override {}
  void SetVersionItems(const std::vector<std::string>&, int) override {}
  void AddVersionItem(const std::string&) override {}
  void SetVersionEnabled(bool) override {}
  void ShowFromTray() override {}
  void HideToTray() override {}
  void ProgressPoint() override { ++progress_points; }
  void Terminate() override {}

  std::atomic<long> progress_points{0};
};

}  // namespace support
