// One line on its way to the log manager's thread.
#pragma once

#include "log/LogFile.h"
#include "platform/Object.h"

#include <string>

class CLogEntry : public px::Object {
    PX_DECLARE_DYNCREATE(CLogEntry)
public:
    CLogEntry() = default;
    CLogEntry(std::string text, LogFilePtr file) : text(std::move(text)), file(std::move(file)) {}

    std::string text; // the complete line, terminator included
    LogFilePtr file;  // where it is appended
};
