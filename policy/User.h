// CUser: a user account with its accounting data and its audit file.
//
// Fields are public; whoever reads or changes them while other threads may
// use the account holds the account database's lock around the lookup and
// the access (see GroupMemberDatabase.h).
//
// Registry form below the user's key ("UserDatabase\<name>"):
//   "Name", "Description", "Type" = "User", "RealName", "Password" (REG_SZ;
//   the password scrambled with ScramblePassword), then REG_DWORD values for
//   the counters, the flags, "AuditOptions", and two REG_DWORD values per
//   amount, "<field>Hi" and "<field>Lo": the high and low 32 bits of the
//   two's-complement count of ten-thousandths.
// Archive form: Name, Description, RealName, the scrambled Password, the five
//   counters (32-bit), the seven amounts (12 bytes each: status, high half,
//   low half), AccountEnabled, UserCannotChangePassword,
//   UserMustChangePassword, AuditUser, AuditOptions (32-bit each). The audit
//   file is not part of either form.
// In memory the password is always clear text.
#pragma once

#include "log/LogFile.h"
#include "platform/Currency.h"
#include "policy/FilterComponent.h"

#include <cstdint>
#include <string>

class CUser : public CFilterComponent {
    PX_DECLARE_SERIAL(CUser)
public:
    // Bytes in the megabyte and seconds in the hour the rates are charged by.
    static constexpr double kBytesPerMegabyte = 1048576.0;
    static constexpr double kSecondsPerHour = 3600.0;

    CUser();
    CUser(std::string name, std::string realName, std::string password, std::string description);
    CUser(const CUser&) = delete;
    CUser& operator=(const CUser&) = delete;
    ~CUser() override; // closes the audit file

    // True when name is this user's Name (exact comparison).
    bool Includes(const std::string& name) override;

    // ClosingBalance := OpeningBalance less the charges for the four traffic
    // counters (per megabyte of 1048576 bytes) and TimeOnLine (per hour).
    // Usage is counted in whole ten-thousandths of a megabyte or hour
    // (truncated), each charge is rate * usage / 10000 truncated toward zero;
    // an overflow makes the balance invalid. Stores and returns it.
    px::Currency UpdateClosingBalance();

    // Closes the audit file, then, when AuditUser is set, opens
    // "<AuditDirectory>/<Name>.log" (the "Settings" value "AuditDirectory",
    // default "Audit", relative to the working directory; the directory is
    // created if it can be) for appending. When that fails AuditUser is
    // switched off. Call under the database lock: the log writers read the
    // file pointer under it.
    void OpenAuditFile();
    // The open audit file, or null.
    const LogFilePtr& AuditFile() const { return m_AuditFile; }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    std::string m_RealName;
    std::string m_Password;
    // Traffic of ended sessions and seconds on line; they wrap at 2^32.
    std::uint32_t m_ClientSendTraffic = 0;
    std::uint32_t m_ClientRecvTraffic = 0;
    std::uint32_t m_NonClientSendTraffic = 0;
    std::uint32_t m_NonClientRecvTraffic = 0;
    std::uint32_t m_TimeOnLine = 0;
    // Charges per megabyte (traffic) and per hour (time), and the balances.
    px::Currency m_ClientSendTrafficRate;
    px::Currency m_ClientRecvTrafficRate;
    px::Currency m_NonClientSendTrafficRate;
    px::Currency m_NonClientRecvTrafficRate;
    px::Currency m_TimeRate;
    px::Currency m_OpeningBalance;
    px::Currency m_ClosingBalance;
    bool m_AccountEnabled = true;
    bool m_UserCannotChangePassword = false;
    bool m_UserMustChangePassword = false;
    bool m_AuditUser = false;
    // Bits of the audit kinds recorded (AuditLogKind in log/LogLines.h).
    std::uint32_t m_AuditOptions = 0;

private:
    LogFilePtr m_AuditFile;
};
