/*
 * Supplies the out-of-line part of CLogEntry's dynamic creation support.
 */
#include "log/LogEntry.h"

PX_IMPLEMENT_DYNCREATE(CLogEntry, px::Object)
