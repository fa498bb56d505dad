// A small reusable service class: registration with the service control
// manager, the event-log source, the control handler, status reporting and
// debug tracing. One object per process; the entry points that the service
// control manager calls without an object reach it through a process-wide
// pointer.
//
// Debug traces go to standard error when the environment variable
// PONTRIX_DEBUG is 1 (read once, at the first trace); otherwise they are
// dropped. They are never written to a file.
#pragma once

#include "platform/EventLog.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceDispatcher.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CNTService {
public:
    CNTService(const char* serviceName, const char* displayName);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // Overridables.
    virtual void Run();
    virtual bool OnInit();
    virtual void OnStop();
    virtual void OnInterrogate();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    virtual bool OnUserControl(std::uint32_t code);

    // The service main function (arguments are ignored) and its steps.
    void ServiceMain(int argc, char** argv);
    bool Initialize();
    void Handler(std::uint32_t code);
    void SetStatus(std::uint32_t state);

    // "-v", "-i", "-u"; true when the command line was handled.
    bool ParseArguments(int argc, char** argv);
    bool IsRegistered();
    bool Register();
    bool Unregister();

    // Up to three insertion strings, up to the first null one.
    void ReportToEventLog(std::uint16_t eventType, std::uint32_t eventId, const char* s1 = nullptr,
                          const char* s2 = nullptr, const char* s3 = nullptr);
    bool StartDispatcher();
    void DebugTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const std::string& ServiceName() const { return m_serviceName; }
    const std::string& DisplayName() const { return m_displayName; }
    bool IsRunning() const { return m_running; }
    // The status exit code; main returns it.
    std::uint32_t ExitCode() const;

    // The one service object of the process (null when none exists).
    static CNTService* Instance();

protected:
    std::string m_serviceName;
    std::string m_displayName;
    std::uint32_t m_majorVersion = 1;
    std::uint32_t m_minorVersion = 0;
    px::ServiceStatusHandle m_statusHandle = 0;
    px::ServiceStatus m_status;
    // Written by the main thread's handler, polled by the service main thread.
    std::atomic<bool> m_running{false};
    px::EventSourceHandle m_eventSource = 0;

private:
    // The status record is set from the service main thread and the handler.
    mutable std::mutex m_statusLock;
    std::mutex m_eventSourceLock;
    static void StaticServiceMain(int argc, char** argv);
    static void StaticHandler(std::uint32_t code);
    void ReportStatus(const char* traceFormat);
};
