#include "platform/Registry.h"

#include "support/ChildProcess.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace px;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    TempMachine machine;

    // A failed Create is reported with its path but does not stop the test, because a helper that
    // returns a key cannot use ASSERT.
    RegKey MustCreate(const std::string& path)
    {
        RegKey key;
        EXPECT_EQ(RegKey::Root().Create(path, key), ERROR_SUCCESS) << path;
        return key;
    }

    // Counts the index up until EnumValue returns something other than success. An error ends the
    // list just as its real end does, so callers compare the result with a full expected list.
    static std::vector<std::string> ValueNames(const RegKey& key)
    {
        std::vector<std::string> names;
        std::string name;
        for (std::uint32_t i = 0; key.EnumValue(i, &name) == ERROR_SUCCESS; ++i)
            names.push_back(name);
        return names;
    }

    // Copies by length, so NUL characters inside the string are kept. Callers have to build the
    // string with an explicit length for that.
    static std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase)
{
    bool created = false;
    RegKey first;
    ASSERT_EQ(RegKey::Root().Create("SOFTWARE\\Orlo Software\\MixedCase", first, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);

    RegKey again;
    // Creating a key that exists opens it and clears the created flag; the spelling given here
    // does not replace the stored one.
    ASSERT_EQ(RegKey::Root().Create("software\\ORLO SOFTWARE\\mixedcase", again, &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);
    std::string name;
    ASSERT_EQ(again.QueryName(&name), ERROR_SUCCESS);
    EXPECT_EQ(name, "MixedCase");

    ASSERT_EQ(first.SetDWORD("SessionTimeout", 30), ERROR_SUCCESS);
    // Written through the second handle and under another spelling, this must replace the 30 and
    // not add a second value.
    ASSERT_EQ(again.SetDWORD("SESSIONTIMEOUT", 60), ERROR_SUCCESS);
    std::uint32_t value = 0;
    ASSERT_EQ(first.QueryDWORD("sessiontimeout", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 60u);
    EXPECT_EQ(ValueNames(first), std::vector<std::string>{"SessionTimeout"});

    RegKey parent;
    ASSERT_EQ(RegKey::Root().Open("SOFTWARE\\orlo software", parent), ERROR_SUCCESS);
    std::vector<std::string> children;
    ASSERT_EQ(parent.SubKeyNames(&children), ERROR_SUCCESS);
    EXPECT_EQ(children, std::vector<std::string>{"MixedCase"});

    // Folding is ASCII only: bytes of 0x80 and above are names as they are.
    RegKey upper, lower;
    ASSERT_EQ(parent.Create("\xC9t\xC9", upper, &created), ERROR_SUCCESS);
    // If C9 and E9 were folded together, this call would open the key made just before and created
    // would be false.
    ASSERT_EQ(parent.Create("\xE9t\xE9", lower, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
}

TEST_F(RegistryTest, EnumeratesInCaseInsensitiveNameOrder)
{
    RegKey key = MustCreate("SOFTWARE\\Order");
    // Created out of order and in mixed case. Digits compare as text, not as numbers: "filter10"
    // comes before "Filter2" because '1' is less than '2'.
    const std::vector<std::string> created = {"Filter2", "filter10", "Filter0", "_under", "Ax",
                                              "FILTER1", "b", "Filter11"};
    // Each name is used for a subkey and for a value, so one expected list serves both
    // enumerations.
    for (const std::string& name : created) {
        RegKey child;
        ASSERT_EQ(key.Create(name, child), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORD(name, 1), ERROR_SUCCESS);
    }
    ASSERT_EQ(key.SetString("", "default"), ERROR_SUCCESS);
    // Upper-case comparison, as the Windows registry: "_" (0x5F) sorts after
    // the letters.
    const std::vector<std::string> expected = {"Ax", "b", "Filter0", "FILTER1", "filter10",
                                               "Filter11", "Filter2", "_under"};
    std::vector<std::string> byIndex;
    std::string name;
    std::uint32_t err;
    std::uint32_t i = 0;
    // The error that ends the loop is kept, to tell the regular end of the list from a failure.
    while ((err = key.EnumKey(i++, &name)) == ERROR_SUCCESS)
        byIndex.push_back(name);
    EXPECT_EQ(err, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(byIndex, expected);
    std::vector<std::string> all;
    ASSERT_EQ(key.SubKeyNames(&all), ERROR_SUCCESS);
    EXPECT_EQ(all, expected);

    std::vector<std::string> values = expected;
    values.insert(values.begin(), ""); // the default value comes first
    EXPECT_EQ(ValueNames(key), values);

    RegKeyInfo info;
    ASSERT_EQ(key.QueryInfo(&info), ERROR_SUCCESS);
    EXPECT_EQ(info.subKeys, 8u);
    // Eight named values and the default one.
    EXPECT_EQ(info.values, 9u);
    // The longest names, such as "filter10", have 8 characters. Name lengths leave out the
    // terminator, while the data length below includes it.
    EXPECT_EQ(info.maxSubKeyNameLength, 8u);
    EXPECT_EQ(info.maxValueDataLength, 8u); // "default" and its terminator
}

TEST_F(RegistryTest, DeletingAKeyWithSubKeysIsRefused)
{
    RegKey parent = MustCreate("SOFTWARE\\Parent");
    MustCreate("SOFTWARE\\Parent\\Child");
    ASSERT_EQ(parent.SetDWORD("x", 1), ERROR_SUCCESS);

    // DeleteKey does not descend into subkeys: it refuses and leaves parent and child as they
    // were.
    EXPECT_EQ(RegKey::Root().DeleteKey("SOFTWARE\\Parent"), ERROR_ACCESS_DENIED);
    RegKey check;
    EXPECT_EQ(RegKey::Root().Open("SOFTWARE\\Parent\\Child", check), ERROR_SUCCESS);

    EXPECT_EQ(parent.DeleteKey("Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegKey::Root().DeleteKey("software\\parent"), ERROR_SUCCESS); // values go with it
    EXPECT_EQ(RegKey::Root().Open("SOFTWARE\\Parent", check), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegKey::Root().DeleteKey("SOFTWARE\\Parent"), ERROR_FILE_NOT_FOUND);
    // An empty path names the key itself, here the root, which neither DeleteKey nor DeleteTree
    // will remove.
    EXPECT_EQ(RegKey::Root().DeleteKey(""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegKey::Root().DeleteTree(""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ValuesComeBackWithTheirTypeAndBytes)
{
    RegKey key = MustCreate("SOFTWARE\\Types");
    // Holds each byte value once, so NULs and bytes above 0x7F are covered.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> big(1 << 20, 0xA5);
    // The string cases give their length explicitly so that the terminator is part of the data, as
    // in "hello" with 6 bytes. The table also holds an empty value, a value of 1 MiB, a type given
    // as a bare number and the unnamed default value.
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"Text", REG_SZ, Bytes(std::string("hello\0", 6))},
        {"Expand", REG_EXPAND_SZ, Bytes(std::string("%TEMP%\\x\0", 9))},
        {"Number", REG_DWORD, {0x1f, 0, 0, 0}},
        {"Double", REG_BINARY, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"Empty", REG_BINARY, {}},
        {"AllBytes", REG_BINARY, all},
        {"Big", REG_BINARY, big},
        {"Other", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"", REG_SZ, Bytes(std::string("\0", 1))},
    };
    for (const Case& c : cases)
        ASSERT_EQ(key.SetValue(c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    Registry::Reopen(); // from the file, not from anything cached
    // Reopen made the old handle invalid, so the key has to be opened again before it is read.
    ASSERT_EQ(RegKey::Root().Open("SOFTWARE\\Types", key), ERROR_SUCCESS);
    for (const Case& c : cases) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        ASSERT_EQ(key.QueryValue(c.name, &type, &data), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    std::string text;
    ASSERT_EQ(key.QueryString("Text", &text), ERROR_SUCCESS);
    // QueryString drops the terminator that the raw bytes include.
    EXPECT_EQ(text, "hello");
    std::uint32_t number = 0;
    ASSERT_EQ(key.QueryDWORD("Number", &number), ERROR_SUCCESS);
    EXPECT_EQ(number, 31u);
    // Eight bytes of REG_BINARY are refused, not cut down to 32 bits.
    EXPECT_EQ(key.QueryDWORD("Double", &number), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(key.DeleteValue("text"), ERROR_SUCCESS);
    EXPECT_EQ(key.DeleteValue("Text"), ERROR_FILE_NOT_FOUND);
    // With both outputs null the query only tells whether the value exists.
    EXPECT_EQ(key.QueryValue("Text", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BufferQueryReportsTheSizeAndNeverOverruns)
{
    RegKey key = MustCreate("SOFTWARE\\Buffer");
    ASSERT_EQ(key.SetString("Name", "0123456789"), ERROR_SUCCESS);

    std::uint32_t type = 0, size = 0;
    // Without a buffer the call succeeds and only reports the size: ten digits and the terminator
    // make 11.
    ASSERT_EQ(key.QueryValue("Name", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 11u);

    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    // The size goes in as the room available and comes back as the room needed: 4 in, 11 out. When
    // the room is too small nothing is copied, not even the first 4 bytes, which the loop below
    // verifies.
    size = 4;
    EXPECT_EQ(key.QueryValue("Name", &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 11u);
    for (char c : buffer)
        EXPECT_EQ(c, 'Z');

    size = sizeof buffer;
    ASSERT_EQ(key.QueryValue("Name", &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 11u);
    EXPECT_STREQ(buffer, "0123456789");
    // Index 11 is the first byte after the copied data and must still hold the fill, although the
    // buffer had room for 16.
    EXPECT_EQ(buffer[11], 'Z');
}

TEST_F(RegistryTest, HandlesOfADeletedKeyStayDeleted)
{
    RegKey held = MustCreate("SOFTWARE\\Doomed");
    ASSERT_EQ(held.SetDWORD("x", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegKey::Root().DeleteKey("SOFTWARE\\Doomed"), ERROR_SUCCESS);
    // Even a new key of the same name is not the one the handle named.
    RegKey reborn = MustCreate("SOFTWARE\\Doomed");

    std::uint32_t value;
    std::string name;
    RegKey child;
    RegKeyInfo info;
    // From here on, reads, writes and enumeration through the old handle fail alike, although a
    // key with the same path exists again.
    EXPECT_EQ(held.QueryDWORD("x", &value), ERROR_KEY_DELETED);
    EXPECT_EQ(held.SetDWORD("x", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(held.DeleteValue("x"), ERROR_KEY_DELETED);
    EXPECT_EQ(held.Create("Child", child), ERROR_KEY_DELETED);
    // An empty path would open the key itself once more, which a deleted key refuses too.
    EXPECT_EQ(held.Open("", child), ERROR_KEY_DELETED);
    EXPECT_EQ(held.EnumKey(0, &name), ERROR_KEY_DELETED);
    EXPECT_EQ(held.EnumValue(0, &name), ERROR_KEY_DELETED);
    EXPECT_EQ(held.QueryInfo(&info), ERROR_KEY_DELETED);
    // The new key starts empty and does not take over the values of the deleted one.
    EXPECT_EQ(reborn.QueryDWORD("x", &value), ERROR_FILE_NOT_FOUND);

    RegKey closed;
    // A handle that was never opened gives a different error from one whose key was deleted.
    EXPECT_EQ(closed.SetDWORD("x", 1), ERROR_INVALID_HANDLE);

    // After Reopen old handles are refused; the root works in any database.
    Registry::Reopen();
    EXPECT_EQ(reborn.SetDWORD("x", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegKey::Root().Open("SOFTWARE\\Doomed", child), ERROR_SUCCESS);
    // Close (before a fork) keeps handles valid on the same file.
    Registry::Close();
    // Opened after the Reopen, this handle is still good after Close, and the write reaches the
    // registry without an explicit call to open it again.
    EXPECT_EQ(child.SetDWORD("x", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, BadNamesAndSizesAreRefused)
{
    RegKey key = MustCreate("SOFTWARE\\Limits");
    RegKey out;
    // Each part of a path may have 255 characters, and the parts in the middle are checked as
    // well. Control characters and NULs are refused. Leading, doubled and trailing backslashes are
    // skipped, so the last case makes the same key that is opened below as "lead\double\trail".
    struct KeyCase {
        std::string path;
        std::uint32_t expected;
    } keyCases[] = {
        {std::string(255, 'k'), ERROR_SUCCESS},
        {std::string(256, 'k'), ERROR_INVALID_PARAMETER},
        {"a\\" + std::string(256, 'k') + "\\b", ERROR_INVALID_PARAMETER},
        {std::string("tab\there"), ERROR_INVALID_PARAMETER},
        {std::string("nul\0x", 5), ERROR_INVALID_PARAMETER},
        {"\\lead\\\\double\\trail\\", ERROR_SUCCESS},
    };
    for (const KeyCase& c : keyCases)
        EXPECT_EQ(key.Create(c.path, out), c.expected) << c.path.size();
    EXPECT_EQ(key.Open("lead\\double\\trail", out), ERROR_SUCCESS);

    // Builds 512 levels, the deepest path allowed. The backslash at its end adds no level, but the
    // extra "d" in the second Create makes 513.
    std::string deep;
    for (int i = 0; i < 512; ++i)
        deep += "d\\";
    EXPECT_EQ(RegKey::Root().Create(deep, out), ERROR_SUCCESS);
    EXPECT_EQ(RegKey::Root().Create(deep + "d", out), ERROR_INVALID_PARAMETER);

    std::uint8_t byte = 1;
    EXPECT_EQ(key.SetValue(std::string(16383, 'v'), REG_BINARY, &byte, 1), ERROR_SUCCESS);
    EXPECT_EQ(key.SetValue(std::string(16384, 'v'), REG_BINARY, &byte, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetValue(std::string("a\0b", 3), REG_BINARY, &byte, 1), ERROR_INVALID_PARAMETER);
    // A name over the limit is refused by a query too, and not reported as a missing value.
    EXPECT_EQ(key.QueryValue(std::string(16384, 'v'), nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // A null pointer with a size above zero is a bad argument.
    EXPECT_EQ(key.SetValue("data", REG_BINARY, nullptr, 1), ERROR_INVALID_PARAMETER);
    std::vector<std::uint8_t> tooBig(kMaxValueDataLength + 1);
    EXPECT_EQ(key.SetValue("data", REG_BINARY, tooBig), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, FilesAreCreatedWithMode0600WhateverTheUmask)
{
    // A umask of 0 takes no permission bits away, so the 0600 has to come from the mode the files
    // are created with. The umask belongs to the whole process; the checks before it is restored
    // use EXPECT, which does not leave the test early.
    mode_t old = umask(0);
    RegKey key = MustCreate("SOFTWARE\\Secret");
    EXPECT_EQ(key.SetString("Password", "x"), ERROR_SUCCESS);
    umask(old);
    // SQLite keeps recent writes in the "-wal" file and its index in "-shm". Written values can
    // stand in the log as well, so these files need the same mode as the database.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        std::string path = machine.RegistryPath() + suffix;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(RegistryTest, AFileThatIsNoDatabaseGivesAnErrorNotACrash)
{
    // Closed first, so that the file is not overwritten under an open database.
    Registry::Close();
    {
        std::ofstream junk(machine.RegistryPath(), std::ios::binary | std::ios::trunc);
        junk << std::string(8192, 'x');
    }
    Registry::Reopen();
    RegKey key;
    // A run of 'x' is not an SQLite header. Creating and opening both report it as a corrupt
    // registry.
    EXPECT_EQ(RegKey::Root().Create("SOFTWARE", key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegKey::Root().Open("SOFTWARE", key), ERROR_REGISTRY_CORRUPT);
}

TEST_F(RegistryTest, TransactionsCommitAllOrNothing)
{
    RegKey key = MustCreate("SOFTWARE\\Txn");
    // The return value of the function decides: anything but ERROR_SUCCESS undoes the writes made
    // inside, and RunTransaction hands the same code back to its caller.
    std::uint32_t result = Registry::RunTransaction([&] {
        key.SetDWORD("a", 1);
        RegKey sub;
        key.Create("Sub", sub);
        return ERROR_INVALID_PARAMETER;
    });
    EXPECT_EQ(result, ERROR_INVALID_PARAMETER);
    RegKey sub;
    EXPECT_EQ(key.QueryValue("a", nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Open("Sub", sub), ERROR_FILE_NOT_FOUND);

    // The exception reaches the caller after the writes are undone. The lambda needs its return
    // type spelled out because it has no return statement to deduce it from.
    EXPECT_THROW(Registry::RunTransaction([&]() -> std::uint32_t {
                     key.SetDWORD("a", 1);
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_EQ(key.QueryValue("a", nullptr, nullptr), ERROR_FILE_NOT_FOUND);

    // A failed operation inside a transaction undoes only itself.
    result = Registry::RunTransaction([&] {
        key.SetDWORD("b", 2);
        // The first part "ok" is a valid name and the second is too long. The call must not leave
        // "ok" behind, while "b", written before it in the same transaction, is kept.
        EXPECT_EQ(key.Create("ok\\" + std::string(300, 'x'), sub), ERROR_INVALID_PARAMETER);
        return ERROR_SUCCESS;
    });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(key.QueryValue("b", nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(key.Open("ok", sub), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kValues = 100;
    RegKey shared = MustCreate("SOFTWARE\\Shared");
    ASSERT_EQ(shared.SetDWORD("Counter", 0), ERROR_SUCCESS);
    // Threads only count their failures in an atomic, and the main thread checks the sum after
    // joining them all.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. The handle
        // "shared" is captured by reference, so all eight threads use the same object at once.
        threads.emplace_back([&, t] {
            RegKey own;
            if (RegKey::Root().Create("SOFTWARE\\Thread" + std::to_string(t), own) != ERROR_SUCCESS)
                ++failures;
            for (int i = 0; i < kValues; ++i) {
                // The value carries the number of its thread: thread 3 writes 3042 into V42, so a
                // write that landed in another thread's key would show up below.
                if (own.SetDWORD("V" + std::to_string(i), static_cast<std::uint32_t>(t * 1000 + i)) != ERROR_SUCCESS)
                    ++failures;
                std::vector<std::string> names;
                if (shared.SubKeyNames(&names) != ERROR_SUCCESS)
                    ++failures;
                // Each thread does this for 10 of its 100 values, which makes 80 increments over 8
                // threads. A lost update would leave the counter lower.
                if (i % 10 == 0) {
                    // Read-modify-write made safe by a transaction.
                    std::uint32_t r = Registry::RunTransaction([&] {
                        std::uint32_t n = 0;
                        std::uint32_t e = shared.QueryDWORD("Counter", &n);
                        return e != ERROR_SUCCESS ? e : shared.SetDWORD("Counter", n + 1);
                    });
                    if (r != ERROR_SUCCESS)
                        ++failures;
                }
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    std::uint32_t counter = 0;
    ASSERT_EQ(shared.QueryDWORD("Counter", &counter), ERROR_SUCCESS);
    EXPECT_EQ(counter, static_cast<std::uint32_t>(kThreads * kValues / 10));
    for (int t = 0; t < kThreads; ++t) {
        RegKey own;
        ASSERT_EQ(RegKey::Root().Open("SOFTWARE\\Thread" + std::to_string(t), own), ERROR_SUCCESS);
        RegKeyInfo info;
        ASSERT_EQ(own.QueryInfo(&info), ERROR_SUCCESS);
        EXPECT_EQ(info.values, static_cast<std::uint32_t>(kValues));
        std::uint32_t v = 0;
        ASSERT_EQ(own.QueryDWORD("V42", &v), ERROR_SUCCESS);
        EXPECT_EQ(v, static_cast<std::uint32_t>(t * 1000 + 42));
    }
}

// A child writes as fast as it can and reports each write that returned; it
// is killed in the middle. Every reported write must be in the file, and each
// two-value transaction must be there whole or not at all.
TEST_F(RegistryTest, EveryReturnedWriteSurvivesAKill)
{
    RegKey base = MustCreate("SOFTWARE\\Durable");
    Registry::Close(); // no open database across fork
    // The loop in the child has no end of its own: it stops by the kill, or with code 2 or 3 if a
    // registry call fails.
    ForkedChild child([](ForkedChild& self) {
        RegKey key;
        if (RegKey::Root().Create("SOFTWARE\\Durable", key) != ERROR_SUCCESS)
            return 2;
        for (std::uint32_t i = 0;; ++i) {
            std::string name = "V" + std::to_string(i);
            // B is the bitwise complement of A, so a later check can tell from the pair alone that
            // both values belong to the same write.
            std::uint32_t err = Registry::RunTransaction([&] {
                RegKey sub;
                std::uint32_t e = key.Create(name, sub);
                if (e == ERROR_SUCCESS)
                    e = sub.SetDWORD("A", i);
                if (e == ERROR_SUCCESS)
                    e = sub.SetDWORD("B", ~i);
                return e;
            });
            // The number is reported only after the transaction and this separate write have both
            // returned. A kill in between leaves a subkey whose number was never reported.
            if (err != ERROR_SUCCESS || key.SetDWORD(name, i) != ERROR_SUCCESS)
                return 3;
            self.Report(std::to_string(i));
        }
    });
    std::vector<std::uint32_t> reported;
    std::string line;
    // Waits for 150 reports, so the kill comes while the child is still writing.
    while (reported.size() < 150 && child.ReadLine(&line))
        reported.push_back(static_cast<std::uint32_t>(std::stoul(line)));
    child.Kill();
    while (child.ReadLine(&line)) // what was in the pipe when it died
        reported.push_back(static_cast<std::uint32_t>(std::stoul(line)));
    // A killed child gives -1, which sets it apart from the child's own codes 2 and 3.
    EXPECT_EQ(child.Wait(), -1);
    ASSERT_GE(reported.size(), 150u);

    // The handle from before is invalid after this, so the key is opened again and read from what
    // the child left behind.
    Registry::Reopen();
    EXPECT_EQ(Registry::CheckIntegrity(), "ok");
    ASSERT_EQ(RegKey::Root().Open("SOFTWARE\\Durable", base), ERROR_SUCCESS);
    for (std::uint32_t i : reported) {
        std::string name = "V" + std::to_string(i);
        std::uint32_t v = 0;
        ASSERT_EQ(base.QueryDWORD(name, &v), ERROR_SUCCESS) << name;
        EXPECT_EQ(v, i);
    }
    std::vector<std::string> subs;
    ASSERT_EQ(base.SubKeyNames(&subs), ERROR_SUCCESS);
    // There may be more subkeys than reports, because the child can die after a commit and before
    // it reports it.
    EXPECT_GE(subs.size(), reported.size());
    // Goes through all subkeys, including those never reported: even there both values must exist
    // and match.
    for (const std::string& name : subs) {
        RegKey sub;
        ASSERT_EQ(base.Open(name, sub), ERROR_SUCCESS);
        std::uint32_t a = 0, b = 0;
        ASSERT_EQ(sub.QueryDWORD("A", &a), ERROR_SUCCESS) << name;
        ASSERT_EQ(sub.QueryDWORD("B", &b), ERROR_SUCCESS) << name;
        EXPECT_EQ(b, ~a) << name;
    }
}

TEST_F(RegistryTest, TwoProcessesWriteAtOnce)
{
    constexpr int kValues = 60;
    constexpr int kIncrements = 30;
    RegKey shared = MustCreate("SOFTWARE\\TwoWriters");
    ASSERT_EQ(shared.SetDWORD("Counter", 0), ERROR_SUCCESS);
    // The database is closed before the forks, and each child opens the key for itself.
    Registry::Close();
    // Makes the function for one child. The number is captured by value and becomes part of the
    // value names, such as P0_5 and P1_5, so the children share only the counter.
    auto body = [](int who) {
        return [who](ForkedChild&) {
            RegKey key;
            if (RegKey::Root().Open("SOFTWARE\\TwoWriters", key) != ERROR_SUCCESS)
                return 2;
            for (int i = 0; i < kValues; ++i) {
                if (key.SetDWORD("P" + std::to_string(who) + "_" + std::to_string(i), static_cast<std::uint32_t>(i)) != ERROR_SUCCESS)
                    return 3;
                if (i < kIncrements) {
                    // Without the transaction both processes could read the same number and write
                    // the same successor, and one increment would be lost.
                    std::uint32_t r = Registry::RunTransaction([&] {
                        std::uint32_t n = 0;
                        std::uint32_t e = key.QueryDWORD("Counter", &n);
                        return e != ERROR_SUCCESS ? e : key.SetDWORD("Counter", n + 1);
                    });
                    if (r != ERROR_SUCCESS)
                        return 4;
                }
            }
            return 0;
        };
    };
    ForkedChild first(body(0));
    // Started before the first child is waited for, so that the two can overlap.
    ForkedChild second(body(1));
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);

    RegKeyInfo info;
    // The handle was made before Close and still works, since Close leaves handles valid on the
    // same file.
    ASSERT_EQ(shared.QueryInfo(&info), ERROR_SUCCESS);
    // Two times 60 values and the counter itself make 121.
    EXPECT_EQ(info.values, static_cast<std::uint32_t>(2 * kValues + 1));
    std::uint32_t counter = 0;
    ASSERT_EQ(shared.QueryDWORD("Counter", &counter), ERROR_SUCCESS);
    EXPECT_EQ(counter, static_cast<std::uint32_t>(2 * kIncrements));
    EXPECT_EQ(Registry::CheckIntegrity(), "ok");
}

} // namespace

// Settings kept by readers (read on every connection) are read again as soon
// as this process changes anything, and only then.
TEST_F(RegistryTest, TheChangeCountMovesWithEveryChangeAndOnlyThen)
{
    RegKey key = MustCreate("SOFTWARE\\Orlo Software\\Counted");
    ASSERT_EQ(key.SetDWORD("Kept", 1), ERROR_SUCCESS);
    struct Step {
        const char* what;
        std::function<void()> run;
        bool changes;
    };
    const Step steps[] = {
        {"read", [&] { std::uint32_t v; key.QueryDWORD("Kept", &v); }, false},
        {"create an existing key", [&] { MustCreate("SOFTWARE\\Orlo Software\\Counted"); }, false},
        {"read a missing value", [&] { std::uint32_t v; key.QueryDWORD("Missing", &v); }, false},
        {"write", [&] { key.SetDWORD("Kept", 2); }, true},
        {"write the same value", [&] { key.SetDWORD("Kept", 2); }, true},
        {"create a new key", [&] { MustCreate("SOFTWARE\\Orlo Software\\Counted\\Child"); }, true},
        {"delete a value", [&] { key.DeleteValue("Kept"); }, true},
        {"delete a missing value", [&] { key.DeleteValue("Kept"); }, false},
        {"delete a key", [&] { key.DeleteKey("Child"); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::uint64_t before = RegistryChangeCount();
        step.run();
        EXPECT_EQ(RegistryChangeCount() != before, step.changes);
    }
}
