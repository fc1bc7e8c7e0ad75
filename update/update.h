// update/update.h: what app/, cli/ and tools/ may call in update/, one header per concern.
//
// The update engine: local file checks, the manifest, the settings file, the one network
// operation, the mirror race, the update check, the update run, unpacking and the restart
// script. Nothing here uses Qt Widgets: the engine reaches a front end through `View`, so every
// flow runs headless in tests with a recording view, and a window runs it on a Worker
// (update/worker.h) so that its own thread stays free.
#pragma once

#include "update/check.h"        // the update check's decision
#include "update/engine.h"       // Engine, EngineConfig
#include "update/install.h"      // UnpackFile, restart scripts
#include "update/local_files.h"  // GetFileHash, IsFileInUse, Cancelled, StopCheck
#include "update/manifest.h"     // Manifest, Project, FileEntry, ConfineTarget
#include "update/mirror_race.h"  // the start-up race of the mirrors
#include "update/settings.h"     // Settings, ServerSettings
#include "update/signature.h"    // manifest signatures, FileSha256
#include "update/texts.h"        // the interface texts in both languages
#include "update/transfer.h"     // FetchUrl and its limits and events
#include "update/view.h"         // View, FileRow, Gauge
