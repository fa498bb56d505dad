// pontrix-reg check and recover on a registry file with a damaged page: the
// check reports it, and recover saves every key and value that is still
// readable in a .reg file that imports into a new registry.
#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/DamagedRegistry.h"
#include "support/Files.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

// Builds a registry on a temporary machine, keeps its export as the reference, damages one page
// and runs the tool as a child process for each step. The comparison is between sets of export
// lines: those from before the damage against those of a new registry filled from the recovered
// file. The reference export therefore has to come before the damage, and the damaged database has
// to be gone before the import.
const std::string kTool = PONTRIX_PROGRAM_DIR "/pontrix-reg";

// Splits at "\n", so a CRLF line keeps its "\r"; a lone "\r" is thus a blank line. The set drops
// order and duplicates.
std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "\r")
            lines.insert(line);
    return lines;
}

} // namespace

TEST(PontrixRegRecover, CheckFindsTheDamagedPageAndRecoverKeepsEverythingStillReadable)
{
    TempMachine machine;
    const std::string out = machine.Directory() + "/recovered.reg";
    {
        px::RegKey key;
        ASSERT_EQ(px::RegKey::Root().Create("SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\Telnet", key),
                  px::ERROR_SUCCESS);
        key.SetString("ServiceType", "CTelnetService");
        key.SetDWORD("PortNumber", 2323);
        for (int i = 0; i < 100; ++i) {
            px::RegKey user;
            ASSERT_EQ(px::RegKey::Root().Create("SOFTWARE\\Orlo Software\\Pontrix 2\\UserDatabase\\user" +
                                                    std::to_string(i),
                                                key, nullptr),
                      px::ERROR_SUCCESS);
            key.SetString("RealName", "User number " + std::to_string(i));
        }
        ASSERT_EQ(px::RegKey::Root().Create("SOFTWARE\\Orlo Software\\Pontrix 2\\Filler", key), px::ERROR_SUCCESS);
        for (int i = 0; i < 300; ++i)
            key.SetString("Value" + std::to_string(i), std::string(150, 'v'));
    }
    EXPECT_EQ(RunProgram(kTool, {"check"}).exitCode, 0);
    ProgramResult sound = RunProgram(kTool, {"export", "HKLM"});
    ASSERT_EQ(sound.exitCode, 0) << sound.err;
    ASSERT_GT(DamageRegistryPage("SOFTWARE\\Orlo Software\\Pontrix 2\\Filler", 0), 0);

    ProgramResult check = RunProgram(kTool, {"check"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.out.find("On tree page"), std::string::npos) << check.out;

    ProgramResult recover = RunProgram(kTool, {"recover", out});
    ASSERT_EQ(recover.exitCode, 0) << recover.err;
    EXPECT_NE(recover.err.find("written to " + out + "; lost:"), std::string::npos) << recover.err;
    EXPECT_EQ(RunProgram(kTool, {"check"}).exitCode, 1) << "recover must not touch the damaged file";

    // Into a new registry.
    px::Registry::Close();
    // The suffixes are those of SQLite's write-ahead log and shared-memory files, which belong to
    // the damaged database and must not be left beside the new one.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::remove((px::Registry::DatabasePath() + suffix).c_str());
    ProgramResult import = RunProgram(kTool, {"import", out});
    ASSERT_EQ(import.exitCode, 0) << import.err;
    EXPECT_EQ(RunProgram(kTool, {"check"}).exitCode, 0);
    ProgramResult rebuilt = RunProgram(kTool, {"export", "HKLM"});
    ASSERT_EQ(rebuilt.exitCode, 0);

    const std::set<std::string> before = Lines(sound.out), after = Lines(rebuilt.out);
    std::size_t kept = 0;
    for (const std::string& line : after) {
        // Recovery may lose lines but not change or invent them. In a set count() is 0 or 1, so
        // kept ends as the number of surviving lines.
        EXPECT_TRUE(before.count(line)) << "not in the registry before: " << line;
        kept += before.count(line);
    }
    // One page of values is lost, nothing else: every key, and all values but
    // a page's worth.
    EXPECT_LT(kept, before.size());
    // Together with the check above, between 1 and 39 lines may be missing.
    EXPECT_GT(kept + 40, before.size()) << kept << " of " << before.size();
    // 2323 is 0x913, the port set at the start.
    EXPECT_TRUE(after.count("\"PortNumber\"=dword:00000913\r"));
    // rfind at position 0 tests for a prefix: key headers start with "[".
    for (const std::string& line : before)
        if (line.rfind("[", 0) == 0)
            EXPECT_TRUE(after.count(line)) << "key lost: " << line;
}
