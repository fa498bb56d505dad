/*
 * Checks how a user account works out its balance, survives storage in the registry and in a
 * binary archive, and opens its audit file. The storage tests share one pattern: Fill sets
 * distinctive values, the user is written and read back into a fresh object, and ExpectSame
 * compares the two. Money is held as px::Currency counts of ten-thousandths, so 25000 means
 * 2.5000. Tests that reach the registry or the audit directory keep a TempMachine alive for their
 * whole run.
 */
#include "policy/User.h"

#include "AccountTestHelpers.h"
#include "config/RegistryAccess.h"
#include "net/PasswordScramble.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

using accounts_test::Bytes;

namespace {

// A user with every field away from its default.
void Fill(CUser& u)
{
    u.m_Name = "Bob";
    u.m_Description = "Desc";
    u.m_RealName = "Bob Smith";
    u.m_Password = "s3cret";
    u.m_ClientSendTraffic = 1;
    u.m_ClientRecvTraffic = 2;
    u.m_NonClientSendTraffic = 3;
    // The largest unsigned value shows up a signed conversion or a narrowing on the way through
    // storage. The 64-bit minimum and maximum below do the same for the amounts.
    u.m_NonClientRecvTraffic = 0xFFFFFFFFu;
    u.m_TimeOnLine = 5;
    u.m_ClientSendTrafficRate = px::Currency::FromCount(25000);
    u.m_ClientRecvTrafficRate = px::Currency::FromCount(1);
    u.m_NonClientSendTrafficRate = px::Currency::FromCount(-2);
    u.m_NonClientRecvTrafficRate = px::Currency::FromCount(std::numeric_limits<std::int64_t>::max());
    u.m_TimeRate = px::Currency::FromCount(std::numeric_limits<std::int64_t>::min());
    u.m_OpeningBalance = px::Currency::FromCount(123456789012345);
    u.m_ClosingBalance = px::Currency::FromCount(-15000);
    // A new user is enabled, so false here proves that the stored flag was really read and not
    // left at its default.
    u.m_AccountEnabled = false;
    u.m_UserCannotChangePassword = true;
    u.m_UserMustChangePassword = false;
    u.m_AuditUser = true;
    u.m_AuditOptions = 0x141;
}

// Uses non-fatal checks, so one run reports each field that differs. A field added to CUser needs
// a line both here and in Fill, or the round-trip tests will pass without looking at it.
void ExpectSame(const CUser& a, const CUser& b)
{
    EXPECT_EQ(a.m_Name, b.m_Name);
    EXPECT_EQ(a.m_Description, b.m_Description);
    EXPECT_EQ(a.m_RealName, b.m_RealName);
    EXPECT_EQ(a.m_Password, b.m_Password);
    EXPECT_EQ(a.m_ClientSendTraffic, b.m_ClientSendTraffic);
    EXPECT_EQ(a.m_ClientRecvTraffic, b.m_ClientRecvTraffic);
    EXPECT_EQ(a.m_NonClientSendTraffic, b.m_NonClientSendTraffic);
    EXPECT_EQ(a.m_NonClientRecvTraffic, b.m_NonClientRecvTraffic);
    EXPECT_EQ(a.m_TimeOnLine, b.m_TimeOnLine);
    EXPECT_EQ(a.m_ClientSendTrafficRate, b.m_ClientSendTrafficRate);
    EXPECT_EQ(a.m_ClientRecvTrafficRate, b.m_ClientRecvTrafficRate);
    EXPECT_EQ(a.m_NonClientSendTrafficRate, b.m_NonClientSendTrafficRate);
    EXPECT_EQ(a.m_NonClientRecvTrafficRate, b.m_NonClientRecvTrafficRate);
    EXPECT_EQ(a.m_TimeRate, b.m_TimeRate);
    EXPECT_EQ(a.m_OpeningBalance, b.m_OpeningBalance);
    EXPECT_EQ(a.m_ClosingBalance, b.m_ClosingBalance);
    EXPECT_EQ(a.m_AccountEnabled, b.m_AccountEnabled);
    EXPECT_EQ(a.m_UserCannotChangePassword, b.m_UserCannotChangePassword);
    EXPECT_EQ(a.m_UserMustChangePassword, b.m_UserMustChangePassword);
    EXPECT_EQ(a.m_AuditUser, b.m_AuditUser);
    EXPECT_EQ(a.m_AuditOptions, b.m_AuditOptions);
}

} // namespace

