/*
 * Runs one engine login on a thread of its own, so that callers on other threads never touch the
 * client directly. The constructor logs in on the calling thread and then starts Loop, which
 * alternates between queued jobs, a keep-alive command and incoming notifications. Run queues a
 * job and blocks until Loop has executed it; the commands, the rights probes, the dialer refresh
 * and the password change all go through it. What the engine reports passes through Absorb or
 * RetrieveDialer into the shared model. Once Loop ends, waiting and later jobs fail with
 * X1SocketException.
 */
#include "EngineLink.h"

#include "dialer/Dialer.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "remote/RemoteCommand.h"

using namespace RemoteCommand;

namespace console {

EngineLink::EngineLink(const EngineAddress& engine, const std::string& user, const std::string& password)
    : m_user(user)
{
    m_client.Connect(engine.host, engine.port, user, password);
    m_login = m_client.ReadLogin();
    m_refusal = m_client.LoginRefusal();
    m_mustChange = m_login == AdminLogin::MustChangePassword;
    // A refused login keeps the object, so that the caller can read the refusal, but starts no
    // thread; with m_alive false, Run raises at once instead of waiting forever. A login that must
    // change its password does get the thread, because ChangePassword needs it.
    if (m_login == AdminLogin::Refused) {
        m_client.Close();
        m_alive = false;
        return;
    }
    // Started last: Loop uses the client without a lock, so the constructor must be done with it.
    m_thread = std::thread([this] { Loop(); });
}

EngineLink::~EngineLink()
{
    m_stop = true;
    // The join comes before closing the client, which Loop may still be using.
    if (m_thread.joinable())
        m_thread.join();
    m_client.Close();
    // After a refused login Loop never ran, so this is the only call that closes the model.
    m_model.Close();
}

void EngineLink::Loop()
{
    auto lastSent = std::chrono::steady_clock::now();
    try {
        while (!m_stop) {
            std::packaged_task<void()> job;
            {
                std::lock_guard<std::mutex> guard(m_jobsLock);
                if (!m_jobs.empty()) {
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
            }
            // Jobs go ahead of notifications: the queue is emptied before the next read. An
            // exception from a job lands in its future and reaches the caller of Run, not the
            // catch below.
            if (job.valid()) {
                job();
                lastSent = std::chrono::steady_clock::now();
                continue;
            }
            // Only jobs and keep-alives count as sent, not notifications received. A job at second
            // 20 moves the next keep-alive from second 30 to second 50.
            if (std::chrono::steady_clock::now() - lastSent >= kKeepAlive) {
                m_client.RunCommand(CPXRCPMessage(CAdminClient::kEndMarkerCommand));
                lastSent = std::chrono::steady_clock::now();
            }
            CAdminNotification n;
            if (!m_client.NextNotification(n, 100))
                continue;
            if (n.message.m_MessageType <= kFailed)
                continue; // a reply out of turn
            Absorb(n);
        }
    } catch (...) {
        // The link broke (or the engine closed it): the session is over.
    }
    // Cleared before the lock is taken. Run checks the flag and queues under that lock, so a job
    // is either already in the queue and answered below, or refused by Run; none is left waiting.
    m_alive = false;
    m_model.Close();
    // Jobs still waiting learn that the link is gone.
    std::lock_guard<std::mutex> guard(m_jobsLock);
    // Running a task now makes it raise X1SocketException into its future. Merely discarding it
    // would give the waiting caller a broken promise error instead.
    for (auto& job : m_jobs)
        job();
    m_jobs.clear();
}

// Must not be called from within a job: the link's thread would wait for itself. Since the caller
// blocks until the job is done, jobs may capture its local variables by reference.
void EngineLink::Run(const std::function<void(CAdminClient&)>& job)
{
    std::future<void> done;
    {
        std::lock_guard<std::mutex> guard(m_jobsLock);
        if (!m_alive)
            throw X1SocketException(0, "The link to the engine is closed");
        std::packaged_task<void()> task([this, job] {
            if (!m_alive)
                throw X1SocketException(0, "The link to the engine is closed");
            job(m_client);
            // Notifications read while the job waited for its replies.
            auto& pending = m_client.Pending();
            while (!pending.empty()) {
                if (pending.front().message.m_MessageType > kFailed)
                    Absorb(pending.front());
                pending.pop_front();
            }
        });
        done = task.get_future();
        m_jobs.push_back(std::move(task));
    }
    done.get();
}

std::uint16_t EngineLink::Command(const CPXRCPMessage& command)
{
    std::uint16_t reply = kFailed;
    Run([&](CAdminClient& client) { reply = client.RunCommand(command); });
    return reply;
}

void EngineLink::StartWatching(const std::shared_ptr<TrafficHistory>& shared)
{
    nlohmann::json rights = nlohmann::json::object();
    Run([&](CAdminClient& client) {
        rights["monitor"] = client.RunCommand(CPXRCPMessage(kRegisterEverything)) == kCompleted;
        if (rights["monitor"].get<bool>() && shared)
            m_model.ShareHistory(shared);
        std::vector<CAdminNotification> results;
        if (client.RunListing(CPXRCPMessage(kRetrieveActivity), results) == kCompleted)
            for (const auto& n : results)
                Absorb(n, false);
        results.clear();
        rights["serviceAdd"] = client.RunListing(CPXRCPMessage(kRetrieveServices), results) == kCompleted;
        nlohmann::json startStop = nlohmann::json::object();
        for (const auto& n : results) {
            Absorb(n, false);
            if (n.message.m_MessageType == kAddService)
                startStop[n.message.m_Param1] = false;
        }
        // Each service is probed by name and its false replaced by the outcome, so two services A
        // and B may end as {"A": true, "B": false}.
        for (auto& [name, allowed] : startStop.items())
            allowed = client.RunCommand(CPXRCPMessage(kStartStopService, name, "2")) == kCompleted;
        rights["startStop"] = startStop;
        rights["control"] = client.RunCommand(CPXRCPMessage(kTerminateSession, "", "0")) == kCompleted;
        rights["dialer"] = RetrieveDialer(client) == kCompleted;
        // Registering again changes nothing but leaves the session's
        // description (seen by every administrator) at the registration
        // rather than at the last probe.
        client.RunCommand(CPXRCPMessage(kRegisterEverything));
    });
    // The rights are published in one piece after all probes; until then, or if Run raises, Rights
    // returns the previous value, at first an empty object.
    std::lock_guard<std::mutex> guard(m_jobsLock);
    m_rights = rights;
}

nlohmann::json EngineLink::Rights() const
{
    std::lock_guard<std::mutex> guard(m_jobsLock);
    return m_rights;
}

void EngineLink::Absorb(const CAdminNotification& n, bool configurationToo)
{
    if (n.message.m_MessageType == kModifyDialer && !n.objects.empty()) {
        // An administrator changed the dialer settings: the profiles as they are now.
        try {
            // Caught here because an exception leaving Absorb would end Loop, and the link with
            // it, over one unreadable form. The message itself still goes to the model.
            m_model.SetDialerProfiles(DialerProfileRows(n.objects.front()));
        } catch (const std::exception&) {
            // Not a dialer's form: the list stays as it was.
        }
    }
    m_model.Take(n.message, configurationToo);
}

std::uint16_t EngineLink::RetrieveDialer(CAdminClient& client)
{
    std::vector<std::uint8_t> bytes;
    std::uint16_t reply =
        client.RunCommand(CPXRCPMessage(kRetrieveDialer), [&] { bytes = client.ReceivePayload(); });
    // Any other reply leaves the profiles in the model untouched.
    if (reply == kCompleted) {
        try {
            m_model.SetDialerProfiles(DialerProfileRows(bytes));
        } catch (const std::exception&) {
            // Not a dialer's form: the list stays as it was.
        }
    }
    return reply;
}

std::uint16_t EngineLink::RefreshDialerProfiles()
{
    std::uint16_t reply = kFailed;
    Run([&](CAdminClient& client) { reply = RetrieveDialer(client); });
    return reply;
}

nlohmann::json EngineLink::DialerProfileRows(const std::vector<std::uint8_t>& archive)
{
    // A dialer of this process's own, never started: it only holds the settings.
    CDialer dialer;
    px::Archive ar = px::Archive::ForLoading(archive.data(), archive.size());
    dialer.Serialize(ar);
    nlohmann::json rows = nlohmann::json::array();
    CLockableMap::Guard lock(dialer.Profiles());
    for (auto& [name, object] : dialer.Profiles()) {
        auto* profile = px::DynamicCast<CDialerProfile>(object);
        if (profile == nullptr)
            continue;
        // The integer switches become JSON booleans, 0 false and anything else true; "enabled"
        // reflects m_AutoConnect.
        rows.push_back({{"name", profile->m_Name},
                        {"description", profile->m_Description},
                        {"entry", profile->m_ProfileName},
                        {"user", profile->m_Username},
                        {"domain", profile->m_Domain},
                        {"enabled", profile->m_AutoConnect != 0},
                        {"autoDisconnect", profile->m_AutoDisconnect != 0},
                        {"disconnectAfter", profile->m_DisconnectAfter},
                        {"retries", profile->m_Retries},
                        {"status", profile->GetStatus()}});
    }
    return rows;
}

std::string EngineLink::ChangePassword(const std::string& oldPassword, const std::string& newPassword)
{
    std::string reason;
    Run([&](CAdminClient& client) {
        std::uint16_t reply = client.RunCommand(CPXRCPMessage(kChangePassword, m_user, oldPassword, newPassword));
        if (reply != kCompleted) {
            reason = "The engine refused the change (wrong old password?)";
            return;
        }
        // The wait occupies the link's thread, so other jobs queue behind it for about five
        // seconds at most.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!client.LoginComplete() && std::chrono::steady_clock::now() < end) {
            CAdminNotification n;
            if (!client.NextNotification(n, 200))
                continue;
            if (n.message.m_MessageType == kAlert) {
                // The separator keeps the reason non-empty even when both texts are empty, so an
                // alert always counts as a failure below.
                reason = n.message.m_Param1 + ": " + n.message.m_Param2;
                return;
            }
        }
        if (!client.LoginComplete())
            reason = "The engine did not complete the login";
    });
    if (reason.empty())
        m_mustChange = false;
    return reason;
}

} // namespace console
