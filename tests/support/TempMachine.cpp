/*
 * Switches the process to an empty machine directory for the lifetime of one object, remembering
 * whether PONTRIX_MACHINE was set at all so that unset and empty stay distinct.
 */
#include "TempMachine.h"

#include "platform/Registry.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

TempMachine::TempMachine()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pxmachine.XXXXXX";
    // mkdtemp writes the final name into this buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = buf.data();
    if (const char* old = std::getenv("PONTRIX_MACHINE")) {
        hadPrevious_ = true;
        previous_ = old;
    }
    setenv("PONTRIX_MACHINE", dir_.c_str(), 1);
    px::Registry::Reopen();
}

TempMachine::~TempMachine()
{
    px::Registry::Reopen();
    if (hadPrevious_)
        setenv("PONTRIX_MACHINE", previous_.c_str(), 1);
    else
        unsetenv("PONTRIX_MACHINE");
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}
