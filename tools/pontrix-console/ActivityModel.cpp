/*
 * Keeps a live picture of one engine link and hands it out as page JSON and as Prometheus text.
 * Take() sorts each incoming message by its type into maps and bounded lists, and
 * SetDialerProfiles() replaces the dialer rows from a listing. Both end in Changed(), which raises
 * a counter and wakes the threads blocked in WaitForChange(). Snapshot() and Metrics() then read
 * the same members. The public methods that touch this state take m_lock, while Scroll() and
 * Changed() expect it to be held already.
 */
#include "ActivityModel.h"

#include "remote/RemoteCommand.h"

#include <cstdio>
#include <sstream>

using namespace RemoteCommand;

namespace console {

namespace {

// Seconds since the clock's epoch, with the fraction kept. It gives the "time" fields of the JSON,
// and the difference of two such values gives a session's age.
double Seconds(ActivityModel::Clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string Label(const std::string& text)
{
    std::string out;
    // One pass over the input, so a backslash added here is not escaped a second time: a"b becomes
    // a\"b.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A dialer profile's state number (event 63) as the page shows it.
std::string DialerStateText(const std::string& state)
{
    // Any number other than 1 and 2 reads as off line.
    switch (NumberOf(state)) {
    case 1: return "on line";
    case 2: return "error";
    default: return "off line";
    }
}

} // namespace

// The text before the first colon names the service, if it is 1 to 32 characters long: "FTP:
// files" gives "FTP", while ": files" or a text without a colon gives "other". The Pontrix test
// comes first, so such a description gives "Remote Control" even when it holds a colon. The result
// is never empty.
std::string ActivityModel::ServiceOf(const std::string& description)
{
    if (description.rfind("Pontrix", 0) == 0)
        return "Remote Control";
    std::size_t colon = description.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 32)
        return "other";
    return description.substr(0, colon);
}

// Param1 is the map key in most cases: a machine address, a service name or a dialer profile,
// depending on the type. Cases that leave the switch by break count as a change; the early returns
// in the default case leave the counter alone and wake nobody.
void ActivityModel::Take(const CPXRCPMessage& m, bool configurationToo, Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string& a = m.m_Param1;
    switch (m.m_MessageType) {
    case kMachineAdded:
    case kMachineLevelSet:
        m_machines[a] = {m.m_Param2, m.m_Param3};
        break;
    case kTerminateMachine: // machine removed
        m_machines.erase(a);
        // The machine's sessions go with it. They are dropped without being booked, as traffic and
        // the ended list are filled only by a session's own end message. erase() returns the next
        // iterator, which keeps the loop valid.
        for (auto it = m_sessions.begin(); it != m_sessions.end();)
            it = it->first.first == a ? m_sessions.erase(it) : std::next(it);
        break;
    case kSessionCreated:
    case kSessionActivity: {
        auto key = std::make_pair(a, static_cast<unsigned long>(NumberOf(m.m_Param2)));
        auto found = m_sessions.find(key);
        // The start time is when this model first hears of the session, and later activity does
        // not move it. A session already open when a listing reports it therefore counts from that
        // moment.
        if (found == m_sessions.end())
            found = m_sessions.emplace(key, Session{"", "", now}).first;
        found->second.description = m.m_Param3;
        // The first description that names a protocol decides.
        std::string service = ServiceOf(m.m_Param3);
        // "other" is provisional. A session first described without a colon is "other", a later
        // "Telnet: host" makes it "Telnet", and from then on the service stays, whatever the
        // following descriptions say.
        if (found->second.service.empty() || found->second.service == "other")
            found->second.service = service;
        break;
    }
    case kTerminateSession: { // session ended: "sent received serverSent serverReceived"
        auto key = std::make_pair(a, static_cast<unsigned long>(NumberOf(m.m_Param2)));
        auto found = m_sessions.find(key);
        // The end of a session that was never announced is still booked, under "other", with an
        // empty description and a duration of 0.
        std::string service = found != m_sessions.end() ? found->second.service : "other";
        if (service.empty())
            service = "other";
        auto machine = m_machines.find(a);
        std::string user = machine != m_machines.end() ? machine->second.user : "";
        unsigned long long sent = 0, received = 0, serverSent = 0, serverReceived = 0;
        // The numbers start at zero, so a text with fewer than four of them leaves the rest at 0.
        std::sscanf(m.m_Param3.c_str(), "%llu %llu %llu %llu", &sent, &received, &serverSent, &serverReceived);
        m_serviceTraffic[service].sent += sent;
        m_serviceTraffic[service].received += received;
        m_sessionsEnded[service] += 1;
        // Traffic without a known user counts for its service only, which keeps an empty user
        // label out of the metrics.
        if (!user.empty()) {
            m_userTraffic[user].sent += sent;
            m_userTraffic[user].received += received;
        }
        m_history->Book(a, key.second, service, user, sent + received, now);
        // The duration is cut to whole seconds: a session seen first at 100.4 and ended at 163.9
        // gives 63.
        m_ended.push_back({{"machine", a},
                           {"user", user},
                           {"number", key.second},
                           {"service", service},
                           {"description", found != m_sessions.end() ? found->second.description : ""},
                           {"seconds", found != m_sessions.end() ? static_cast<long>(Seconds(now) - Seconds(found->second.since)) : 0},
                           {"sent", sent},
                           {"received", received},
                           {"time", Seconds(now)}});
        while (m_ended.size() > kEndedSessions)
            m_ended.pop_front();
        // Erased last, because the row above still reads the description and start time through
        // this iterator.
        if (found != m_sessions.end())
            m_sessions.erase(found);
        break;
    }
    case kStartStopService:
        m_serviceStates[a] = m.m_Param2;
        break;
    case kDeleteService:
        m_serviceStates.erase(a);
        if (configurationToo)
            Scroll("configuration", "", Describe(m), now);
        break;
    case kDialHangUp: {
        m_dialer = {{"param1", m.m_Param1}, {"param2", m.m_Param2}, {"param3", m.m_Param3}, {"time", Seconds(now)}};
        // A profile's event: its name, its state as a number, its status.
        nlohmann::json& row = m_dialerProfiles[a];
        // operator[] has just made a null value for a profile not seen before. It becomes an
        // object holding its name, so that the row is complete even before a listing arrives.
        if (!row.is_object())
            row = {{"name", a}};
        row["state"] = DialerStateText(m.m_Param2);
        row["status"] = m.m_Param3;
        row["time"] = Seconds(now);
        Scroll("dialer", m.m_Param1, m.m_Param2 + (m.m_Param3.empty() ? "" : " " + m.m_Param3), now);
        break;
    }
    case kAlert:
        Scroll("alert", m.m_Param1, m.m_Param2, now);
        break;
    case kSendMessage:
        Scroll("message", m.m_Param2 + "@" + m.m_Param1, m.m_Param3, now);
        break;
    case kMachineRequest:
        Scroll("request", m.m_Param2 + "@" + m.m_Param1, "", now);
        break;
    default:
        // Login traffic, password changes and, for listings, all types without a case of their own
        // end here, without a line in the scroll.
        if (!configurationToo || m.m_MessageType <= kLoginComplete || m.m_MessageType == kChangePassword)
            return;
        {
            std::string text = Describe(m);
            if (text.empty())
                return;
            Scroll("configuration", "", text, now);
        }
        break;
    }
    // Still under the lock, after the maps were updated, so the history gets the count that
    // includes this message.
    m_history->NoteOpenSessions(m_sessions.size(), now);
    Changed();
}

void ActivityModel::Scroll(const std::string& kind, const std::string& title, const std::string& text,
                           Clock::time_point now)
{
    m_scroll.push_back({{"kind", kind}, {"title", title}, {"text", text}, {"time", Seconds(now)}});
    while (m_scroll.size() > kScrollLines)
        m_scroll.pop_front();
}

// What was booked before the call stays in the previous history and is not carried over.
void ActivityModel::ShareHistory(std::shared_ptr<TrafficHistory> history)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_history = std::move(history);
}

void ActivityModel::SetDialerProfiles(const nlohmann::json& rows)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::map<std::string, nlohmann::json> profiles;
    // Builds a fresh map, so profiles missing from the listing disappear. Rows that are not
    // objects or lack a text name are skipped, and of two rows with one name the last wins.
    for (const nlohmann::json& row : rows) {
        if (!row.is_object() || !row.contains("name") || !row["name"].is_string())
            continue;
        nlohmann::json kept = row;
        // The listing knows the status text but not the state: an event's stays.
        auto known = m_dialerProfiles.find(row["name"].get<std::string>());
        // "state" is written only by a dialer event, together with "status" and "time". Its
        // presence therefore means that all three can be copied.
        if (known != m_dialerProfiles.end() && known->second.contains("state")) {
            kept["state"] = known->second["state"];
            kept["status"] = known->second["status"];
            kept["time"] = known->second["time"];
        }
        profiles[row["name"].get<std::string>()] = kept;
    }
    m_dialerProfiles = std::move(profiles);
    Changed();
}

