/*
 * Seeds a picture of machines and sessions from an activity listing, then follows the engine's
 * notifications until the time limit. Messages go through WatchState::Take, which updates the maps
 * or the scrolling lines and tells whether the display needs another Draw. In JSON mode the loop
 * prints each message and leaves the state alone. Registration comes before the listing, so that a
 * change made between the two is still announced.
 */
#include "Watch.h"

#include "Table.h"

#include "remote/RemoteCommand.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <string>

using namespace RemoteCommand;

namespace admin {

namespace {

using Clock = std::chrono::steady_clock;

// The engine ends idle administration sessions; a do-nothing command this
// often keeps the watch alive.
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr std::size_t kScrollLines = 12;

struct MachineRow {
    std::string user, level;
};
// An ended session keeps its row, marked and with its traffic, until its machine is removed.
struct SessionRow {
    std::string description, traffic;
    bool ended = false;
};

class WatchState {
public:
    // Takes in one message; true when the display changed.
    bool Take(const CPXRCPMessage& m)
    {
        const std::string& a = m.m_Param1;
        switch (m.m_MessageType) {
        case kMachineAdded:
        case kMachineLevelSet:
            // Both messages carry the user and the level, so the whole row is replaced and a
            // repeated message does no harm.
            machines[a] = {m.m_Param2, m.m_Param3};
            return true;
        case kTerminateMachine: // machine removed
            machines.erase(a);
            // The machine's sessions go with it. The iterator must come from erase, since the
            // erased one is no longer valid.
            for (auto it = sessions.begin(); it != sessions.end();)
                it = it->first.first == a ? sessions.erase(it) : std::next(it);
            Scroll("machine " + a + " gone after " + m.m_Param2 + " s");
            return true;
        case kSessionCreated:
        case kSessionActivity:
            // Creates the row if the session is new. Only the description is set, so a known
            // session keeps its ended mark and traffic.
            sessions[{a, Number(m.m_Param2)}].description = m.m_Param3;
            return true;
        case kTerminateSession: { // session ended
            SessionRow& row = sessions[{a, Number(m.m_Param2)}];
            row.ended = true;
            row.traffic = m.m_Param3;
            Scroll("session " + m.m_Param2 + " on " + a + " ended, traffic " + m.m_Param3);
            return true;
        }
        case kAlert:
            Scroll("ALERT " + m.m_Param1 + ": " + m.m_Param2);
            return true;
        case kSendMessage:
            Scroll("MESSAGE from " + m.m_Param2 + "@" + m.m_Param1 + ": " + m.m_Param3);
            return true;
        case kMachineRequest:
            Scroll("request from " + m.m_Param2 + "@" + m.m_Param1);
            return true;
        case kDialHangUp:
            Scroll("dialer: " + m.m_Param1 + " " + m.m_Param2 + " " + m.m_Param3);
            return true;
        default: {
            std::string text = Describe(m);
            // Messages without a description, and types up to kLoginComplete, change nothing on
            // the screen.
            if (text.empty() || m.m_MessageType <= kLoginComplete)
                return false;
            Scroll("configuration: " + text);
            return true;
        }
        }
    }

    void Draw() const
    {
        Table table({"machine", "user", "level", "session", "description", "traffic"});
        for (const auto& [address, machine] : machines) {
            table.Add({address, machine.user, machine.level, "", "", ""});
            // Sessions are listed under their machine, so one whose machine isn't in the map stays
            // undrawn until the machine is announced.
            for (const auto& [key, session] : sessions)
                if (key.first == address)
                    table.Add({"", "", "", std::to_string(key.second) + (session.ended ? " (ended)" : ""),
                               session.description, session.traffic});
        }
        // Clear the screen and home the cursor, then the table and the scroll.
        std::cout << "\x1b[H\x1b[2J" << table.Text() << "\n";
        for (const std::string& line : scroll)
            std::cout << line << "\n";
        std::cout << std::flush;
    }

private:
    static unsigned long Number(const std::string& text) { return static_cast<unsigned long>(NumberOf(text)); }
    void Scroll(std::string line)
    {
        scroll.push_back(std::move(line));
        // Drops the oldest lines first, so the newest kScrollLines remain.
        while (scroll.size() > kScrollLines)
            scroll.pop_front();
    }

    std::map<std::string, MachineRow> machines;
    std::map<std::pair<std::string, unsigned long>, SessionRow> sessions;
    std::deque<std::string> scroll;
};

} // namespace

int Watch(Link& link, double seconds)
{
    const bool json = link.Options().json;
    link.Run(CPXRCPMessage(kRegisterEverything));
    WatchState state;
    auto print = [](const CPXRCPMessage& m) {
        // One object per line, flushed by std::endl at once, so that a program reading through a
        // pipe sees each notification as it comes.
        std::cout << nlohmann::json{{"type", m.m_MessageType},
                                    {"param1", m.m_Param1},
                                    {"param2", m.m_Param2},
                                    {"param3", m.m_Param3}}
                         .dump()
                  << std::endl;
    };
    // The listing's results, and whatever was announced while it ran.
    std::vector<CAdminNotification> seed;
    link.Client().RunListing(CPXRCPMessage(kRetrieveActivity), seed);
    for (const auto& n : seed) {
        state.Take(n.message);
        if (json)
            print(n.message);
    }
    if (!json)
        state.Draw();

    const Clock::time_point start = Clock::now();
    Clock::time_point lastSent = start;
    for (;;) {
        Clock::time_point now = Clock::now();
        // With seconds at 0 the loop has no return of its own; it then ends only by an exception.
        if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds))
            return kOk;
        // Checked on every pass, busy or quiet, and timed from the last keep-alive rather than
        // from the last notification received.
        if (now - lastSent >= kKeepAlive) {
            link.Client().SendCommand(CPXRCPMessage(CAdminClient::kEndMarkerCommand));
            link.Client().FinishCommand();
            lastSent = now;
        }
        CAdminNotification n;
        // The short wait bounds how late the time limit and the keep-alive are noticed: with
        // nothing to read, control goes back to the top of the loop.
        if (!link.Client().NextNotification(n, 250))
            continue;
        const CPXRCPMessage& m = n.message;
        if (m.m_MessageType <= kFailed)
            continue; // a reply out of turn
        if (json) {
            print(m);
        } else if (state.Take(m)) {
            state.Draw();
        }
    }
}

} // namespace admin
