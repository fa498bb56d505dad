/*
 * Checks that a relative program path comes back absolute with its "./" step removed, and that a
 * path is cut at its last slash.
 */
#include "platform/ProgramPaths.h"

#include <gtest/gtest.h>

TEST(ProgramPaths, DirectoryPartCutsAtLastSlash)
{
    EXPECT_EQ(px::DirectoryPart("/opt/pontrix/PontrixEngine"), "/opt/pontrix");
    EXPECT_EQ(px::DirectoryPart("PontrixEngine"), "");
    // A file directly under / gives the same empty result as a bare name.
    EXPECT_EQ(px::DirectoryPart("/PontrixEngine"), "");
}

TEST(ProgramPaths, RelativeProgramPathIsMadeAbsoluteWithoutResolvingLinks)
{
    px::SetProgramPath("./bin/PontrixEngine");
    std::string path = px::ProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_NE(path.find("/bin/PontrixEngine"), std::string::npos);
    EXPECT_EQ(path.find("/./"), std::string::npos);
}