void ActivityModel::Changed()
{
    // Called with m_lock held. The counter, not the wake-up itself, carries the news: a thread
    // that was not waiting at this moment still sees the difference on its next call.
    ++m_changes;
    m_changed.notify_all();
}

// One lock over the whole build, so machines, sessions and the change count in the result belong
// to the same moment. Times go out as ages in whole seconds for open sessions and as epoch seconds
// elsewhere.
nlohmann::json ActivityModel::Snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    nlohmann::json machines = nlohmann::json::array();
    double now = Seconds(Clock::now());
    for (const auto& [address, machine] : m_machines) {
        nlohmann::json sessions = nlohmann::json::array();
        for (const auto& [key, session] : m_sessions)
            if (key.first == address)
                sessions.push_back({{"number", key.second},
                                    {"description", session.description},
                                    {"service", session.service},
                                    {"seconds", static_cast<long>(now - Seconds(session.since))}});
        machines.push_back({{"address", address}, {"user", machine.user}, {"level", machine.level}, {"sessions", sessions}});
    }
    // Sessions of machines the console has not been told about yet.
    for (const auto& [key, session] : m_sessions)
        if (!m_machines.count(key.first))
            machines.push_back({{"address", key.first},
                                {"user", ""},
                                {"level", ""},
                                {"sessions", nlohmann::json::array({{{"number", key.second},
                                                                     {"description", session.description},
                                                                     {"service", session.service},
                                                                     {"seconds", static_cast<long>(now - Seconds(session.since))}}})}});
    nlohmann::json services = nlohmann::json::object();
    // A state that is neither "1" nor "2" shows as stopped.
    for (const auto& [name, state] : m_serviceStates)
        services[name] = state == "1" ? "running" : state == "2" ? "start failed" : "stopped";
    nlohmann::json history = m_history->Json();
    nlohmann::json traffic = nlohmann::json::object();
    for (const auto& [service, t] : m_serviceTraffic)
        traffic[service] = {{"sent", t.sent}, {"received", t.received}};
    nlohmann::json dialerProfiles = nlohmann::json::array();
    for (const auto& [name, row] : m_dialerProfiles)
        dialerProfiles.push_back(row);
    return {{"machines", machines},   {"scroll", m_scroll},   {"ended", m_ended},   {"services", services},
            {"dialer", m_dialer},     {"dialerProfiles", dialerProfiles},           {"history", history},
            {"traffic", traffic},     {"changes", m_changes}};
}

