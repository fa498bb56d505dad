// Checking the registry file: SQLite's checks on a sound and a damaged file,
// and the note an empty file leaves in the event log.
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "support/DamagedRegistry.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

TEST(RegistryCheck, ASoundFileIsOkAndADamagedPageIsFound)
{
    TempMachine machine;
    px::RegKey key;
    ASSERT_EQ(px::RegKey::Root().Create("SOFTWARE\\Test", key), px::ERROR_SUCCESS);
    EXPECT_EQ(px::Registry::QuickCheck(), "ok");
    EXPECT_EQ(px::Registry::CheckIntegrity(), "ok");

    // The helper returns the number of the page it damaged, which the check below looks for in
    // SQLite's report.
    const int page = DamageRegistryPage("SOFTWARE\\Test\\Filler");
    ASSERT_GT(page, 0);
    const std::string quick = px::Registry::QuickCheck();
    // The space after the number matters: without it, page 1 would also match a message about page
    // 12.
    EXPECT_NE(quick.find("On tree page " + std::to_string(page) + " "), std::string::npos) << quick;
    EXPECT_NE(px::Registry::CheckIntegrity(), "ok");
}

TEST(RegistryCheck, AnEmptyFileBecomesANewRegistryAndTheEventLogSaysSo)
{
    TempMachine machine;
    px::SetEventLogSyslog(false);
    // The database is closed before its file is cut to zero bytes by the stream below, and Reopen
    // then makes the next access start from that empty file.
    px::Registry::Close();
    const std::string path = px::Registry::DatabasePath();
    { std::ofstream empty(path, std::ios::binary); }
    px::Registry::Reopen();

    px::RegKey key;
    ASSERT_EQ(px::RegKey::Root().Create("SOFTWARE\\Test", key), px::ERROR_SUCCESS);
    // Asked only after Create has used the registry.
    EXPECT_TRUE(px::Registry::OpenedEmptyFile());
    auto records = px::ReadEventLog("Registry");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, px::EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(records[0].text, "The registry " + path + " was an empty file (0 bytes) and is used as a new, "
                                                        "empty registry.");

    // A file that was not empty leaves no note.
    px::Registry::Reopen();
    ASSERT_EQ(px::RegKey::Root().Open("SOFTWARE\\Test", key), px::ERROR_SUCCESS);
    EXPECT_FALSE(px::Registry::OpenedEmptyFile());
    // The one record is still the note from the first opening, so opening the file with content in
    // it added none.
    EXPECT_EQ(px::ReadEventLog("Registry").size(), 1u);
}
