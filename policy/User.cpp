/*
 * Stores a user account in the registry and in archives, charges its usage against its balance,
 * and holds its audit file. Tables of member pointers drive both stored forms, so one entry covers
 * saving and loading. The registry finds values by name, while the archive relies on order alone,
 * so reordering or extending a table changes the archive layout. Loading sets the audit flag but
 * opens no file; OpenAuditFile has to be called afterwards, once the name is in place.
 */
#include "policy/User.h"

#include "config/RegistryAccess.h"
#include "net/PasswordScramble.h"
#include "platform/ArchiveValues.h"

#include <cmath>

PX_IMPLEMENT_SERIAL(CUser, CFilterComponent, 1)

namespace {

// The counters and amounts in their stored order, with their value names.
struct CounterField {
    const char* name;
    std::uint32_t CUser::*field;
};
constexpr CounterField kCounters[] = {
    {"ClientSendTraffic", &CUser::m_ClientSendTraffic},
    {"ClientRecvTraffic", &CUser::m_ClientRecvTraffic},
    {"NonClientSendTraffic", &CUser::m_NonClientSendTraffic},
    {"NonClientRecvTraffic", &CUser::m_NonClientRecvTraffic},
    {"TimeOnLine", &CUser::m_TimeOnLine},
};

struct AmountField {
    // Stem of two registry value names: "Hi" and "Lo" are appended for the halves, so "TimeRate"
    // is stored as "TimeRateHi" and "TimeRateLo".
    const char* name;
    px::Currency CUser::*field;
};
constexpr AmountField kAmounts[] = {
    {"ClientSendTrafficRate", &CUser::m_ClientSendTrafficRate},
    {"ClientRecvTrafficRate", &CUser::m_ClientRecvTrafficRate},
    {"NonClientSendTrafficRate", &CUser::m_NonClientSendTrafficRate},
    {"NonClientRecvTrafficRate", &CUser::m_NonClientRecvTrafficRate},
    {"TimeRate", &CUser::m_TimeRate},
    {"OpeningBalance", &CUser::m_OpeningBalance},
    {"ClosingBalance", &CUser::m_ClosingBalance},
};

struct FlagField {
    const char* name;
    bool CUser::*field;
    // Used only when loading from the registry, for a value that is absent: an account without a
    // stored "AccountEnabled" loads as enabled. Keep it in step with the member's initializer in
    // the class.
    bool defaultValue;
};
constexpr FlagField kFlags[] = {
    {"AccountEnabled", &CUser::m_AccountEnabled, true},
    {"UserCannotChangePassword", &CUser::m_UserCannotChangePassword, false},
    {"UserMustChangePassword", &CUser::m_UserMustChangePassword, false},
    {"AuditUser", &CUser::m_AuditUser, false},
};

// rate * (usage in whole ten-thousandths of a unit) / 10000, toward zero.
px::Currency Charge(std::uint32_t counter, double perUnit, const px::Currency& rate)
{
    // counter * 10000 stays below 2^53, so the product is exact in a double.
    const auto usage = static_cast<std::int64_t>(std::trunc(static_cast<double>(counter) * 10000.0 / perUnit));
    // Multiplying first keeps the fraction that dividing first would drop. With 1572864 bytes,
    // perUnit 1048576 and a rate of 2.00, usage is 15000 and the charge 3.00. Usage below one
    // ten-thousandth costs nothing: 104 bytes give 0, 105 give 1.
    return rate * usage / 10000;
}

} // namespace

CUser::CUser() = default;

CUser::CUser(std::string name, std::string realName, std::string password, std::string description)
    : CFilterComponent(std::move(name), std::move(description)),
      m_RealName(std::move(realName)),
      m_Password(std::move(password))
{
}

CUser::~CUser() = default;

bool CUser::Includes(const std::string& name)
{
    return name == m_Name;
}

