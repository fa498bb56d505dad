// CDialerProfile: one way of getting on line - a phonebook entry of the
// dial-up library, the account it is dialled with, the access right that
// says which sessions may make it dial, and when it is hung up again.
//
// A profile lives in its dialer's table (CDialer::Profiles) and is used only
// under that table's lock: Dial, IsConnected, HangUp, Reset and CheckIdle run
// on the thread that holds it (a session's, a remote command's worker, the
// dialer's timer). The status text has a lock of its own: the dialer thread
// sets it from dial progress while a dial holds the table.
//
// Log lines are debug lines of Dialer.log unless marked normal. Every status
// change is a debug line "<name>: <status>" and event 63 (name, state,
// status) to the administrators.
//
// Registry form below the profile's key: "Name", "Description", "AutoConnect",
// "AutoDisconnect", "DisconnectAfter", "ProfileName", "Username", "Password"
// (scrambled), "Domain", "Retries", and the access right at "AccessRights".
// Archive form: name, description, AutoConnect, AutoDisconnect,
// DisconnectAfter, ProfileName, Username, Password (scrambled), Domain,
// Retries, the status text, the access right.
#pragma once

#include "platform/RasApi.h"
#include "policy/FilterComponent.h"
#include "policy/Right.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class CDialer;

class CDialerProfile : public CFilterComponent {
    PX_DECLARE_SERIAL(CDialerProfile)
public:
    // States.
    static constexpr std::uint32_t kOffLine = 0;
    static constexpr std::uint32_t kOnLine = 1;
    static constexpr std::uint32_t kError = 2;

    static constexpr std::size_t kMaxStatus = 256;
    // How long one attempt waits for the dial to end, and the pauses after a
    // failed attempt and after a failed start.
    static constexpr std::uint32_t kDialWaitMs = 90000;
    static constexpr std::uint32_t kFailedAttemptPauseMs = 3000;
    static constexpr std::uint32_t kFailedStartPauseMs = 2000;
    // A hang-up waits this long, polling at the interval, for the line to go.
    static constexpr std::uint32_t kHangUpWaitMs = 3000;
    static constexpr std::uint32_t kHangUpPollMs = 500;
    static constexpr std::uint32_t kHangUpPasses = 3;

    CDialerProfile();
    ~CDialerProfile() override;
    CDialerProfile(const CDialerProfile&) = delete;
    CDialerProfile& operator=(const CDialerProfile&) = delete;

    // "Account <user> at <entry> " and "(disabled)" when AutoConnect is 0.
    std::string GetDescription() override;

    // The dialer the profile belongs to (set when it joins the table).
    void SetDialer(CDialer* dialer) { m_Dialer = dialer; }
    CDialer* GetDialer() const { return m_Dialer; }

    // Dials with up to Retries attempts; afterwards IsConnected tells.
    void Dial();
    // On line? Refreshes the state, the connection handle and the status.
    bool IsConnected();
    // Hangs up a link dialled here (others stay up).
    void HangUp();
    // Hangs up the link whoever dialled it.
    void Reset();
    // The idle test of the dialer's timer: hangs up a link dialled here that
    // no session has used for DisconnectAfter seconds.
    void CheckIdle();

    // At most 256 bytes; a change is logged and announced (event 63), and
    // so is the same text with a state other than the last one announced.
    void SetStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string GetStatus() const;

    std::uint32_t GetState() const { return m_State.load(); }
    bool IsDialledHere() const { return m_DialledHere.load(); }
    bool IsDialling() const { return m_Dialling.load(); }
    bool IsHungUp() const { return m_HungUp.load(); }
    bool IsIdleTiming() const { return m_IdleTiming; }
    PxRasHandle GetConnection() const { return m_Connection.load(); }
    // The line answered the dial with a handle it had not had before.
    bool HasNewConnection() const { return m_NewConnection.load(); }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    CRight m_AccessRights;
    std::uint32_t m_AutoConnect = 1;
    std::uint32_t m_AutoDisconnect = 1;
    std::uint32_t m_DisconnectAfter = 180;
    std::string m_ProfileName; // the phonebook entry
    std::string m_Username;
    std::string m_Password;    // clear text in memory
    std::string m_Domain;      // empty: dialled as "*"
    std::uint32_t m_Retries = 3;

private:
    // HangUp (reset false) and Reset (true).
    void Disconnect(bool reset);
    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Normal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string ErrorText(std::uint32_t error) const;

    CDialer* m_Dialer = nullptr;
    mutable std::mutex m_StatusLock;
    std::string m_Status;
    std::uint32_t m_AnnouncedState = kOffLine; // the state the last event 63 carried
    std::atomic<std::uint32_t> m_State{kOffLine};
    std::atomic<bool> m_DialledHere{false};
    std::atomic<bool> m_HungUp{false};
    std::atomic<bool> m_NewConnection{false};
    std::atomic<bool> m_Dialling{false};
    std::atomic<PxRasHandle> m_Connection{0};
    bool m_IdleTiming = false;
    std::chrono::steady_clock::time_point m_IdleDeadline;
    PxRasConnStatus m_ConnectionStatus{};
};
