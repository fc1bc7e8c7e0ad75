// app/texts.h: the window's own texts beyond the engine's table (update/texts.h), Russian and
// English side by side.
#pragma once

#include <string>
#include <utility>

#include "update/texts.h"

namespace app {

enum class AppTextId {
  kSettingsInMemory,  // text pane, after the error, when the settings file could not be opened
  kColumnFolder,      // list header: the file's folder below the application folder
  kColumnSize,        // list header: the file's size
  kColumnStatus,      // list header: what is happening to the file
  kGaugeFile,         // label of the gauge of the file being transferred
  kGaugeTotal,        // label of the gauge of the whole run
  kTrayUpdates,       // tray tooltip: %1 outdated files of %2 in all
  kTrayUpToDate,      // tray tooltip: nothing new at the check of %1 (a time)
  kMirrorTag,         // tooltip of the refresh button: %1 is the mirror's number
  kCopy,              // text pane's menu
  kSelectAll,         // text pane's menu
  kFolderNotWritable, // text pane and stderr: %1 is the updater's folder
  kRate,              // total gauge: %1 is a size
  kSecondsLeft,       // total gauge: %1 seconds
  kMinutesLeft,       // total gauge: %1 minutes
  kPatchSize,         // size cell's tooltip when the file comes as a patch
  kErrorLead,         // text pane: what failed, before the cause, for any other error
  kErrorManifest,     // text pane: the mirror's manifest is not readable XML
  kErrorReadFile,     // text pane: a local file could not be opened or read
  kErrorWriteFile,    // text pane: a local file could not be made or written
  kCount
};

inline constexpr update::TextPair kAppTexts[] = {
    {"Настройки не будут сохранены: программа работает без файла настроек.",
     "Settings will not be saved: the program runs without its settings file."},
    {"Папка", "Folder"},
    {"Размер", "Size"},
    {"Состояние", "Status"},
    {"Файл", "File"},
    {"Всего", "Total"},
    {"Обновлений: %1, %2", "Updates: %1, %2"},
    {"Обновлений нет, проверено в %1", "Up to date, checked %1"},
    {"сервер h-%1", "mirror h-%1"},
    {"Копировать", "Copy"},
    {"Выделить всё", "Select all"},
    {"Программа не может писать в свою папку %1 и не сможет установить обновления. Скопируйте "
     "её в папку программы, которую она обновляет.",
     "The updater cannot write to its folder %1, so it cannot install updates there. Copy it "
     "into the folder of the program it updates."},
    {"%1/с", "%1/s"},
    {"осталось %1 с", "%1 s left"},
    {"осталось %1 мин", "%1 min left"},
    {"Загружается только изменённая часть: патч к установленной версии",
     "Only what changed is downloaded: a patch to the installed version"},
    {"Ошибка", "Error"},
    {"Список обновлений на сервере повреждён", "The update list on the server is damaged"},
    {"Не удалось прочитать файл", "A file could not be read"},
    {"Не удалось записать файл", "A file could not be written"},
};
static_assert(sizeof(kAppTexts) / sizeof(kAppTexts[0]) == static_cast<int>(AppTextId::kCount),
              "one pair per text");

constexpr const char* Text(AppTextId id, bool ru) noexcept {
  const update::TextPair& pair = kAppTexts[static_cast<int>(id)];
  return ru ? pair.ru : pair.en;
}

// `pattern` with "%1" (and "%2") replaced.
inline std::string Fill(std::string pattern, const std::string& first,
                        const std::string& second = {}) {
  for (const auto& [mark, value] : {std::pair<const char*, const std::string&>{"%1", first},
                                    std::pair<const char*, const std::string&>{"%2", second}}) {
    const std::size_t at = pattern.find(mark);
    if (at != std::string::npos) pattern.replace(at, 2, value);
  }
  return pattern;
}

}  // namespace app
