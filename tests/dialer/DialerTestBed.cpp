/*
 * Stands the dialer on a simulated line and gives the tests ways to watch it. A SimLine shares a
 * directory with the simulated library: the phonebook goes in as a file and the calls made come
 * back as a log. The fixture connects dialer, host and library path, and a test then adds
 * profiles, starts the dialer and observes it through the log file, the recorded events and the
 * text a refused session receives. The dialer works on threads of its own, so most observations
 * poll until a timeout, and restarts have to be joined before the dialer is destroyed.
 */
#include "DialerTestBed.h"

#include "net/TwoEndTCPSession.h"
#include "net/X1SocketException.h"
#include "platform/Sync.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

SimLine::SimLine(const std::string& machine) : dir_(machine + "/ras")
{
    fs::create_directories(dir_);
}

// The text goes to a second file that is renamed over the real one, so a reader sees the old
// phonebook or the new one and never half of it. The inner block closes the stream before the
// rename.
void SimLine::WritePhonebook(const std::string& text) const
{
    const std::string path = dir_ + "/phonebook.ini";
    {
        std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(path + ".new", path);
}

std::string SimLine::CallsLog() const
{
    return ReadWholeFile(dir_ + "/calls.log");
}

// Drops the first field of each line: "x\tRasHangUpA\tProvider" becomes "RasHangUpA\tProvider". A
// line without a tab is kept whole, a last line without a line end still counts, and an empty log
// gives an empty list.
std::vector<std::string> SimLine::Calls() const
{
    std::vector<std::string> calls;
    const std::string text = CallsLog();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        std::size_t tab = line.find('\t');
        calls.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        start = end + 1;
    }
    return calls;
}

// Reads the log anew on each call, so it can be polled while the dialer works. The prefix has to
// stand at the very start of the call.
std::size_t SimLine::CountCalls(const std::string& prefix) const
{
    std::size_t n = 0;
    for (const std::string& call : Calls())
        if (call.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

TestDialerHost::~TestDialerHost()
{
    JoinRestarts();
}

// Clearing the list makes a second call harmless, which matters because tests, the fixture and the
// destructor all call it. A thread still joinable when destroyed would end the program.
void TestDialerHost::JoinRestarts()
{
    for (std::thread& t : restarters_)
        t.join();
    restarters_.clear();
}

bool TestDialerHost::AnySessionUsesLocalAddress(const std::string& address)
{
    if (walkMachines)
        return engine_.machines.AnySessionUsesLocalAddress(address);
    return linkInUse.load();
}

// Restart runs on a thread of its own so that the caller, which may be the dialer thread about to
// end, is not left waiting for itself.
void TestDialerHost::RestartDialer()
{
    ++restarts;
    if (dialer != nullptr)
        restarters_.emplace_back([d = dialer] { d->Restart(); });
}

std::string SimLibraryPath()
{
    return std::string(PONTRIX_PROGRAM_DIR) + "/librasapi32-sim.so";
}

PxRasDialParams DialParams(const char* entry, const char* user, const char* password)
{
    PxRasDialParams params{};
    params.size = sizeof params;
    RasCopyField(params.entryName, sizeof params.entryName, entry);
    RasCopyField(params.userName, sizeof params.userName, user);
    RasCopyField(params.password, sizeof params.password, password);
    RasCopyField(params.domain, sizeof params.domain, "*");
    return params;
}

// Two errors fold into one result: that of the call itself, or else the one the line reports in
// its status. Only 0 means that both are fine. The state is handed out even when the call failed.
std::uint32_t ConnectStatus(px::RasLibrary& ras, PxRasHandle handle, std::uint32_t* state)
{
    PxRasConnStatus status{};
    status.size = sizeof status;
    std::uint32_t result = ras.GetConnectStatus(handle, &status);
    if (state != nullptr)
        *state = status.state;
    return result != 0 ? result : status.error;
}

// The context is the DialProgress given at the dial, which therefore has to outlive the
// notifications. The lock covers the list because a waiting test reads it from another thread.
void DialProgress::Notify(void* context, PxRasHandle, std::uint32_t state, std::uint32_t error)
{
    auto* self = static_cast<DialProgress*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->seen.emplace_back(state, error);
    self->changed.notify_all();
}

bool DialProgress::WaitFor(std::uint32_t state, std::uint32_t error)
{
    return WaitUntilSeen([&](std::uint32_t s, std::uint32_t e) { return s == state && e == error; });
}

// An error counts as an end too, so a failed dial does not hold the test for the full ten seconds.
// The caller has to look at which of the two it was.
bool DialProgress::WaitForStateOrError(std::uint32_t state)
{
    return WaitUntilSeen([&](std::uint32_t s, std::uint32_t e) { return s == state || e != 0; });
}

// Searches everything seen so far, so a notification that came before the wait still counts. The
// predicate runs with the lock held.
bool DialProgress::WaitUntilSeen(const std::function<bool(std::uint32_t, std::uint32_t)>& pred)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
        for (auto& s : seen)
            if (pred(s.first, s.second))
                return true;
        return false;
    });
}

DialerFixture::DialerFixture()
{
    host_.dialer = dialer_.get();
    dialer_->SetHost(&host_);
    dialer_->SetLibraryPath(SimLibraryPath());
}

DialerFixture::~DialerFixture()
{
    // A restart still under way uses the dialer and could start it again after a stop, so it is
    // joined before Stop and the destruction.
    host_.JoinRestarts();
    dialer_->Stop();
    dialer_.reset();
}

// The name identifies the profile in commands and events, while the entry is what gets dialled.
// The dialer takes ownership, and the returned pointer is good only while it keeps the profile.
CDialerProfile* DialerFixture::AddProfile(const std::string& name, const std::string& entry, const std::string& user,
                                          const std::string& password)
{
    auto profile = std::make_unique<CDialerProfile>();
    profile->m_Name = name;
    profile->m_ProfileName = entry;
    profile->m_Username = user;
    profile->m_Password = password;
    return dialer_->AddProfile(std::move(profile));
}

void DialerFixture::StartDialer(std::uint32_t logOptions)
{
    dialer_->SetLogOptions(logOptions);
    ASSERT_TRUE(dialer_->Start()) << DialerLog();
}

bool DialerFixture::WaitForLog(const std::string& text, std::uint32_t timeoutMs) const
{
    return WaitUntil([&] { return DialerLog().find(text) != std::string::npos; }, timeoutMs);
}

std::string DialerFixture::DialerLog() const
{
    return ReadWholeFile(DialerLogPath());
}

std::vector<std::string> DialerFixture::Statuses(const std::string& profile) const
{
    std::vector<std::string> statuses;
    for (const StandInEngine::Event& e : engine_.Events(CDialer::kEventDialer))
        if (e.text1 == profile)
            statuses.push_back(e.text3);
    return statuses;
}

bool DialerFixture::WaitForStatus(const std::string& profile, const std::string& status, std::uint32_t timeoutMs)
{
    return engine_.WaitForEvent(
        CDialer::kEventDialer, [&](const StandInEngine::Event& e) { return e.text1 == profile && e.text3 == status; },
        timeoutMs);
}

// Gives the text a refused session would show its client. An empty result means the check let the
// session pass or threw with an empty text. The description set here is what the log lines quote,
// such as "Telnet: outside.example".
std::string DialerFixture::CheckDialFirst(const std::string& host)
{
    CTwoEndTCPSession session;
    session.SetServer(host, 23);
    session.SetDescription("Telnet: " + host);
    try {
        dialer_->CheckDialFirst(session);
    } catch (const X1SocketException& e) {
        return e.GetText();
    }
    return "";
}
