/*
 * Logs in on the constructing thread, then hands the client to a thread that runs Loop until the
 * link breaks or the destructor stops it. Callers on other threads go through Run, which queues a
 * task and blocks on its future; Command, StartWatching and ChangePassword are built on it.
 * Between tasks the loop sends keep-alives and feeds notifications to the model. m_jobsLock guards
 * the queue and the rights, while the flags read across threads are atomic.
 */
#include "EngineLink.h"

#include "net/X1SocketException.h"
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
    // A refused login starts no thread: m_alive turns false so that Run throws instead of queueing
    // a job nobody would take.
    if (m_login == AdminLogin::Refused) {
        m_client.Close();
        m_alive = false;
        return;
    }
    // Started last, once the login results are stored, because from here on the client belongs to
    // the new thread.
    m_thread = std::thread([this] { Loop(); });
}

EngineLink::~EngineLink()
{
    // The join comes before closing, so the client isn't closed while the loop still uses it.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    m_client.Close();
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
            if (job.valid()) {
                // Runs outside the lock, so other threads can queue meanwhile. What the job throws
                // ends up in its future and doesn't leave the loop.
                job();
                lastSent = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - lastSent >= kKeepAlive) {
                m_client.RunCommand(CPXRCPMessage(CAdminClient::kEndMarkerCommand));
                lastSent = std::chrono::steady_clock::now();
            }
            // The short wait bounds how long a queued job or a stop request goes unnoticed on a
            // quiet link.
            CAdminNotification n;
            if (!m_client.NextNotification(n, 100))
                continue;
            if (n.message.m_MessageType <= kFailed)
                continue; // a reply out of turn
            m_model.Take(n.message);
        }
    } catch (...) {
        // The link broke (or the engine closed it): the session is over.
    }
    // Cleared before the lock is taken: a Run that saw the link alive has queued its task by the
    // time the lock is free, and a later one is refused. No caller is left waiting on its future.
    m_alive = false;
    m_model.Close();
    // Jobs still waiting learn that the link is gone.
    std::lock_guard<std::mutex> guard(m_jobsLock);
    // With m_alive false each task throws at once without touching the client, which wakes its
    // caller with the exception.
    for (auto& job : m_jobs)
        job();
    m_jobs.clear();
}

// Must not be called from the link's own thread, for instance inside a job: it would wait for a
// task that this same thread has to run.
void EngineLink::Run(const std::function<void(CAdminClient&)>& job)
{
    std::future<void> done;
    {
        std::lock_guard<std::mutex> guard(m_jobsLock);
        if (!m_alive)
            throw X1SocketException(0, "The link to the engine is closed");
        std::packaged_task<void()> task([this, job] {
            // Checked again because the link may have ended between queueing and running.
            if (!m_alive)
                throw X1SocketException(0, "The link to the engine is closed");
            job(m_client);
            // Notifications read while the job waited for its replies.
            auto& pending = m_client.Pending();
            while (!pending.empty()) {
                if (pending.front().message.m_MessageType > kFailed)
                    m_model.Take(pending.front().message);
                pending.pop_front();
            }
        });
        done = task.get_future();
        m_jobs.push_back(std::move(task));
    }
    // Blocks until the task has run, which is why jobs may capture the caller's locals by
    // reference.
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
        // Registering before the listings means that changes made while they are read are notified
        // too.
        rights["monitor"] = client.RunCommand(CPXRCPMessage(kRegisterEverything)) == kCompleted;
        if (rights["monitor"].get<bool>() && shared)
            m_model.ShareHistory(shared);
        std::vector<CAdminNotification> results;
        if (client.RunListing(CPXRCPMessage(kRetrieveActivity), results) == kCompleted)
            for (const auto& n : results)
                m_model.Take(n.message, false);
        results.clear();
        rights["serviceAdd"] = client.RunListing(CPXRCPMessage(kRetrieveServices), results) == kCompleted;
        nlohmann::json startStop = nlohmann::json::object();
        for (const auto& n : results) {
            m_model.Take(n.message, false);
            if (n.message.m_MessageType == kAddService)
                startStop[n.message.m_Param1] = false;
        }
        // Probes each listed service by name, since the right may differ between services; the
        // entries start as false.
        for (auto& [name, allowed] : startStop.items())
            allowed = client.RunCommand(CPXRCPMessage(kStartStopService, name, "2")) == kCompleted;
        rights["startStop"] = startStop;
        rights["control"] = client.RunCommand(CPXRCPMessage(kTerminateSession, "", "0")) == kCompleted;
        rights["dialer"] = client.RunCommand(CPXRCPMessage(kDialHangUp, "", "2")) == kCompleted;
        // Registering again changes nothing but leaves the session's
        // description (seen by every administrator) at the registration
        // rather than at the last probe.
        client.RunCommand(CPXRCPMessage(kRegisterEverything));
    });
    // Taken only after Run has returned, as Run locks the same mutex. The rights are published in
    // one step, so Rights gives the earlier object or the full new one.
    std::lock_guard<std::mutex> guard(m_jobsLock);
    m_rights = rights;
}

nlohmann::json EngineLink::Rights() const
{
    std::lock_guard<std::mutex> guard(m_jobsLock);
    return m_rights;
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
        // An accepted command isn't yet a completed login, so notifications are read until the
        // client reports completion, an alert gives a reason or five seconds pass.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!client.LoginComplete() && std::chrono::steady_clock::now() < end) {
            CAdminNotification n;
            if (!client.NextNotification(n, 200))
                continue;
            if (n.message.m_MessageType == kAlert) {
                reason = n.message.m_Param1 + ": " + n.message.m_Param2;
                return;
            }
        }
        if (!client.LoginComplete())
            reason = "The engine did not complete the login";
    });
    // Any reason, a timeout included, leaves the flag as it was.
    if (reason.empty())
        m_mustChange = false;
    return reason;
}

} // namespace console
