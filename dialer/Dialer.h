// CDialer: dial-on-demand. One per engine, owned by it.
//
// Sessions about to connect out call CheckDialFirst (through the engine):
// when the dial-up library is loaded, the destination is not a local site
// and no on-line profile admits the session, the first enabled profile whose
// access right admits it is dialled on the session's thread, and the session
// waits until the line answers or the dial fails. The dialer's thread runs a
// one-second timer (phonebook refresh at ticks 1, 301, ...; idle checks every
// TimerInterval ticks), receives the library's dial progress on its callback
// window "Pontrix RasDial Callback Window" (registered message
// "RasDialEvent") and takes the remote dial and hang-up commands (thread
// message 1087), which run on worker threads.
//
// Without "librasapi32.so" beside the program (or with one that lacks an
// entry point) the thread does not start and dial-on-demand is off.
//
// Locks: the profile table's lock is held by every dial, idle check, upload
// and load; a dial keeps it until it ends, so sessions that need the link
// wait for it and then find the profile on line. The timer only tries the
// lock and skips a busy tick. One dial sequence runs in the process at a time.
// The table lock comes before the client machine table's.
//
// Registry form below "Dialer": "LoggingEnabled" (1), "LogOptions" (1),
// "TimerInterval" (2); "LocalSites" with one value (data 0) per site;
// "Profiles" with one key per profile, named by the profile's name. A save
// deletes the keys of profiles no longer in the table.
// Archive form: the profile count (32-bit), each profile's name and form,
// the phonebook entries, the local sites, LoggingEnabled, LogOptions,
// TimerInterval. Loading updates profiles of the same name in place, adds
// the others and hangs up and deletes those not received.
//
// Dialer.log ("<LogFileDirectory>/Dialer.log"): normal lines
// "<time>\t<message>\r\n" (LogOptions bit 1) and debug lines
// "<time>\tDebug:\t<message>\r\n" (bit 2).
#pragma once

#include "config/LockableMap.h"
#include "dialer/DialerProfile.h"
#include "log/LogFile.h"
#include "platform/Collections.h"
#include "platform/MessageThread.h"
#include "platform/Object.h"
#include "platform/RasLibrary.h"
#include "platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CSession;
class IDialerHost;

