// app/win32/resources.h: identifiers of the program's resources (app/win32/autoupdater.rc).
#pragma once

// The program's icon comes first: Explorer shows the first icon of a program as its own.
#define AUTOUPDATER_ICON_PROGRAM 1
#define AUTOUPDATER_ICON_REFRESH 2
#define AUTOUPDATER_ICON_DOWNLOAD 3
#define AUTOUPDATER_ICON_CANCEL 4
