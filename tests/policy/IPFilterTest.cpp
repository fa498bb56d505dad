/*
 * Checks how CIPFilter turns a dotted pattern with wildcards into a compiled string and matches
 * addresses against it. Pattern and address are both brought to three characters per part, so
 * matching is a comparison position by position. The compiled string is stored next to the pattern
 * in the archive and the registry, and loading takes the stored one without compiling again.
 */
#include "policy/IPFilter.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <vector>

TEST(IPFilter, CompileTable)
{
    struct Case {
        const char* pattern;
        const char* compiled;
    };
    const std::vector<Case> cases = {
        {"*.*.*.*", "????????????"},
        {"192.168.1.*", "192168001???"},
        {"192.168.1.1*", "1921680011??"},
        {"10.*5.1*.7", "010??51??007"},
        {"1.2.3.1*5", "0010020031?5"},
        {"*", "???"},
        {"*5", "??5"},
        {"**", "*??"},           // not "*digit": first character and "??"
        {"1234.5.*", "005???"},  // a part of four characters adds nothing
        {"", ""},
        {"1..2", "001002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        CIPFilter f(c.pattern);
        EXPECT_EQ(f.GetInternalFilter(), c.compiled);
        EXPECT_EQ(f.GetFilter(), c.pattern);
    }
    EXPECT_EQ(CIPFilter("10.*5.1*.7").GetInternalFilter().size(), 12u);
}

TEST(IPFilter, MatchTable)
{
    struct Case {
        const char* pattern;
        const char* address;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*.*.*.*", "0.0.0.0", true},
        {"*.*.*.*", "255.255.255.255", true},
        {"*.*.*.*", "10.1.2.3", true},
        {"192.168.1.1*", "192.168.1.100", true},
        {"192.168.1.1*", "192.168.1.150", true},
        {"192.168.1.1*", "192.168.1.199", true},
        {"192.168.1.1*", "192.168.1.1", false},
        {"192.168.1.15", "192.168.1.15", true},
        {"192.168.1.1*", "192.168.1.15", false},
        {"192.168.1.1*", "192.168.1.200", false},
        {"*.*.*.*5", "1.2.3.5", true},
        {"*.*.*.*5", "1.2.3.15", true},
        {"*.*.*.*5", "1.2.3.25", true},
        {"*.*.*.*5", "1.2.3.105", true},
        {"*.*.*.*5", "1.2.3.255", true},
        {"*.*.*.*5", "1.2.3.6", false},
        {"*.*.*.*5", "1.2.3.56", false},
        {"10.*5.1*.7", "10.25.199.7", true},
        {"10.*5.1*.7", "10.5.100.7", true},
        {"10.*5.1*.7", "10.26.100.7", false},
        {"10.*5.1*.7", "10.25.10.7", false},
        {"", "1.2.3.4", true},
        {"", "", true},
        // Addresses that normalise short: positions past their end never match.
        {"*.*.*.*", "1.2.3", false},
        {"192.168.1.*", "192.168.1", false},
        {"*.*.*.*", "", false},
        {"192.168.1.*", "192.168.1.1234", false},
        {"192.*.*.*", "192.168.1.1.9", true},  // extra parts beyond the pattern are not looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.address);
        EXPECT_EQ(CIPFilter(c.pattern).Matches(c.address), c.matches);
    }
}

TEST(IPFilter, NormalisedAddress)
{
    EXPECT_EQ(CIPFilter::NormaliseAddress("192.168.1.5"), "192168001005");
    // The part 3333 has four characters and is dropped, so the 4 takes the third place and the
    // result has nine characters, not twelve.
    EXPECT_EQ(CIPFilter::NormaliseAddress("1.22.3333.4"), "001022004");
    EXPECT_EQ(CIPFilter::NormaliseAddress(""), "");
}

TEST(IPFilter, ArchiveFormIsInternalFilterThenFilter)
{
    CIPFilter f("192.168.1.*");
    px::Archive out;
    f.Serialize(out);
    // Each text is preceded by its length in one byte, 12 for the compiled form and 11 for the
    // pattern.
    std::vector<std::uint8_t> expected = {12};
    for (char c : std::string("192168001???"))
        expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(11);
    for (char c : std::string("192.168.1.*"))
        expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(std::vector<std::uint8_t>(out.Bytes().begin(), out.Bytes().end()), expected);

    px::Archive in = px::Archive::ForLoading(out.Bytes());
    CIPFilter back;
    back.Serialize(in);
    EXPECT_EQ(back.GetFilter(), "192.168.1.*");
    EXPECT_EQ(back.GetInternalFilter(), "192168001???");
}

TEST(IPFilter, RegistryLoadUsesTheStoredCompiledForm)
{
    TempMachine machine;
    CIPFilter f("10.*.*.*");
    f.SaveToRegistry("Locations\\Location0");
    EXPECT_EQ(ReadText("Locations\\Location0", "InternalFilter", ""), "010?????????");
    EXPECT_EQ(ReadText("Locations\\Location0", "Filter", ""), "10.*.*.*");

    // A stored compiled form that disagrees with the pattern is taken as it is.
    WriteText("Locations\\Location0", std::string("InternalFilter"), std::string("011"));
    CIPFilter back;
    back.LoadFromRegistry("Locations\\Location0");
    EXPECT_EQ(back.GetFilter(), "10.*.*.*");
    EXPECT_EQ(back.GetInternalFilter(), "011");
    EXPECT_TRUE(back.Matches("11.0.0.1"));
    EXPECT_FALSE(back.Matches("10.0.0.1"));
}