px::Currency CUser::UpdateClosingBalance()
{
    const px::Currency charges = Charge(m_ClientSendTraffic, kBytesPerMegabyte, m_ClientSendTrafficRate) +
                                 Charge(m_ClientRecvTraffic, kBytesPerMegabyte, m_ClientRecvTrafficRate) +
                                 Charge(m_NonClientSendTraffic, kBytesPerMegabyte, m_NonClientSendTrafficRate) +
                                 Charge(m_NonClientRecvTraffic, kBytesPerMegabyte, m_NonClientRecvTrafficRate) +
                                 Charge(m_TimeOnLine, kSecondsPerHour, m_TimeRate);
    // Starts from the opening balance, not from the last closing one, so repeated calls don't
    // charge the same usage twice.
    m_ClosingBalance = m_OpeningBalance - charges;
    return m_ClosingBalance;
}

void CUser::OpenAuditFile()
{
    // Dropped before the flag is tested, so a call with auditing switched off leaves no file open
    // here.
    m_AuditFile.reset();
    if (!m_AuditUser)
        return;
    try {
        const std::string directory = ReadText("Settings", "AuditDirectory", "Audit");
        // Creates the last level of the directory (failure ignored) and
        // refuses names that would leave it.
        m_AuditFile = CLogFile::Open(directory, m_Name);
    } catch (...) {
        m_AuditFile.reset();
    }
    // A throw and a null result from Open both end here, so afterwards AuditUser is set only if a
    // file is open.
    if (!m_AuditFile)
        m_AuditUser = false;
}

void CUser::SaveToRegistry(const std::string& keyPath)
{
    CFilterComponent::SaveToRegistry(keyPath);
    WriteText(keyPath, std::string("Type"), std::string("User"));
    WriteText(keyPath, std::string("RealName"), m_RealName);
    // Loading applies the same function to get the clear text back, so both stored forms depend on
    // ScramblePassword being its own inverse.
    WriteText(keyPath, std::string("Password"), ScramblePassword(m_Password));
    for (const CounterField& c : kCounters)
        WriteDWORD(keyPath, c.name, this->*c.field);
    for (const AmountField& a : kAmounts) {
        const px::Currency& amount = this->*a.field;
        // An amount of 1.5 is 15000 ten-thousandths, stored as Hi 0 and Lo 15000; minus 0.0001 has
        // all bits set in both halves.
        WriteDWORD(keyPath, std::string(a.name) + "Hi", static_cast<std::uint32_t>(amount.Hi()));
        WriteDWORD(keyPath, std::string(a.name) + "Lo", amount.Lo());
    }
    for (const FlagField& f : kFlags)
        WriteDWORD(keyPath, f.name, this->*f.field ? 1u : 0u);
    WriteDWORD(keyPath, "AuditOptions", m_AuditOptions);
}

void CUser::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);
    m_RealName = ReadText(keyPath, "RealName", std::string());
    m_Password = ScramblePassword(ReadText(keyPath, "Password", std::string()));
    for (const CounterField& c : kCounters)
        this->*c.field = ReadDWORD(keyPath, c.name, 0);
    for (const AmountField& a : kAmounts)
        this->*a.field = px::Currency::FromHalves(ReadDWORD(keyPath, std::string(a.name) + "Hi", 0),
                                                  ReadDWORD(keyPath, std::string(a.name) + "Lo", 0));
    for (const FlagField& f : kFlags)
        this->*f.field = ReadDWORD(keyPath, f.name, f.defaultValue ? 1u : 0u) != 0;
    m_AuditOptions = ReadDWORD(keyPath, "AuditOptions", 0);
}

void CUser::Serialize(px::Archive& ar)
{
    CFilterComponent::Serialize(ar);
    if (ar.IsStoring()) {
        ar << m_RealName << ScramblePassword(m_Password);
        for (const CounterField& c : kCounters)
            ar << this->*c.field;
        for (const AmountField& a : kAmounts)
            ar << this->*a.field;
        for (const FlagField& f : kFlags)
            ar << this->*f.field;
        ar << m_AuditOptions;
    } else {
        // Must read in exactly the order written above, as the archive carries no names to match
        // fields by.
        ar >> m_RealName;
        m_Password = ScramblePassword(ar.ReadString());
        for (const CounterField& c : kCounters)
            ar >> this->*c.field;
        for (const AmountField& a : kAmounts)
            ar >> this->*a.field;
        for (const FlagField& f : kFlags)
            ar >> this->*f.field;
        ar >> m_AuditOptions;
    }
}