class CDialer : public px::MessageThread, public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CDialer)
public:
    // wParam 0 resets (hangs up) the profile, 1 dials it.
    static constexpr std::uint32_t WM_DIALER_COMMAND = px::WM_USER + 63; // 1087
    static constexpr std::uint32_t kResetProfile = 0;
    static constexpr std::uint32_t kDialProfile = 1;
    // Any other action number.
    static constexpr std::uint32_t kBadAction = 0xFFFFFFFFu;
    static constexpr std::uint32_t kEventDialer = 63;

    static constexpr std::uint32_t kTimerMs = 1000;
    static constexpr std::uint32_t kPhonebookRefreshTicks = 300;
    // The run loop restarts the thread at this many exceptions within one second.
    static constexpr std::uint32_t kExceptionsBeforeRestart = 21;
    // The registered message number when registering "RasDialEvent" fails.
    static constexpr std::uint32_t kFallbackDialEventMessage = 52429;
    static constexpr const char* kWindowTitle = "Pontrix RasDial Callback Window";

    // Line types of Dialer.log (bits of LogOptions).
    static constexpr std::uint32_t kNormalLine = 1;
    static constexpr std::uint32_t kDebugLine = 2;

    // Client texts of CheckDialFirst.
    static constexpr const char* kNoAccessText =
        "You do not have any access to any active dialers. Contact your system administrator";
    static constexpr const char* kFailedText = "Pontrix Dialer failed connection";

    CDialer();
    ~CDialer() override; // Stop
    CDialer(const CDialer&) = delete;
    CDialer& operator=(const CDialer&) = delete;

    void SetHost(IDialerHost* host) { m_Host.store(host); }
    IDialerHost* GetHost() const { return m_Host.load(); }
    // The library to load (default: librasapi32.so in the program directory).
    void SetLibraryPath(const std::string& path);

    // ---- lifecycle ------------------------------------------------------------
    // Starts the thread and waits for its start: true when the library was
    // loaded and the thread runs.
    bool Start();
    // Hangs up the links dialled here, deletes the profiles, unloads the
    // library and ends the thread.
    void Stop();
    // Ends the thread and starts it again, keeping the profiles and their
    // links. Not on the dialer's own thread.
    void Restart();

    // ---- for sessions, through the engine -----------------------------------------
    // Raises X1SocketException (code 0) with kNoAccessText or kFailedText.
    void CheckDialFirst(CSession& session);

    // ---- remote administration ----------------------------------------------------
    // 60: the dialer's archive form.
    void StoreSettings(px::Archive& ar);
    // 61 and 62: loads the archive form, then reopens the log.
    void LoadSettings(px::Archive& ar);
    // 63: dial (action 1) or hang up (0) the profile on a worker thread.
    enum class CommandResult {
        kPosted,         // the dialer thread has it
        kNoSuchProfile,  // nothing done
        kDialInProgress, // ignored; event 63 says so
        kNotRunning,     // dial-on-demand is off
        kBadAction,      // neither 0 nor 1: nothing done
    };
    CommandResult DialCommand(const std::string& profileName, std::uint32_t action);
    // The status of a command ignored during a dial.
    static const char* DialInProgressText(std::uint32_t action);
    bool IsDialInProgress() const;

    // ---- settings and state --------------------------------------------------------
    bool IsRasLoaded() const { return m_RasLoaded.load(); }
    bool IsSynchronous() const { return m_Synchronous.load(); }
    // The profile table (owning; lock it around every use).
    CLockableMap& Profiles() { return m_Profiles; }
    // Adds the profile under its name (an older one of that name is deleted);
    // under the table's lock.
    CDialerProfile* AddProfile(std::unique_ptr<CDialerProfile> profile);
    CDialerProfile* FindProfile(const std::string& name);
    px::StringList GetLocalSites() const;
    void SetLocalSites(const px::StringList& sites);
    px::StringList GetPhonebookEntries() const;
    std::uint32_t GetTimerInterval() const { return m_TimerInterval.load(); }
    void SetTimerInterval(std::uint32_t seconds) { m_TimerInterval.store(seconds); }
    std::uint32_t GetLoggingEnabled() const { return m_LoggingEnabled.load(); }
    void SetLoggingEnabled(std::uint32_t enabled) { m_LoggingEnabled.store(enabled); }
    std::uint32_t GetLogOptions() const { return m_LogOptions.load(); }
    void SetLogOptions(std::uint32_t options) { m_LogOptions.store(options); }

    // Opens "Dialer.log" in the log directory when logging is on (closes it
    // otherwise); a file that cannot be opened switches logging off.
    void ReopenLog();
    LogFilePtr GetLogFile() const;
    // A line of the given type, when its bit is set in LogOptions.
    void WriteLog(std::uint32_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // ---- the library -------------------------------------------------------------------
    const px::RasLibrary& Ras() const { return m_Ras; }
    // The active connections (a fresh copy per call).
    std::vector<PxRasConnection> EnumConnections();
    // The first active connection of the entry (exact name); false if none.
    bool FindConnection(const std::string& entryName, PxRasConnection& found);
    void RefreshPhonebook();
    // The library's text for an error (or "Dial-up error <n>").
    std::string ErrorText(std::uint32_t error) const;

    // ---- the dial in progress (for CDialerProfile) ---------------------------------------
    // One dial sequence in the process: Begin waits for a running one to end
    // and reports whether it had to wait.
    static bool BeginDialSequence();
    static void EndDialSequence();
    // The dial of one attempt, whose progress the callback window takes.
    void SetCurrentDial(CDialerProfile* profile, const std::string& entryName, std::shared_ptr<px::Event> done);
    void ClearCurrentDial();
    // The callback window (0: dialling is synchronous).
    px::WindowHandle CallbackWindow() const { return m_Window.load(); }
    // Waits ms unless the dialer stops meanwhile; false when it stops.
    bool Pause(std::uint32_t ms);
    bool IsStopping() const { return m_Stopping.load(); }

    // ---- registry and archive ------------------------------------------------------
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    // ---- the thread ------------------------------------------------------------------------
    bool InitInstance() override;
    int Run() override;
    bool OnThreadMessage(const px::Message& msg) override;
    int ExitInstance() override;
    void OnTimer();
    // Dial progress (the window's registered message): state and error.
    void OnDialEvent(std::uint32_t state, std::uint32_t error);
    std::uint32_t DialEventMessage() const { return m_DialEventMessage; }
    // The library's notifier: context is the callback window, to which the
    // progress is posted.
    static void DialNotifier(void* context, PxRasHandle connection, std::uint32_t state, std::uint32_t error);
    std::uint32_t GetTicks() const { return m_Ticks.load(); }

private:
    struct Command {
        std::string profile;
        std::uint32_t action;
    };
    void RunCommand(const Command& command);
    void StartWorker(Command command);
    void JoinWorkers();
    // The thread's end without touching the profiles (Stop and Restart).
    void EndThread();
    void LogLine(std::uint32_t type, const std::string& message);

    std::atomic<IDialerHost*> m_Host{nullptr};
    std::atomic<bool> m_RasLoaded{false};
    std::atomic<bool> m_Synchronous{false};
    CLockableMap m_Profiles;
    mutable std::mutex m_SettingsLock; // local sites, phonebook entries, log file, library path
    px::StringList m_LocalSites;
    px::StringList m_PhonebookEntries;
    std::atomic<std::uint32_t> m_TimerInterval{2};
    std::atomic<std::uint32_t> m_LoggingEnabled{1};
    std::atomic<std::uint32_t> m_LogOptions{1};
    LogFilePtr m_LogFile;
    std::string m_LibraryPath;
    px::RasLibrary m_Ras;
    std::uint32_t m_TimerId = 0;
    std::atomic<px::WindowHandle> m_Window{0};
    std::uint32_t m_DialEventMessage = kFallbackDialEventMessage;

    // The dial in progress.
    mutable std::mutex m_DialLock;
    CDialerProfile* m_DialProfile = nullptr;
    std::string m_DialEntry;
    std::shared_ptr<px::Event> m_DialDone;

    // Run loop: exceptions this second.
    std::uint32_t m_ExceptionCount = 0;
    std::uint32_t m_ExceptionSecond = 0;
    std::atomic<std::uint32_t> m_Ticks{0};

    px::Event m_StopEvent{true, false};
    std::atomic<bool> m_Stopping{false};
    px::Event m_Started{true, false};
    std::mutex m_LifeLock; // Start, Stop, Restart

    std::mutex m_CommandLock;
    std::deque<Command> m_Commands;
    std::mutex m_WorkerLock;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> m_Workers;
};
