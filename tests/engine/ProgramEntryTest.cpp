// The working directory the engine takes from its program path.
#include "engine/ProgramEntry.h"

#include <gtest/gtest.h>

namespace {

TEST(PontrixDirectory, FromTheProgramPath)
{
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {
        {"/opt/pontrix/PontrixEngine", "/opt/pontrix"},
        {"/opt/pontrix/bin/../PontrixEngine", "/opt/pontrix/bin/.."},
        {"./PontrixEngine", "."},
        {"build/program/PontrixEngine", "build/program"},
        {"PontrixEngine", ""},            // bare name: started from its own directory
        {"/PontrixEngine", ""},           // nothing before the separator
        {"/srv/PontrixEngine/PontrixEngine", "/srv/PontrixEngine"}, // a directory of the same name
        {"/srv/PontrixEngine/bin/engine", "/srv/PontrixEngine/bin"}, // renamed program
        {"/opt/pontrix/PontrixEngine.old", "/opt/pontrix"},
        {"/opt/pontrix/MyPontrixEngine", "/opt/pontrix"},
        {"/opt/pontrix/pontrixengine", "/opt/pontrix"}, // case matters only for the name search
        {"engine", ""},
        {"", ""},
        {"/usr/local/pe", "/usr/local"},
        {"relative/dir/x", "relative/dir"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PontrixDirectoryFromProgramPath(c.path), c.directory) << c.path;
}

} // namespace
