// The engine's start on a damaged registry file: it is refused (an event-log
// error names the file) and left as it was.
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "support/DamagedRegistry.h"
#include "support/EngineTestBed.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string EngineEvents()
{
    std::string all;
    for (const px::EventRecord& r : px::ReadEventLog("PontrixEngine"))
        all += px::EventTypeName(r.type) + "\t" + r.text + "\n";
    return all;
}

} // namespace

TEST(RegistryAtStart, ADamagedPageIsRefusedWithAnEventLogErrorAndTheFileIsLeftAlone)
{
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::string path = px::Registry::DatabasePath();
    ASSERT_GT(DamageRegistryPage("SOFTWARE\\Orlo Software\\Pontrix 2\\Filler"), 0);
    const std::string before = ReadFile(path);

    EXPECT_FALSE(engine.Start()) << engine.RunOutput();
    // The exit code has to show the failure too, not only the event log.
    EXPECT_NE(engine.Stop(), 0) << engine.RunOutput();

    const std::string events = EngineEvents();
    EXPECT_NE(events.find("Error\tThe registry " + path + " is damaged (On tree page "), std::string::npos) << events;
    EXPECT_NE(events.find("- terminating; \"pontrix-reg recover FILE.reg\" saves what is still readable."),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("Error\tThe service could not initialise.  The service will terminate."), std::string::npos)
        << events;
    EXPECT_EQ(events.find("Started Engine"), std::string::npos) << events;
    // Closed first, so that this process has no registry open while the file is compared.
    px::Registry::Close();
    EXPECT_EQ(ReadFile(path), before) << "the damaged registry was written to";
}