// The constructor takes name, real name, password and description in that order. They are all
// strings, so a swapped pair would still compile, and only these checks would notice.
TEST(User, DefaultsAndIncludes)
{
    CUser u("Bob", "Bob Smith", "pw", "Desc");
    EXPECT_EQ(u.m_RealName, "Bob Smith");
    EXPECT_EQ(u.m_Password, "pw");
    EXPECT_EQ(u.GetDescription(), "Desc");
    EXPECT_TRUE(u.m_AccountEnabled);
    EXPECT_FALSE(u.m_AuditUser);
    EXPECT_EQ(u.m_ClosingBalance, px::Currency());
    EXPECT_TRUE(u.Includes("Bob"));
    EXPECT_FALSE(u.Includes("bob")); // names compare exactly
    EXPECT_FALSE(u.Includes("Bobby"));
}

// Each case charges a single counter. The expected charge can be worked out in two steps: usage in
// ten-thousandths of a megabyte (1048576 bytes) or of an hour (3600 s), cut to a whole number,
// then usage times rate divided by 10000, cut toward zero. For 1800 s at 10000 that is 1800 *
// 10000 / 3600 = 5000, then 5000 * 10000 / 10000 = 5000.
TEST(User, ClosingBalanceTable)
{
    using Setter = std::function<void(CUser&, std::uint32_t, px::Currency)>;
    const Setter clientSend = [](CUser& u, std::uint32_t n, px::Currency r) {
        u.m_ClientSendTraffic = n;
        u.m_ClientSendTrafficRate = r;
    };
    const Setter clientRecv = [](CUser& u, std::uint32_t n, px::Currency r) {
        u.m_ClientRecvTraffic = n;
        u.m_ClientRecvTrafficRate = r;
    };
    const Setter serverSend = [](CUser& u, std::uint32_t n, px::Currency r) {
        u.m_NonClientSendTraffic = n;
        u.m_NonClientSendTrafficRate = r;
    };
    const Setter serverRecv = [](CUser& u, std::uint32_t n, px::Currency r) {
        u.m_NonClientRecvTraffic = n;
        u.m_NonClientRecvTrafficRate = r;
    };
    const Setter time = [](CUser& u, std::uint32_t n, px::Currency r) {
        u.m_TimeOnLine = n;
        u.m_TimeRate = r;
    };
    struct Case {
        const char* what;
        Setter set;
        std::uint32_t counter;
        std::int64_t rate;   // ten-thousandths
        std::int64_t charge; // ten-thousandths
    };
    // The truncation cases sit just beside a boundary. 104 bytes give 1040000 / 1048576, which is
    // below one and becomes 0, while 1048575 bytes give 9999.99, which becomes 9999. Rounding to
    // nearest would fail both.
    const std::vector<Case> cases = {
        {"one megabyte at 2.5000", clientSend, 1048576, 25000, 25000},
        {"two megabytes at 1.0000", clientRecv, 2097152, 10000, 20000},
        {"half a megabyte", serverSend, 524288, 10000, 5000},
        {"usage truncated to 0.9999 MB", serverRecv, 1048575, 10000, 9999},
        {"below a ten-thousandth of a MB", clientSend, 104, 10000, 0},
        {"the largest counter", clientSend, 0xFFFFFFFFu, 10000, 40959999},
        {"1800 s at 1.0000 per hour", time, 1800, 10000, 5000},
        {"1 s is 0.0002 h", time, 1, 10000, 2},
        {"charge quotient truncated", time, 1, 3, 0},
        {"negative charge truncated toward zero", time, 1800, -3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh user per case leaves the other counters and rates at their defaults, so only the
        // setter's pair can move the balance.
        CUser u;
        u.m_OpeningBalance = px::Currency::FromCount(100000);
        c.set(u, c.counter, px::Currency::FromCount(c.rate));
        const px::Currency result = u.UpdateClosingBalance();
        EXPECT_EQ(result, u.m_ClosingBalance);
        // The charge is subtracted, so a negative one raises the balance: 1800 s at -3 gives -1.5,
        // cut to -1, and the result is 100001.
        EXPECT_EQ(u.m_ClosingBalance, px::Currency::FromCount(100000 - c.charge));
    }
}

// The first part adds two charges to a negative opening balance: -15000 - 25000 - 5000 = -45000,
// shown as -4.5000.
TEST(User, ClosingBalanceSumsAllChargesAndOverflowIsInvalid)
{
    CUser u;
    u.m_OpeningBalance = px::Currency::FromCount(-15000);
    u.m_ClientSendTraffic = 1048576;
    u.m_ClientSendTrafficRate = px::Currency::FromCount(25000);
    u.m_TimeOnLine = 1800;
    u.m_TimeRate = px::Currency::FromCount(10000);
    u.UpdateClosingBalance();
    EXPECT_EQ(u.m_ClosingBalance.Format(), "-4.5000");

    u.m_NonClientRecvTraffic = 1048576;
    // One megabyte at the largest rate costs the largest 64-bit count. Taking that from -15000
    // passes the 64-bit minimum, and the balance must then be marked invalid instead of wrapping
    // to a plausible amount.
    u.m_NonClientRecvTrafficRate = px::Currency::FromCount(std::numeric_limits<std::int64_t>::max());
    u.UpdateClosingBalance();
    EXPECT_FALSE(u.m_ClosingBalance.IsValid());
}

TEST(User, RegistryRoundTripAndStoredForm)
{
    TempMachine machine;
    CUser original;
    Fill(original);
    original.SaveToRegistry("UserDatabase\\Bob");

    const std::string key = "UserDatabase\\Bob";
    EXPECT_EQ(ReadText(key, "Type", ""), "User");
    EXPECT_EQ(ReadText(key, "Name", ""), "Bob");
    // The stored password differs from the plain one but keeps its length, and scrambling it a
    // second time restores it. Loading depends on that symmetry.
    const std::string stored = ReadText(key, "Password", "");
    EXPECT_NE(stored, "s3cret");
    EXPECT_EQ(stored.size(), 6u);
    EXPECT_EQ(ScramblePassword(stored), "s3cret");
    // -1.5000 is the count -15000: its two's-complement halves.
    EXPECT_EQ(ReadDWORD(key, "ClosingBalanceHi", 0), 0xFFFFFFFFu);
    EXPECT_EQ(ReadDWORD(key, "ClosingBalanceLo", 0), 0xFFFFC568u);
    EXPECT_EQ(ReadDWORD(key, "TimeRateHi", 0), 0x80000000u);
    // The fallback is 1 because the expected value is 0; with a fallback of 0 a missing value
    // would pass unnoticed. AccountEnabled below is read the same way.
    EXPECT_EQ(ReadDWORD(key, "TimeRateLo", 1), 0u);
    EXPECT_EQ(ReadDWORD(key, "AccountEnabled", 1), 0u);
    EXPECT_EQ(ReadDWORD(key, "AuditOptions", 0), 0x141u);
    EXPECT_EQ(ReadDWORD(key, "NonClientRecvTraffic", 0), 0xFFFFFFFFu);

    CUser loaded;
    loaded.LoadFromRegistry(key);
    ExpectSame(loaded, original);
    EXPECT_EQ(loaded.m_ClosingBalance.Format(), "-1.5000");
}

TEST(User, RegistryDefaultsForAMissingKey)
{
    TempMachine machine;
    CUser u;
    // Filling the user first proves that loading from a missing key resets the fields to their
    // defaults and does not leave the old values standing.
    Fill(u);
    u.LoadFromRegistry("UserDatabase\\Nobody");
    ExpectSame(u, CUser());
    EXPECT_TRUE(u.m_AccountEnabled);
}

// Pins the archive layout byte for byte: four strings, five counters, seven amounts, then the
// flags and audit options as 32-bit values. Reordering or resizing a field breaks this test even
// when store and load still agree with each other, because existing archives would no longer read
// back.
TEST(User, ArchiveBytesAreExact)
{
    CUser u;
    Fill(u);
    const std::string scrambled = ScramblePassword("s3cret");
    ASSERT_NE(scrambled, "s3cret");
    Bytes expected;
    expected.Text("Bob").Text("Desc").Text("Bob Smith").Text(scrambled);
    expected.U32(1).U32(2).U32(3).U32(0xFFFFFFFFu).U32(5);
    expected.Amount(25000).Amount(1).Amount(-2).Amount(std::numeric_limits<std::int64_t>::max());
    expected.Amount(std::numeric_limits<std::int64_t>::min()).Amount(123456789012345).Amount(-15000);
    expected.U32(0).U32(1).U32(0).U32(1).U32(0x141);
    const std::vector<std::uint8_t> bytes = accounts_test::Store(u);
    EXPECT_EQ(bytes, expected.Get());
    // The plain password must not occur anywhere in the archive, not just be absent from its own
    // field.
    EXPECT_EQ(accounts_test::AsText(bytes).find("s3cret"), std::string::npos);

    CUser loaded;
    accounts_test::Load(loaded, bytes);
    ExpectSame(loaded, u);
}

// A currency's status travels beside its count, so an invalid balance does not come back from an
// archive looking like a usable amount.
TEST(User, ArchiveCarriesCurrencyStatus)
{
    CUser u;
    u.m_ClosingBalance = px::Currency::FromCount(7);
    u.m_ClosingBalance.SetStatus(px::Currency::invalid);
    CUser loaded;
    accounts_test::Load(loaded, accounts_test::Store(u));
    EXPECT_EQ(loaded.m_ClosingBalance.GetStatus(), px::Currency::invalid);
}

TEST(User, TruncatedArchiveRaisesArchiveException)
{
    CUser u;
    Fill(u);
    std::vector<std::uint8_t> bytes = accounts_test::Store(u);
    // Dropping one byte cuts into the last field, so everything before it can still be read. The
    // load must throw even then, not accept a partly read user.
    bytes.pop_back();
    CUser loaded;
    EXPECT_THROW(accounts_test::Load(loaded, bytes), px::ArchiveException);
}

// Googletest builds a new fixture for each test, so every test here gets its own TempMachine.
// UseDirectory must run before OpenAuditFile, which takes its directory from this setting.
class UserAuditFile : public ::testing::Test {
protected:
    void UseDirectory(const std::string& dir) { WriteText("Settings", std::string("AuditDirectory"), dir); }
    TempMachine machine;
};

TEST_F(UserAuditFile, OpensOnlyWhenAudited)
{
    UseDirectory(machine.Directory() + "/Audit");
    CUser u("Bob", "", "", "");
    u.OpenAuditFile();
    EXPECT_EQ(u.AuditFile(), nullptr);
    // A user who is not audited must leave no trace on disk, not even the directory.
    EXPECT_FALSE(std::filesystem::exists(machine.Directory() + "/Audit"));

    u.m_AuditUser = true;
    u.OpenAuditFile();
    ASSERT_NE(u.AuditFile(), nullptr);
    EXPECT_TRUE(u.m_AuditUser);
    EXPECT_TRUE(std::filesystem::is_regular_file(machine.Directory() + "/Audit/Bob.log"));

    // Switching auditing off closes the file on the next open.
    u.m_AuditUser = false;
    u.OpenAuditFile();
    EXPECT_EQ(u.AuditFile(), nullptr);
}

// Creating the directory must not be treated as failed merely because it is already there, or
// auditing would be switched off here.
TEST_F(UserAuditFile, DirectoryThatExistsAlreadyIsUsed)
{
    const std::string dir = machine.Directory() + "/Existing";
    std::filesystem::create_directory(dir);
    UseDirectory(dir);
    CUser u("Bob", "", "", "");
    u.m_AuditUser = true;
    u.OpenAuditFile();
    EXPECT_NE(u.AuditFile(), nullptr);
    EXPECT_TRUE(u.m_AuditUser);
}

// A failed open leaves no file and clears m_AuditUser, so callers can tell from the flag that
// auditing has stopped. The first directory fails because its parent is missing too; the other two
// cases use a directory that exists, so the user name alone causes the failure.
TEST_F(UserAuditFile, FailureSwitchesAuditingOff)
{
    struct Case {
        const char* what;
        std::string directory;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"directory cannot be created", machine.Directory() + "/missing/Audit", "Bob"},
        {"name leaves the directory", machine.Directory(), "../Bob"},
        {"name is a path", machine.Directory(), "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseDirectory(c.directory);
        CUser u(c.user, "", "", "");
        u.m_AuditUser = true;
        u.OpenAuditFile();
        EXPECT_EQ(u.AuditFile(), nullptr);
        EXPECT_FALSE(u.m_AuditUser);
    }
    // With "../Bob" a plain join of directory and name would have put the log in the parent
    // directory, so that is where this looks.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(machine.Directory()).parent_path() / "Bob.log"));
}
