// The pppd dial-up library with a stand-in for pppd (a machine without a
// modem or /dev/ppp cannot run the real one): peers, the link hooks' state
// files, the exit-code mapping, secrets kept off the command line, hang-up.
#include "DialerTestBed.h"

#include "platform/RasLibrary.h"
#include "platform/rasapi/PppLinks.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWait = 10000;

TEST(PppLinks, PppdExitCodesBecomeDialUpErrors)
{
    struct Case {
        int exitCode;
        std::uint32_t error;
    };
    for (Case c : {Case{8, kRasErrorNoAnswer}, Case{19, kRasErrorAuthenticationFailed},
                   Case{11, kRasErrorAuthenticationFailed}, Case{16, kRasErrorPortDisconnected},
                   Case{5, kRasErrorPortDisconnected}, Case{7, kRasErrorDeviceUnavailable},
                   Case{4, kRasErrorDeviceUnavailable}, Case{10, kRasErrorDeviceFailed}, Case{1, kRasErrorDeviceFailed}})
        EXPECT_EQ(pxras::MapPppdExitCode(c.exitCode), c.error) << c.exitCode;
}

TEST(PppLinks, StateFilesAndPeerNames)
{
    // The local line ends in a carriage return and line feed, the others in a line feed alone. The
    // address must come back without the carriage return.
    auto state = pxras::ParsePppLinkState("pid=4242\nifname=ppp0\ndevice=/dev/ttyS0\nlocal=10.0.0.2\r\nremote=10.0.0.1\n");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->pid, 4242);
    EXPECT_EQ(state->local, "10.0.0.2");
    EXPECT_EQ(state->device, "/dev/ttyS0");
    // In turn: no pid at all, an empty one, one with a trailing letter, pid 1, and one too large
    // for a 32-bit integer. A pid taken from a state file may later be signalled, so a doubtful
    // one must not parse.
    for (const char* bad : {"ifname=ppp0\n", "pid=\n", "pid=12a\n", "pid=1\n", "pid=99999999999\n"})
        EXPECT_FALSE(pxras::ParsePppLinkState(bad).has_value()) << bad;
    for (const char* good : {"isp", "my-provider", "T.Online"})
        EXPECT_TRUE(pxras::IsPeerName(good)) << good;
    // A peer name becomes both a file name and an argument of pppd. A slash or ".." would leave
    // the peers directory, and a leading hyphen would read as an option.
    for (const char* bad : {"", ".hidden", "-detach", "a/b", "..", "old~", "with space", "tab\there"})
        EXPECT_FALSE(pxras::IsPeerName(bad)) << bad;
}

// Runs the real library against a temporary directory that holds the peers, the state files and a
// shell script in place of pppd. A test picks the script's behaviour by the entry it dials.
class PppLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pontrix-ppp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/peers");
        fs::create_directories(dir_ + "/state");
        // The last two exist as files on purpose: when they are neither listed nor dialled, it is
        // their names that rule them out, not their absence.
        for (const char* peer : {"isp", "busy", "auth", ".hidden", "old~"})
            std::ofstream(dir_ + "/peers/" + peer) << "# peer\n";
        Behave("isp", "up");
        Behave("busy", "exit 8");
        Behave("auth", "exit 19");
        const std::string fake = dir_ + "/pppd";
        // The script finds the entry in its second argument and looks up its behaviour: "exit 8"
        // is cut down to 8 and becomes the exit code. For "up" the trap is set before the ip-up
        // hook runs, so a link that has been reported up can already be terminated properly. The
        // sleeps are short because a shell runs a trap only after its foreground command has
        // ended.
        std::ofstream(fake) << "#!/bin/sh\n"
                               "# A stand-in for pppd: call ENTRY linkname ENTRY nodetach [user NAME]\n"
                               "echo \"$@\" >> \"$FAKE_DIR/args.log\"\n"
                               "entry=\"$2\"\n"
                               "behaviour=$(cat \"$FAKE_DIR/$entry.behaviour\")\n"
                               "case \"$behaviour\" in\n"
                               "  up)\n"
                               "    trap 'LINKNAME=\"$entry\" \"$HOOKS/pontrix-ppp-ip-down\"; exit 5' TERM\n"
                               "    LINKNAME=\"$entry\" PPPD_PID=$$ PPP_IFACE=ppp0 PPP_TTY=/dev/ttyS0 "
                               "PPP_LOCAL=10.9.8.7 PPP_REMOTE=10.9.8.1 \"$HOOKS/pontrix-ppp-ip-up\"\n"
                               "    while :; do sleep 0.05; done ;;\n"
                               "  exit*) sleep 0.1; exit ${behaviour#exit } ;;\n"
                               "esac\n";
        // A file made by ofstream has no execute permission, and without it the library could not
        // start the script.
        fs::permissions(fake, fs::perms::owner_all);
        // The environment is complete before the library is loaded. FAKE_DIR and HOOKS are for the
        // script, which has to inherit them through the library.
        setenv("PONTRIX_PPPD", fake.c_str(), 1);
        setenv("PONTRIX_PPP_PEERS", (dir_ + "/peers").c_str(), 1);
        setenv("PONTRIX_PPP_STATE", (dir_ + "/state").c_str(), 1);
        setenv("FAKE_DIR", dir_.c_str(), 1);
        setenv("HOOKS", PONTRIX_PROGRAM_DIR, 1);
        ASSERT_EQ(ras_.Load(std::string(PONTRIX_PROGRAM_DIR) + "/librasapi32-ppp.so"), px::RasLibrary::kLoaded)
            << ras_.LastError();
    }
    void TearDown() override
    {
        // The library goes first, while the directory and the variables it was pointed to still
        // exist.
        ras_.Unload();
        for (const char* name : {"PONTRIX_PPPD", "PONTRIX_PPP_PEERS", "PONTRIX_PPP_STATE", "FAKE_DIR", "HOOKS"})
            unsetenv(name);
        fs::remove_all(dir_);
    }
    void Behave(const std::string& peer, const std::string& what)
    {
        std::ofstream(dir_ + "/" + peer + ".behaviour") << what;
    }
    using Progress = DialProgress;

    std::string dir_;
    px::RasLibrary ras_;
};

