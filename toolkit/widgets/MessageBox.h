#pragma once
// The windowed presenter of message boxes: a modal QMessageBox with OK, the error icon for error
// and exception boxes, and a box's detail as its detailed text. TApplication installs it; see
// toolkit/core/Messages.h for the box API.

#include "toolkit/core/Messages.h"

void ShowBoxInWindow(const BoxRecord& box);
