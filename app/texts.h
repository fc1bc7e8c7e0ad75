// app/texts.h: the window's own texts beyond the engine's table (update/texts.h), Russian and
// English side by side.
#pragma once

#include "update/texts.h"

namespace app {

enum class AppTextId {
  kSettingsInMemory,  // text pane, after the error, when the settings file could not be opened
  kColumnFolder,      // list header: the file's folder below the application folder
  kColumnSize,        // list header: the file's size
  kColumnStatus,      // list header: what is happening to the file
  kGaugeFile,         // label of the gauge of the file being transferred
  kGaugeTotal,        // label of the gauge of the whole run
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
};
static_assert(sizeof(kAppTexts) / sizeof(kAppTexts[0]) == static_cast<int>(AppTextId::kCount),
              "one pair per text");

constexpr const char* Text(AppTextId id, bool ru) noexcept {
  const update::TextPair& pair = kAppTexts[static_cast<int>(id)];
  return ru ? pair.ru : pair.en;
}

}  // namespace app
