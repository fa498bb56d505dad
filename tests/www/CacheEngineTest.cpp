// The engine and its web cache: the settings under "Cache" with the rest of
// the configuration, the index read at start and written at stop, kept
// across a restart.
#include "CacheTestHelpers.h"

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "support/EngineTestBed.h"
#include "support/TempMachine.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace cachetest;

TEST(EngineCache, SettingsLoadAndSaveWithTheConfiguration)
{
    // Declared before the engine, the machine is there when the settings are written and is
    // destroyed after the engine.
    TempMachine machine;
    WriteDWORD("Cache", "MaxSize", 7);
    WriteText("Cache", std::string("CacheDirectory"), std::string("webcache"));
    WriteDWORD("Cache", "CacheOptions", 2);
    CPontrixEngine engine;
    engine.LoadConfiguration();
    EXPECT_EQ(engine.WebCache().m_MaxSize, 7u);
    EXPECT_EQ(engine.WebCache().m_CacheDirectory, "webcache");
    EXPECT_EQ(engine.WebCache().GetCacheOptions(), 2u);
    // No setting for the days was written above, so 60 is the value that holds without one.
    EXPECT_EQ(engine.WebCache().DaysBeforeCheck(false), 60u);

    engine.WebCache().m_DaysBeforeCheckNonVolatile = 90;
    engine.SaveConfiguration();
    // The last arguments, 0 and "", differ from the expected values, so falling back on them would
    // fail the test.
    EXPECT_EQ(ReadDWORD("Cache", "DaysBeforeCheckNonVolatile", 0), 90u);
    EXPECT_EQ(ReadDWORD("Cache", "MaxSize", 0), 7u);
    EXPECT_EQ(ReadText("Cache", "CacheDirectory", ""), "webcache");
    // A private engine does not register its cache.
    EXPECT_EQ(GetWebCache(), nullptr);
}

TEST(EngineCache, TheIndexIsReadAtStartWrittenAtStopAndKeptAcrossARestart)
{
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    engine.SetText("Cache", "CacheDirectory", "webcache");
    const std::string directory = engine.Directory().Directory() + "/webcache";
    const Record page{"example.com/index.html", "00000003", 1700000000, 1690000000, "text/html", 12, 4};
    const Record image{"example.com:8080/logo.gif", "00000001", 1700000001, 1690000001, "image/gif", 30, 0};
    // Two records share the key of index.html, and the later one, with 00000003, has to win. The
    // name "./../abc" has eight characters like the valid ones, so its length does not give it
    // away; WriteIndex makes no body for it because of the "/".
    WriteIndex(directory, {{"example.com/index.html", "00000002", 1, 1, "text/html", 5, 0},
                           image,
                           {"example.com/bad", "./../abc", 1, 1, "text/html", 5, 0},
                           page});
    // page stands before image although it comes last in the index written above. This is the byte
    // order of the keys: "/" (0x2F) comes before ":" (0x3A).
    const std::string kept = RecordBytes(page) + RecordBytes(image);

    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    // The load rewrote the index: the replaced record and the bad one are gone.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(directory + "/cache.idx") == kept; }));
    EXPECT_FALSE(fs::exists(directory + "/00000002.pxc"));

    // A record the engine does not know of is not in what it writes at stop.
    {
        std::ofstream append(directory + "/cache.idx", std::ios::binary | std::ios::app);
        const std::string extra = RecordBytes({"example.com/extra", "00000009", 1, 1, "text/html", 5, 0});
        append.write(extra.data(), static_cast<std::streamsize>(extra.size()));
    }
    EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
    EXPECT_EQ(ReadFile(directory + "/cache.idx"), kept);

    // Kept across a restart.
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    // The index already equals kept, so there is no change to wait for; a fixed pause gives the
    // engine time to run before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
    EXPECT_EQ(ReadFile(directory + "/cache.idx"), kept);
    EXPECT_EQ(BodyFiles(directory), (std::set<std::string>{"00000001", "00000003"}));
}

TEST(EngineCache, AFirstStartCreatesTheCacheDirectoryBesideTheProgram)
{
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    const std::string index = engine.Directory().Directory() + "/cache/cache.idx";
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(index); }));
    EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
    EXPECT_TRUE(fs::exists(index));
    // The index has no header, so without entries it is a file of 0 bytes.
    EXPECT_EQ(fs::file_size(index), 0u);
}

} // namespace
