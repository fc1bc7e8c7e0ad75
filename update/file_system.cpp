#include "update/file_system.h"

#include "platform/platform.h"

namespace update {

namespace {

class LocalFiles final : public FileSystem {
 public:
  std::unique_ptr<container::TStream> Create(const std::string& path) override {
    return std::make_unique<container::TFileStream>(path, container::fmCreate);
  }
  std::string CreateUnique(const std::string& base, const std::string& suffix) override {
    return platform::CreateUniqueFile(base, suffix);
  }
  bool Replace(const std::string& temporary, const std::string& target) noexcept override {
    return platform::ReplaceFile(temporary, target);
  }
  bool Link(const std::string& existing, const std::string& name) noexcept override {
    return platform::LinkFile(existing, name);
  }
  bool Delete(const std::string& path) noexcept override { return platform::DeleteFile(path); }
  void WriteNew(const std::string& path, const std::string& content, unsigned mode,
                bool exact_mode) override {
    platform::WriteNewFile(path, content, mode, exact_mode);
  }
};

}  // namespace

FileSystem& LocalFileSystem() noexcept {
  static LocalFiles files;
  return files;
}

}  // namespace update
