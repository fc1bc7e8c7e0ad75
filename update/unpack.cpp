#include <stdexcept>

#include "container/ECLStreams.h"
#include "platform/platform.h"
#include "update/update.h"

namespace update {

void UnpackFile(const std::string& FileName, const std::string& password,
                const StopCheck& stop, const UnpackProgress& progress, FileSystem& files) {
  // A private file of our own beside it, which the start-up clean-up knows by its name when a
  // kill leaves it behind.
  std::string temporary;
  try {
    container::TECLFileStream packed(FileName, platform::fmOpenRead, password, codecs::eclNone,
                                     0);
    // Progress comes after every block written, from this thread: the place to stop.
    if (stop || progress) {
      const std::int64_t total = packed.Size();
      packed.SetOnProgress([&, total](container::TECLBaseStream*, double percent) {
        if (stop && stop()) throw Cancelled("Unpacking stopped: " + FileName);
        if (progress)
          progress(static_cast<std::int64_t>(static_cast<double>(total) * percent / 100.0), total);
      });
    }
    temporary = files.CreateUnique(FileName, ".tmp");
    std::unique_ptr<container::TStream> plain = files.Create(temporary);
    packed.SaveToStream(*plain, false);
  } catch (...) {
    // A half-written plain file must never be mistaken for the unpacked one.
    if (!temporary.empty()) files.Delete(temporary);
    throw;
  }
  if (!files.Replace(temporary, FileName)) {
    files.Delete(temporary);
    throw std::runtime_error("Cannot replace \"" + FileName + "\" by its unpacked content.");
  }
}

}  // namespace update
