/*
 * Checks the ordered list of locations that maps a client address to a user name. The first
 * location whose filter matches decides, so position is meaning: Promote and Demote change the
 * outcome, and saving has to preserve it. In the registry the position is the number in the key
 * name, which lets a loaded array have empty positions that searching, moving and saving must step
 * over. The archive form carries the same locations as one stream, and either kind of load
 * replaces what the array held.
 */
#include "policy/LocationArray.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The pattern at each position ("" for an empty one).
std::vector<std::string> Names(const CLocationArray& array)
{
    // The guard is taken before the size is read and held until the return, so the whole walk sees
    // one state of the array.
    CLocationArray::Guard lock(array);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < array.GetSize(); ++i) {
        const auto* location = px::DynamicCast<CLocation>(array.GetAt(i));
        // Empty positions are kept as "" so that the tests can compare exact positions and not
        // just the order.
        names.push_back(location != nullptr ? location->GetName() : "");
    }
    return names;
}

using Strings = std::vector<std::string>;

} // namespace

TEST(Location, FirstMatchingLocationNamesTheUser)
{
    CLocationArray locations;
    locations.AddLocation(new CLocation("192.168.1.*", "A"));
    locations.AddLocation(new CLocation("192.168.*.*", "B"));
    EXPECT_EQ(locations.UserForAddress("192.168.1.7"), "A");
    EXPECT_EQ(locations.UserForAddress("192.168.2.7"), "B");
    EXPECT_EQ(locations.UserForAddress("10.0.0.1"), "");

    EXPECT_TRUE(locations.Promote("192.168.*.*"));
    EXPECT_EQ(locations.UserForAddress("192.168.1.7"), "B");
    EXPECT_EQ(Names(locations), (Strings{"192.168.*.*", "192.168.1.*"}));

    // Nothing moves past the ends.
    EXPECT_FALSE(locations.Promote("192.168.*.*"));
    EXPECT_FALSE(locations.Demote("192.168.1.*"));
    EXPECT_FALSE(locations.Promote("no such location"));
    EXPECT_TRUE(locations.Demote("192.168.*.*"));
    EXPECT_EQ(Names(locations), (Strings{"192.168.1.*", "192.168.*.*"}));
    EXPECT_EQ(locations.UserForAddress("192.168.1.7"), "A");
}

TEST(Location, FindAndDelete)
{
    CLocationArray locations;
    locations.AddLocation(new CLocation("10.*.*.*", "A"));
    locations.AddLocation(new CLocation("10.1.*.*", "B"));
    locations.AddLocation(new CLocation("10.1.1.*", "C"));
    // A null location takes no position: the list below has no empty name in it.
    locations.AddLocation(nullptr);
    ASSERT_NE(locations.FindLocation("10.1.*.*"), nullptr);
    EXPECT_EQ(locations.FindLocation("10.1.*.*")->m_Username, "B");
    EXPECT_EQ(locations.FindLocation("10.1.*"), nullptr); // exact names only

    EXPECT_TRUE(locations.DeleteLocation("10.1.*.*"));
    EXPECT_FALSE(locations.DeleteLocation("10.1.*.*"));
    // Deleting closes the gap, so the location behind the deleted one moves forward by one
    // position.
    EXPECT_EQ(Names(locations), (Strings{"10.*.*.*", "10.1.1.*"}));
    locations.DeleteAll();
    EXPECT_EQ(locations.GetSize(), 0u);
}

