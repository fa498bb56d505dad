/*
 * Exercises the registry helpers for reading, writing, enumerating and deleting settings below a
 * product root that SetRegistryRoot chooses. Tests write through the helpers and look at the
 * result through px::RegKey, or store raw bytes with SetRaw and read them back through the
 * helpers. Existence is checked with Exists, which opens without creating, because the read
 * helpers create a missing key and would falsify the answer. The root has to be set before a
 * relative path is used.
 */
#include "config/RegistryAccess.h"

#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

class RegistryAccessTest : public ::testing::Test {
protected:
    // Runs after the machine member is constructed and before each test body. The root is set
    // afresh each time, since one test switches it to another product.
    void SetUp() override { SetRegistryRoot("Orlo Software", "Pontrix 2"); }

    TempMachine machine;

    // The key below the product root, opened without creating anything.
    static std::uint32_t OpenBelowRoot(const std::string& path, px::RegKey* key)
    {
        return px::RegKey::Root().Open(ProductRootPath() + "\\" + path, *key);
    }

    // Counts any error from Open as absent, not just a missing key.
    static bool Exists(const std::string& path)
    {
        px::RegKey key;
        return OpenBelowRoot(path, &key) == px::ERROR_SUCCESS;
    }

    // Stores bytes and a type unchanged, including combinations the Write helpers do not produce.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    static void SetRaw(const std::string& path, const std::string& name, std::uint32_t type,
                       std::vector<std::uint8_t> data)
    {
        px::RegKey key = OpenSettingsKey(path);
        ASSERT_EQ(key.SetValue(name, type, data), px::ERROR_SUCCESS);
    }
};

TEST_F(RegistryAccessTest, RootIsSetAndOpened)
{
    EXPECT_EQ(ProductRootPath(), "SOFTWARE\\Orlo Software\\Pontrix 2");
    px::RegKey root = OpenProductRoot();
    ASSERT_TRUE(root.IsOpen());
    std::string name;
    ASSERT_EQ(root.QueryName(&name), px::ERROR_SUCCESS);
    EXPECT_EQ(name, "Pontrix 2");

    // The root can change while running, and later relative paths follow it. The key is then
    // opened by its full path, so the result does not depend on ProductRootPath.
    SetRegistryRoot("Other Company", "Other Product");
    EXPECT_TRUE(WriteDWORD("Settings", "Port", 81));
    px::RegKey key;
    EXPECT_EQ(px::RegKey::Root().Open("SOFTWARE\\Other Company\\Other Product\\Settings", key), px::ERROR_SUCCESS);
    EXPECT_EQ(ChildPath("Services", "WWW"), "Services\\WWW");
}

TEST_F(RegistryAccessTest, ReadingBelowAMissingKeyGivesTheDefaultAndCreatesTheKey)
{
    EXPECT_EQ(ReadDWORD("Services\\WWW", "Port", 8080), 8080u);
    EXPECT_EQ(ReadText("ErrorStrings\\SocketErrors", "10061", "refused"), "refused");
    EXPECT_EQ(ReadDouble("Cache", "Ratio", 0.25), 0.25);
    for (const char* path : {"Services\\WWW", "ErrorStrings\\SocketErrors", "Cache"}) {
        px::RegKey key;
        ASSERT_EQ(OpenBelowRoot(path, &key), px::ERROR_SUCCESS) << path;
        px::RegKeyInfo info;
        ASSERT_EQ(key.QueryInfo(&info), px::ERROR_SUCCESS);
        // No values: the default goes back to the caller but is not stored.
        EXPECT_EQ(info.values, 0u);
        EXPECT_EQ(info.subKeys, 0u);
    }
}