// The byte counters grow when a session ends, so the traffic of sessions still open is missing
// from them until then.
std::string ActivityModel::Metrics() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::ostringstream out;
    std::map<std::string, std::uint64_t> open;
    for (const auto& [key, session] : m_sessions)
        open[session.service.empty() ? "other" : session.service] += 1;
    out << "# HELP pontrix_sessions_open Sessions open now, by service.\n"
           "# TYPE pontrix_sessions_open gauge\n";
    for (const auto& [service, n] : open)
        out << "pontrix_sessions_open{service=\"" << Label(service) << "\"} " << n << "\n";
    out << "# HELP pontrix_sessions_ended_total Sessions ended since the console started, by service.\n"
           "# TYPE pontrix_sessions_ended_total counter\n";
    for (const auto& [service, n] : m_sessionsEnded)
        out << "pontrix_sessions_ended_total{service=\"" << Label(service) << "\"} " << n << "\n";
    out << "# HELP pontrix_service_bytes_total Client bytes of ended sessions, by service and direction.\n"
           "# TYPE pontrix_service_bytes_total counter\n";
    for (const auto& [service, t] : m_serviceTraffic) {
        out << "pontrix_service_bytes_total{service=\"" << Label(service) << "\",direction=\"sent\"} " << t.sent << "\n";
        out << "pontrix_service_bytes_total{service=\"" << Label(service) << "\",direction=\"received\"} " << t.received
            << "\n";
    }
    out << "# HELP pontrix_user_bytes_total Client bytes of ended sessions, by user and direction.\n"
           "# TYPE pontrix_user_bytes_total counter\n";
    for (const auto& [user, t] : m_userTraffic) {
        out << "pontrix_user_bytes_total{user=\"" << Label(user) << "\",direction=\"sent\"} " << t.sent << "\n";
        out << "pontrix_user_bytes_total{user=\"" << Label(user) << "\",direction=\"received\"} " << t.received << "\n";
    }
    out << "# HELP pontrix_service_up 1 when the service runs, 0 when it is stopped or failed to start.\n"
           "# TYPE pontrix_service_up gauge\n";
    for (const auto& [name, state] : m_serviceStates)
        out << "pontrix_service_up{service=\"" << Label(name) << "\"} " << (state == "1" ? 1 : 0) << "\n";
    out << "# HELP pontrix_dialer_event The dialer's last event (its texts as labels).\n"
           "# TYPE pontrix_dialer_event gauge\n";
    // Null until the first dialer event, and then no sample is written at all.
    if (!m_dialer.is_null())
        out << "pontrix_dialer_event{profile=\"" << Label(m_dialer["param1"].get<std::string>()) << "\",state=\""
            << Label(m_dialer["param2"].get<std::string>()) << "\"} 1\n";
    out << "# HELP pontrix_dialer_profile_up 1 while the profile is on line, 0 otherwise (as its last event said).\n"
           "# TYPE pontrix_dialer_profile_up gauge\n";
    // A profile known only from a listing has no state yet and gets no sample, rather than a 0
    // that would claim it is off line.
    for (const auto& [name, row] : m_dialerProfiles)
        if (row.contains("state"))
            out << "pontrix_dialer_profile_up{profile=\"" << Label(name) << "\"} " << (row["state"] == "on line" ? 1 : 0)
                << "\n";
    out << "# HELP pontrix_machines Client machines known to the engine.\n"
           "# TYPE pontrix_machines gauge\n"
        << "pontrix_machines " << m_machines.size() << "\n";
    return out.str();
}

std::uint64_t ActivityModel::Changes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_changes;
}

// Returns at once when the count already differs from seen or the model is closed. A result equal
// to seen means a timeout or a close, and Closed() tells which.
std::uint64_t ActivityModel::WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, timeout, [&] { return m_changes != seen || m_closed; });
    return m_changes;
}

// Final: nothing here sets the flag back, so later waits return immediately too.
void ActivityModel::Close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    m_changed.notify_all();
}

bool ActivityModel::Closed() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_closed;
}

} // namespace console
