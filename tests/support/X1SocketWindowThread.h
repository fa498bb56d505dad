// The thread that owns the X1Socket notification window in a test program:
// started on first use, it dispatches window messages until the process ends.
#pragma once

#include "platform/Messages.h"

// Starts the thread (once) and creates the window on it; returns its id.
px::ThreadId StartX1SocketWindowThread();
