// The timer, event, thread and sleep operations the programs call.
// On Windows they are the system's own (WINMM and KERNEL32); elsewhere they
// come from our Linux layer, which keeps Windows' names, constants and
// argument shapes. This is the only place that tells the two apart.
#pragma once

#if defined(_WIN32)
#include <windows.h>
// windows.h must come first: mmsystem.h relies on its types.
#include <mmsystem.h>
#else
#include "windows_api.h"
#endif