// Size decides, not the type. Four bytes are taken lowest first, so 1, 2, 3, 4 gives 0x04030201
// and "abc" with its zero gives 0x00636261; two, five or no bytes give the default, 99.
TEST_F(RegistryAccessTest, ReadDWORDTakesAnyTypeOfFourBytes)
{
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
        std::uint32_t expected;
    } cases[] = {
        {"Dword", px::REG_DWORD, {0x1f, 0, 0, 0}, 31},
        {"Binary", px::REG_BINARY, {1, 2, 3, 4}, 0x04030201},
        {"Text", px::REG_SZ, {'a', 'b', 'c', 0}, 0x00636261},
        {"Short", px::REG_DWORD, {7, 0}, 99},          // would leave bytes undefined
        {"Long", px::REG_BINARY, {1, 2, 3, 4, 5}, 99},  // does not fit
        {"Empty", px::REG_BINARY, {}, 99},
    };
    for (const Case& c : cases)
        SetRaw("Types", c.name, c.type, c.data);
    for (const Case& c : cases)
        EXPECT_EQ(ReadDWORD("Types", c.name, 99), c.expected) << c.name;
    EXPECT_EQ(ReadDWORD("Types", "Missing", 99), 99u);
}

TEST_F(RegistryAccessTest, WritesRoundTripWithTheirRegistryTypes)
{
    ASSERT_TRUE(WriteDWORD("Settings", "SessionTimeout", 0xFFFFFFFFu));
    ASSERT_TRUE(WriteText("Settings", std::string("LogFileDirectory"), std::string("Logs\\WWW")));
    // An empty text is a real value and is stored; std::nullopt is what deletes.
    ASSERT_TRUE(WriteText("Settings", std::string("Empty"), std::string()));
    ASSERT_TRUE(WriteDouble("Settings", "Rate", -1.5e300));
    EXPECT_EQ(ReadDWORD("Settings", "SessionTimeout", 0), 0xFFFFFFFFu);
    EXPECT_EQ(ReadText("Settings", "LogFileDirectory", "x"), "Logs\\WWW");
    EXPECT_EQ(ReadText("Settings", "Empty", "x"), "");
    EXPECT_EQ(ReadDouble("Settings", "Rate", 0), -1.5e300);

    px::RegKey key = OpenSettingsKey("Settings");
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(key.QueryValue("LogFileDirectory", &type, &data), px::ERROR_SUCCESS);
    EXPECT_EQ(type, px::REG_SZ);
    // Eight characters of Logs\WWW plus the terminating zero, which is stored too.
    EXPECT_EQ(data.size(), 9u);
    EXPECT_EQ(data.back(), 0);
    ASSERT_EQ(key.QueryValue("Rate", &type, &data), px::ERROR_SUCCESS);
    EXPECT_EQ(type, px::REG_BINARY);
    // ASSERT rather than EXPECT, because the memcpy below reads eight bytes from data.
    ASSERT_EQ(data.size(), 8u);
    double stored;
    std::memcpy(&stored, data.data(), 8);
    EXPECT_EQ(stored, -1.5e300);

    // A double needs exactly eight bytes; text stops at its first zero byte.
    SetRaw("Settings", "Odd", px::REG_BINARY, {1, 2, 3, 4});
    EXPECT_EQ(ReadDouble("Settings", "Odd", 2.5), 2.5);
    SetRaw("Settings", "Unterminated", px::REG_SZ, {'a', 'b'});
    SetRaw("Settings", "Embedded", px::REG_SZ, {'a', 0, 'b', 0});
    EXPECT_EQ(ReadText("Settings", "Unterminated", "x"), "ab");
    EXPECT_EQ(ReadText("Settings", "Embedded", "x"), "a");
}

TEST_F(RegistryAccessTest, WriteTextWithoutTextDeletesTheValueAndWithoutNameTheKey)
{
    ASSERT_TRUE(WriteText("Locations\\Location0", std::string("Name"), std::string("Office")));
    EXPECT_TRUE(WriteText("Locations\\Location0", std::string("Name"), std::nullopt));
    EXPECT_EQ(ReadText("Locations\\Location0", "Name", "gone"), "gone");
    // The value is already gone, so a second deletion reports false.
    EXPECT_FALSE(WriteText("Locations\\Location0", std::string("Name"), std::nullopt));

    // The key with no name; refused while it has sub-keys.
    EXPECT_FALSE(WriteText("Locations", std::nullopt, std::nullopt));
    EXPECT_TRUE(Exists("Locations\\Location0"));
    // Without a name the text plays no part: the key is deleted even though a text is passed.
    EXPECT_TRUE(WriteText("Locations\\Location0", std::nullopt, std::string("ignored")));
    EXPECT_FALSE(Exists("Locations\\Location0"));
    EXPECT_TRUE(WriteText("Locations", std::nullopt, std::nullopt));
    EXPECT_FALSE(Exists("Locations"));
    EXPECT_FALSE(WriteText("Locations", std::nullopt, std::nullopt));
}