TEST_F(PppLibrary, PeersAreThePhonebook)
{
    std::vector<PxRasEntryName> entries(8);
    std::uint32_t bytes = static_cast<std::uint32_t>(entries.size() * sizeof(PxRasEntryName)), count = 0;
    ASSERT_EQ(ras_.EnumEntries(entries.data(), &bytes, &count), 0u);
    // Five files were created but three are entries. They are expected sorted by name, although
    // SetUp wrote isp first.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(entries[0].entryName, "auth");
    EXPECT_STREQ(entries[1].entryName, "busy");
    EXPECT_STREQ(entries[2].entryName, "isp");
}

TEST_F(PppLibrary, ALinkComesUpThroughItsHookAndGoesOnHangUp)
{
    // The notifier gets a bare pointer to this object, so it must live until the dial has reported
    // its end.
    Progress progress;
    PxRasHandle handle = 0;
    ASSERT_EQ(ras_.Dial(DialParams("isp", "alice", "top secret"), &Progress::Notify, &progress, &handle), 0u);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(progress.WaitFor(kRasStateConnected));
    std::uint32_t state = 0;
    EXPECT_EQ(ConnectStatus(ras_, handle, &state), 0u);
    EXPECT_EQ(state, kRasStateConnected);
    PxRasPppIp ip{};
    std::uint32_t size = sizeof ip;
    ASSERT_EQ(ras_.GetProjectionInfo(handle, kRasProjectionPppIp, &ip, &size), 0u);
    // This is the PPP_LOCAL value the script gave to the ip-up hook, so the address has travelled
    // from the hook to the library.
    EXPECT_STREQ(ip.ipAddress, "10.9.8.7");
    PxRasConnection conn[4] = {};
    std::uint32_t bytes = sizeof conn, count = 0;
    ASSERT_EQ(ras_.EnumConnections(conn, &bytes, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(conn[0].entryName, "isp");
    EXPECT_EQ(conn[0].handle, handle);

    // The password goes to the secrets file pppd's own secrets name, never on the command line.
    EXPECT_EQ(ReadWholeFile(dir_ + "/args.log"), "call isp linkname isp nodetach user alice\n");
    EXPECT_EQ(ReadWholeFile(dir_ + "/state/isp.secret"), "top secret");
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/state/isp.secret").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second dial while the line is up is refused.
    PxRasHandle second = 0;
    EXPECT_EQ(ras_.Dial(DialParams("isp"), nullptr, nullptr, &second), kRasErrorDeviceUnavailable);

    EXPECT_EQ(ras_.HangUp(handle), 0u);
    // The terminated script exits with 5, which maps to the port-disconnected error.
    ASSERT_TRUE(progress.WaitFor(kRasStateDisconnected, kRasErrorPortDisconnected));
    // The handle need not be gone the moment the notifier runs, so its end is polled for.
    ASSERT_TRUE(WaitUntil([&] { return ConnectStatus(ras_, handle) == kRasErrorInvalidHandle; }, kWait));
    EXPECT_FALSE(fs::exists(dir_ + "/state/isp.up"));
}

TEST_F(PppLibrary, PppdFailuresBecomeTheDialsErrors)
{
    Progress progress;
    PxRasHandle handle = 0;
    ASSERT_EQ(ras_.Dial(DialParams("busy"), &Progress::Notify, &progress, &handle), 0u);
    EXPECT_TRUE(progress.WaitFor(kRasStateConnectDevice, kRasErrorNoAnswer));
    // A failed dial keeps its handle, and with it the error, until HangUp releases it. After that
    // the handle is unknown.
    EXPECT_EQ(ConnectStatus(ras_, handle), kRasErrorNoAnswer);
    EXPECT_EQ(ras_.HangUp(handle), 0u);
    EXPECT_EQ(ConnectStatus(ras_, handle), kRasErrorInvalidHandle);

    // Synchronously.
    EXPECT_EQ(ras_.Dial(DialParams("auth", "alice", "wrong"), nullptr, nullptr, &handle), kRasErrorAuthenticationFailed);
    ras_.HangUp(handle);
}

TEST_F(PppLibrary, OnlyPeersAreDialledAndOnlyItsLinksSignalled)
{
    PxRasHandle handle = 0;
    // "../peers/isp" would lead to an existing peer file, so the name check has to refuse it.
    // "nobody" is a proper name without a file.
    for (const char* entry : {"../peers/isp", "-detach", ".hidden", "old~", "nobody"})
        EXPECT_EQ(ras_.Dial(DialParams(entry), nullptr, nullptr, &handle), kRasErrorCannotFindEntry) << entry;
    // The script adds a line here at each start, so an empty result means that it was never run.
    EXPECT_EQ(ReadWholeFile(dir_ + "/args.log"), "");
    // A handle that names some other process is not a link.
    EXPECT_EQ(ras_.HangUp(static_cast<PxRasHandle>(getpid())), kRasErrorInvalidHandle);
    // The test's own pid belongs to a live process, so being alive is not enough to count as a
    // link. A HangUp that accepted it would signal the test program itself.
    EXPECT_EQ(ConnectStatus(ras_, static_cast<PxRasHandle>(getpid())), kRasErrorInvalidHandle);
}

} // namespace
