// A temporary machine for a benchmark: its directory, the engine's settings
// in its registry, and the engine run in the benchmark's own process as
// "pontrix-sc run" would start it.
#pragma once

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "net/X1Socket.h"
#include "platform/Registry.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// A fresh directory $TMPDIR/<name>.XXXXXX (/tmp without TMPDIR); empty when
// it cannot be made.
inline std::string MakeMachineDirectory(const std::string& name = "pxbench")
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        return "";
    return buffer.data();
}

// A fresh machine directory that becomes this process's machine and working
// directory, without the system log; empty when it cannot be made.
inline std::string MakeEngineMachine(const std::string& name)
{
    const std::string machine = MakeMachineDirectory(name);
    if (machine.empty())
        return "";
    setenv("PONTRIX_MACHINE", machine.c_str(), 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    if (chdir(machine.c_str()) != 0)
        return "";
    px::Registry::Reopen();
    return machine;
}

inline void RemoveMachine(const std::string& machine)
{
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
}

// A service of the given class listening on the loopback port.
inline void AddService(const std::string& name, const std::string& type, std::uint16_t port)
{
    const std::string key = "Services\\" + name;
    WriteText(key, std::string("ServiceType"), type);
    WriteText(key, std::string("Name"), name);
    WriteDWORD(key, "PortNumber", port);
    WriteDWORD(key, "SpecifiedInterfaceAddress", 1);
    WriteText(key, std::string("InterfaceAddress"), std::string("127.0.0.1"));
}

// The remote control service, on no port: the benchmark does not administer.
inline void AddRemoteControlWithoutPort()
{
    const std::string remote = "Services\\Remote Control Service";
    WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText(remote, std::string("Name"), std::string("Remote Control Service"));
    WriteDWORD(remote, "PortNumber", 0);
}

// The engine with the services of the machine's registry, on overlapped I/O.
inline CPontrixEngine& StartEngine()
{
    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine& engine = CPontrixEngine::Instance();
    engine.Initialize();
    return engine;
}

} // namespace bench