TEST_F(RegistryAccessTest, DeleteKeyTreeRemovesEveryLevel)
{
    ASSERT_TRUE(WriteDWORD("Services\\WWW", "Port", 80));
    ASSERT_TRUE(WriteDWORD("Services\\WWW\\AccessRights", "Count", 2));
    ASSERT_TRUE(WriteText("Services\\WWW\\AccessRights\\Recipient0", std::string("Name"), std::string("Everyone")));
    ASSERT_TRUE(WriteText("Services\\WWW\\AccessRights\\Recipient1", std::string("Name"), std::string("Admins")));
    ASSERT_TRUE(WriteDWORD("Services\\SOCKS", "Port", 1080));

    // Key names match in any letter case, so the lower-case path removes Services\WWW with its two
    // levels below, while the sibling SOCKS stays.
    DeleteKeyTree("services\\www");
    EXPECT_FALSE(Exists("Services\\WWW"));
    EXPECT_TRUE(Exists("Services\\SOCKS"));
    EXPECT_EQ(EnumerateSubKeys("Services"), std::vector<std::string>{"SOCKS"});
}

// Unlike the reads, deleting must not create the missing key or its parents on the way.
TEST_F(RegistryAccessTest, DeleteKeyTreeOfAMissingKeyLeavesNothing)
{
    DeleteKeyTree("NeverThere");
    DeleteKeyTree("Missing\\Deeper\\Deepest");
    EXPECT_FALSE(Exists("NeverThere"));
    EXPECT_FALSE(Exists("Missing"));
    EXPECT_TRUE(EnumerateSubKeys("").empty());
}

TEST_F(RegistryAccessTest, SubKeysComeInRegistryOrder)
{
    for (unsigned i = 0; i < 12; ++i)
        ASSERT_TRUE(WriteDWORD(ChildPath("RequestFilter", "Filter" + std::to_string(i)), "Type", i));
    // Names sort as text: Filter10 precedes Filter2 because '1' is less than '2'. Creation order,
    // 0 to 11, plays no part.
    std::vector<std::string> expected = {"Filter0", "Filter1", "Filter10", "Filter11", "Filter2", "Filter3",
                                         "Filter4", "Filter5", "Filter6", "Filter7", "Filter8", "Filter9"};
    EXPECT_EQ(EnumerateSubKeys("RequestFilter"), expected);
    // Enumerating creates a missing key just as reading does, and returns an empty list.
    EXPECT_TRUE(EnumerateSubKeys("Empty\\Collection").empty());
    EXPECT_TRUE(Exists("Empty\\Collection"));
}

TEST_F(RegistryAccessTest, ThreadsReadAndWriteWithoutALockOfTheirOwn)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop changes it; the counter is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([t, &wrong] {
            std::string path = "Sessions\\S" + std::to_string(t);
            for (std::uint32_t i = 0; i < 50; ++i) {
                // A failed write skips the read and counts once. The default 999 lies outside 0 to
                // 49, so a lost value cannot pass for a match.
                if (!WriteDWORD(path, "Count", i) || ReadDWORD(path, "Count", 999) != i)
                    ++wrong;
                if (ReadText("Settings", "Shared", "d") != "d")
                    ++wrong;
            }
            // Each thread removes its own key while others may still be writing beside it under
            // Sessions.
            DeleteKeyTree(path);
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(EnumerateSubKeys("Sessions").empty());
}

} // namespace