TEST(Location, SparsePositionsFromTheRegistry)
{
    TempMachine machine;
    CLocation("192.168.1.*", "A").SaveToRegistry("Locations\\Location0");
    CLocation("192.168.*.*", "B").SaveToRegistry("Locations\\Location3");
    WriteText("Locations\\Location3", std::string("Username"), std::nullopt); // belongs to Guest
    WriteText("Locations\\Stray", std::string("Filter"), std::string("*.*.*.*"));

    CLocationArray locations;
    locations.LoadFromRegistry("Locations");
    // Location3 goes to position 3, not to the next free one, which leaves positions 1 and 2
    // empty.
    EXPECT_EQ(Names(locations), (Strings{"192.168.1.*", "", "", "192.168.*.*"}));
    EXPECT_EQ(locations.UserForAddress("192.168.2.7"), "Guest");
    EXPECT_EQ(locations.UserForAddress("192.168.1.7"), "A");
    EXPECT_EQ(locations.UserForAddress("10.0.0.1"), "");
    EXPECT_NE(locations.FindLocation("192.168.*.*"), nullptr);

    // Promote and Demote move past empty positions.
    EXPECT_TRUE(locations.Promote("192.168.*.*"));
    // The two locations trade positions 3 and 0. The gaps stay where they were, so a single
    // Promote is enough to change which one is asked first.
    EXPECT_EQ(Names(locations), (Strings{"192.168.*.*", "", "", "192.168.1.*"}));
    EXPECT_TRUE(locations.Demote("192.168.*.*"));
    EXPECT_EQ(Names(locations), (Strings{"192.168.1.*", "", "", "192.168.*.*"}));

    // The save skips the empty positions and leaves no key that holds no location.
    locations.SaveToRegistry("Locations");
    EXPECT_EQ(EnumerateSubKeys("Locations"), (Strings{"Location0", "Location3"}));
    // The user that was filled in by the load is now written out, so the key has a Username value
    // again.
    EXPECT_EQ(ReadText("Locations\\Location3", "Username", ""), "Guest");
    EXPECT_EQ(ReadText("Locations\\Location0", "InternalFilter", ""), "192168001???");

    // Loading again gives the same array, not one with anything added.
    locations.LoadFromRegistry("Locations");
    EXPECT_EQ(Names(locations), (Strings{"192.168.1.*", "", "", "192.168.*.*"}));
}

TEST(Location, DeletedLocationStaysDeletedAfterSaveAndLoad)
{
    TempMachine machine;
    CLocationArray locations;
    locations.AddLocation(new CLocation("10.0.0.*", "A"));
    locations.AddLocation(new CLocation("10.0.1.*", "B"));
    locations.AddLocation(new CLocation("10.0.2.*", "C"));
    locations.SaveToRegistry("Locations");
    ASSERT_TRUE(locations.DeleteLocation("10.0.0.*"));
    // The array is now shorter than what the first save wrote: B moves to position 0 and C to 1.
    // If this save left Location2 behind, the load would bring C back a second time.
    locations.SaveToRegistry("Locations");

    CLocationArray back;
    // This location exists only in memory and has to be gone after the load.
    back.AddLocation(new CLocation("1.1.1.1", "unsaved"));
    back.LoadFromRegistry("Locations");
    EXPECT_EQ(Names(back), (Strings{"10.0.1.*", "10.0.2.*"}));
}

TEST(Location, ArchiveRoundTrip)
{
    CLocationArray locations;
    locations.AddLocation(new CLocation("192.168.1.*", "A"));
    locations.AddLocation(new CLocation("10.*5.1*.7", "B"));
    px::Archive out;
    locations.Serialize(out);

    CLocationArray back;
    back.AddLocation(new CLocation("1.1.1.1", "old"));
    px::Archive in = px::Archive::ForLoading(out.Bytes());
    back.Serialize(in);
    // The load must consume exactly what the save wrote, since further data may follow in the same
    // archive.
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(Names(back), (Strings{"192.168.1.*", "10.*5.1*.7"}));
    EXPECT_EQ(back.FindLocation("10.*5.1*.7")->m_Filter.GetInternalFilter(), "010??51??007");
    EXPECT_EQ(back.UserForAddress("10.25.100.7"), "B");

    // A location's own form: InternalFilter, Filter, Username.
    px::Archive one;
    CLocation("1.2.3.4", "Bob").Serialize(one);
    const std::vector<std::uint8_t> expected = {12, '0', '0', '1', '0', '0', '2', '0', '0', '3',
                                                '0', '0', '4', 7, '1', '.', '2', '.', '3', '.',
                                                '4', 3, 'B', 'o', 'b'};
    EXPECT_EQ(std::vector<std::uint8_t>(one.Bytes().begin(), one.Bytes().end()), expected);

    // A truncated upload is swallowed and keeps what was read.
    std::vector<std::uint8_t> cut(out.Bytes().begin(), out.Bytes().end());
    // The missing two bytes belong to the second location, which is therefore incomplete and not
    // added. The first was read whole and stays.
    cut.resize(cut.size() - 2);
    CLocationArray partial;
    px::Archive cutIn = px::Archive::ForLoading(cut);
    EXPECT_NO_THROW(partial.Serialize(cutIn));
    EXPECT_EQ(Names(partial), (Strings{"192.168.1.*"}));
}
