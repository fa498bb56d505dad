// The dialer's commands (60 to 63) end to end: an administration client and
// a running engine whose dial-up library is the simulated one.
#include "RemoteAdminTestBed.h"

#include "dialer/Dialer.h"
#include "platform/Archive.h"
#include "policy/User.h"
#include "remote/RemoteCommand.h"
#include "support/StandInEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace RemoteCommand;
namespace fs = std::filesystem;

namespace {

// Counts calls by finding the name between two tabs, so a longer name that merely contains it is
// not counted. The search resumes one character after the start of a match, which lets the closing
// tab of one field serve as the opening tab of the next.
std::size_t CountCalls(const std::string& callsLog, const std::string& call)
{
    const std::string text = ReadWholeFile(callsLog);
    std::size_t n = 0;
    for (std::size_t at = text.find("\t" + call + "\t"); at != std::string::npos; at = text.find("\t" + call + "\t", at + 1))
        ++n;
    return n;
}

// The payload is read inside the callback handed to RunCommand, and the value RunCommand returns
// is the reply code. Callers that need just the bytes leave the pointer null.
std::vector<std::uint8_t> Retrieve(CAdminClient& admin, std::uint16_t* reply = nullptr)
{
    std::vector<std::uint8_t> bytes;
    std::uint16_t r = admin.RunCommand(CPXRCPMessage(kRetrieveDialer), [&] { bytes = admin.ReceivePayload(); });
    if (reply != nullptr)
        *reply = r;
    return bytes;
}

TEST(DialerCommands, RetrieveModifyDialAndHangUp)
{
    RemoteAdminTestBed bed;
    EngineTestBed& engine = bed.Engine();
    // The simulated library is linked into the engine's directory under the plain library name.
    // This, the phonebook and the settings are all in place before bed.Start().
    fs::create_symlink(std::string(PONTRIX_PROGRAM_DIR) + "/librasapi32-sim.so",
                       engine.Directory().Directory() + "/librasapi32.so");
    const std::string ras = engine.Directory().Machine() + "/ras";
    fs::create_directories(ras);
    // Two phonebook entries, but a profile for Provider alone, so that Backup can be added as a
    // new profile later.
    std::ofstream(ras + "/phonebook.ini") << "[Provider]\nAnswerAfterMs=200\n[Backup]\n";
    engine.SetText("Dialer\\Profiles\\Provider", "ProfileName", "Provider");
    engine.SetText("Dialer\\Profiles\\Provider", "Username", "alice");
    engine.SetDWORD("Dialer", "LogOptions", 3);
    ASSERT_TRUE(bed.Start()) << engine.RunOutput();
    auto admin = bed.Admin("Administrator", "secret");

    // 60: the dialer as the engine has it, with the library's phonebook.
    std::uint16_t reply = 0;
    std::vector<std::uint8_t> bytes = Retrieve(*admin, &reply);
    EXPECT_EQ(reply, kCompleted);
    CDialer copy;
    {
        px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
        copy.Serialize(ar);
        // Reaching the end proves that the payload holds the dialer and no bytes beyond it.
        EXPECT_TRUE(ar.AtEnd());
    }
    ASSERT_NE(copy.FindProfile("Provider"), nullptr);
    EXPECT_EQ(copy.FindProfile("Provider")->m_Username, "alice");
    EXPECT_EQ(copy.GetPhonebookEntries(), (px::StringList{"Provider", "Backup"}));

    // 62: a profile added, local sites set.
    auto backup = std::make_unique<CDialerProfile>();
    backup->m_Name = "Backup";
    backup->m_ProfileName = "Backup";
    // Ownership moves into the copy; backup is null from here on.
    copy.AddProfile(std::move(backup));
    copy.SetLocalSites(px::StringList{"intranet"});
    // The whole changed copy travels to the engine, not just the new profile and the sites.
    EXPECT_EQ(admin->RunCommand(CPXRCPMessage(kModifyDialer), [&] { admin->SendObject(copy); }), kCompleted);
    // Loaded into a fresh dialer, so the checks see what the engine holds and not the local edits.
    CDialer after;
    {
        std::vector<std::uint8_t> again = Retrieve(*admin);
        px::Archive ar = px::Archive::ForLoading(again.data(), again.size());
        after.Serialize(ar);
    }
    EXPECT_NE(after.FindProfile("Backup"), nullptr);
    EXPECT_EQ(after.GetLocalSites(), px::StringList{"intranet"});

    // Something that is not the dialer: the failure reply, nothing changed.
    CUser stranger;
    EXPECT_EQ(admin->RunCommand(CPXRCPMessage(kModifyDialer), [&] { admin->SendObject(stranger); }), kFailed);
    CDialer unchanged;
    {
        std::vector<std::uint8_t> again = Retrieve(*admin);
        px::Archive ar = px::Archive::ForLoading(again.data(), again.size());
        unchanged.Serialize(ar);
    }
    // Backup came from the accepted change, so finding it shows that the failed one did not
    // replace the dialer.
    EXPECT_NE(unchanged.FindProfile("Backup"), nullptr);

    // 63: dial, then hang up.
    const std::string calls = ras + "/calls.log";
    // The last parameter selects the action: "1" dials and "0" hangs up. The reply is not taken as
    // proof of the library call, so the test then waits for it in calls.log.
    EXPECT_EQ(admin->RunCommand(CPXRCPMessage(kDialHangUp, "Provider", "1")), kCompleted);
    ASSERT_TRUE(WaitFor([&] { return CountCalls(calls, "RasDialA") == 1; })) << engine.Log("Dialer");
    // The dial ends before the hang-up is asked (one during a dial is ignored).
    ASSERT_TRUE(engine.WaitForLog("Dialer", "\tDebug:\tDial (Provider) succeeded\r\n")) << engine.Log("Dialer");
    EXPECT_EQ(admin->RunCommand(CPXRCPMessage(kDialHangUp, "Provider", "0")), kCompleted);
    ASSERT_TRUE(WaitFor([&] { return CountCalls(calls, "RasHangUpA") == 1; })) << engine.Log("Dialer");
    // A profile that does not exist: nothing done, still completed.
    EXPECT_EQ(admin->RunCommand(CPXRCPMessage(kDialHangUp, "Nobody", "1")), kCompleted);
    // The single call is the earlier dial of Provider.
    EXPECT_EQ(CountCalls(calls, "RasDialA"), 1u);

    // Guest may not.
    auto guest = bed.Admin("Guest", "");
    EXPECT_EQ(guest->RunCommand(CPXRCPMessage(kDialHangUp, "Provider", "1")), kRefused);
    EXPECT_EQ(engine.Stop(), 0);
}

} // namespace
