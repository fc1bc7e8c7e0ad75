// update/texts.h: every text the updater puts on the screen, Russian and English side by side.
// Users read these verbatim (trailing spaces and leading ": " included), so one changes only
// when it says something untrue.
#pragma once

namespace update {

enum class TextId {
  kUpdate,                // caption of the Update button
  kOk,                    // caption of the button when there is nothing to install; row done
  kCancel,                // caption of the Cancel button
  kColumnName,            // list column 0 (headers hidden)
  kColumnDescription,     // list column 1
  kMenuExit,              // tray menu: close the updater
  kMenuAutocheck,         // tray menu: automatic checks on or off
  kMenuCheckUpdate,       // tray menu: check now
  kSelectVersion,         // placeholder item of the version list
  kDesignCaption,         // window caption before the first activation
  kAutoupdater,           // window caption when idle
  kChecking,              // text pane at the start of a check
  kMustSelectVersionPane, // text pane when the selected version is not in the manifest
  kAvailableUpdate,       // window caption when checked files exist
  kNews,                  // window caption when only news is new
  kLatestInstalled,       // text pane when nothing is new
  kInformation,           // title of the tray menu's message boxes
  kMustSelectVersionBox,  // message box of the tray menu's check without a version
  kNoUpdates,             // message box of the tray menu's check when nothing is new
  kUpdatingFiles,         // caption prefix during a file transfer
  kError,                 // status cell of a failed row
  kFileInUse,             // after a file name: the target is in use
  kTempFileInUse,         // after a file name: only its temporary file is in use
  kUpdateCanceled,        // final line of a cancelled run
  kUpdateFinishedErrors,  // final line of a run with errors
  kAllInstalled,          // final line of a successful run
  kUnsafeFolder,          // before a folder and why: updates refused there
  kServerUnreachable,     // text pane when no mirror could serve the manifest
  kTickedInstalled,       // final line of a successful run that left unticked files, before them
  kNoneTicked,            // text pane when outdated files are listed but none is ticked
  kVerifying,             // status cell: the received file is being checked
  kUnpacking,             // status cell: the received container is being unpacked
  kInstalling,            // status cell: the checked file is being put in place
  kCanceledRow,           // status cell of the file whose download Cancel stopped
  kWaitingForServer,      // status cell while the server sends nothing
  kPatching,              // status cell: the received patch is being applied
  kStaged,                // status cell: fetched and checked, waiting for the others
  kNothingChanged,        // final line of a run that stopped before replacing anything; then
                          // what was not ready and why
  kCannotInstall,         // before why a run cannot replace a file (its folder, for instance)
  kAnotherRun,            // text pane: another process runs an update in the same folder
  kNotAManifest,          // text pane: the mirrors answered with something else
  kDamagedManifest,       // text pane: the manifest cannot be read
  kReadFile,              // text pane: a local file could not be read
  kWriteFile,             // text pane: a local file could not be made or written
  kDownloadFailed,        // what failed for a file: its download
  kRefusedFile,           // what failed for a file: what arrived is not the file
  kReplaceFailed,         // what failed for a file: putting it in place
  kDetails,               // before the technical reason, on a line of its own
  kWhatToDoServer,        // what to do when the mirrors fail
  kWhatToDoInUse,         // what to do when a file is in use
  kCheckedAt,             // beside the Update button: %1 is the time of the last check
  kFetchSize,             // beside the Update button: %1 is what the ticked files fetch
  kFetchSizePatches,      // the same when patches save: %1 fetched, %2 saved
  kCheckingPane,          // tray message title: the check the user asked for from the tray
  kCloseQuestion,         // closing the window during a run: the question
  kCloseInBackground,     // its answer: go on in the tray
  kCloseStop,             // its answer: stop and close
  kContinuesInTray,       // tray message when the window closes and the run goes on
  kAutocheckPaused,       // tray menu's Autocheck while paused
  kCheckCanceled,         // text pane: the check was cancelled
  kCount
};

struct TextPair {
  const char* ru;
  const char* en;
};

inline constexpr TextPair kTexts[] = {
    {"Обновить", "Update"},
    {"OK", "OK"},
    {"Отмена", "Cancel"},
    {"Имя файла", "Name"},
    {"Описание", "Description"},
    {"Выход", "Exit"},
    {"Автопроверка", "Autocheck"},
    {"Проверить обновление", "Check update"},
    {"Укажите версию программы", "Select program version"},
    {"Проверка обновления..", "Checking for updates.."},
    {"Autoupdater", "Autoupdater"},
    {"Проверка обновлений...", "Checking for updates..."},
    {"Необходимо указать версию программы!", "You must select program version!"},
    {"Доступно обновление", "Available update"},
    {"Новости проекта", "News"},
    {"Установлена последняя версия", "The latest version is installed"},
    {"Информация", "Information"},
    {"Необходимо указать версию программы", "You must select program version"},
    {"Доступных обновлений нет", "There are no available updates"},
    {"Обновление файлов... ", "Updating files... "},
    {"Ошибка", "Error"},
    {": ошибка, файл используется", ": error, file(s) already in use"},
    {": ошибка, временный файл занят, перезапустите программу..",
     ": error, temporary file is in use, run program again.."},
    {"Установка отменена", "Update canceled"},
    {"Обновление завершено с ошибками", "Update finished with errors"},
    {"Все обновления установлены", "All updates have been installed"},
    {"Обновление невозможно: другие пользователи могут изменять папку ",
     "Updates are refused: other users can change the folder "},
    {"Сервер обновлений недоступен", "The update server cannot be reached"},
    {"Отмеченные файлы установлены; пропущены: ", "The ticked files have been installed; skipped: "},
    {"Есть обновления, но ни один файл не отмечен",
     "Updates are available, but no file is ticked"},
    {"Проверка...", "Verifying..."},
    {"Распаковка...", "Unpacking..."},
    {"Установка...", "Installing..."},
    {"Отменено", "Canceled"},
    {"Ожидание сервера...", "Waiting for the server..."},
    {"Применение патча...", "Patching..."},
    {"Готов", "Ready"},
    {"Ничего не изменено; не готовы: ", "Nothing was changed; not ready: "},
    {"Установка невозможна: ", "Updates cannot be installed: "},
    {"В этой папке уже идёт обновление", "Another update is running in this folder"},
    {"Сервер обновлений ответил не списком обновлений (возможно, идут работы)",
     "The update server answered with something that is not an update list (maintenance?)"},
    {"Список обновлений на сервере повреждён", "The update list on the server is damaged"},
    {"Не удалось прочитать файл", "A file could not be read"},
    {"Не удалось записать файл", "A file could not be written"},
    {"не удалось загрузить", "could not be downloaded"},
    {"получен не тот файл", "the file that arrived is not the one listed"},
    {"не удалось заменить", "could not be put in place"},
    {"Подробности: ", "Details: "},
    {"Проверьте подключение к сети и повторите проверку позже.",
     "Check the network connection and try again later."},
    {"Закройте программы, которые используют эти файлы, и нажмите «Обновить» ещё раз.",
     "Close the programs that use these files and press Update again."},
    {"Проверено в %1", "Checked %1"},
    {"К загрузке: %1", "To fetch: %1"},
    {"К загрузке: %1 (патчи экономят %2)", "To fetch: %1 (patches save %2)"},
    {"Проверка обновления", "Update check"},
    {"Идёт обновление. Продолжить его в фоне (значок в области уведомлений) или остановить?",
     "An update is running. Go on in the background (in the notification area) or stop it?"},
    {"Продолжить в фоне", "Go on in the background"},
    {"Остановить", "Stop"},
    {"Обновление продолжается в фоне", "The update goes on in the background"},
    {"Автопроверка (приостановлена)", "Autocheck (paused)"},
    {"Проверка отменена", "Check canceled"},
};
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<int>(TextId::kCount),
              "one pair per text");

// The text in Russian (`ru`) or English.
constexpr const char* Text(TextId id, bool ru) noexcept {
  const TextPair& pair = kTexts[static_cast<int>(id)];
  return ru ? pair.ru : pair.en;
}

}  // namespace update
