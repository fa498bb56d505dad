// Dialer settings and profiles in the registry and in the archive form of the
// remote administration.
#include "DialerTestBed.h"

#include "config/RegistryAccess.h"
#include "net/PasswordScramble.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

namespace {

// Moves dialer settings out of one CDialer and back through two stores: the registry, with
// SaveToRegistry and LoadFromRegistry, and the archive bytes, with StoreSettings and LoadSettings.
// Where a second CDialer does the loading, the compared values can only have come from the store
// and not from memory. Where the same dialer loads again, the tests compare profile pointers,
// because a load updates a profile of the same name in place. The dialer thread is not started
// here, so everything runs on the test's own thread.
class DialerSettings : public DialerFixture {};

TEST_F(DialerSettings, AProfileHasItsDefaultsAndDescriptions)
{
    CDialerProfile profile;
    EXPECT_EQ(profile.m_Name, "New Dialer Profile");
    EXPECT_EQ(profile.m_AutoConnect, 1u);
    EXPECT_EQ(profile.m_AutoDisconnect, 1u);
    EXPECT_EQ(profile.m_DisconnectAfter, 180u);
    EXPECT_EQ(profile.m_Retries, 3u);
    EXPECT_EQ(profile.m_AccessRights.GetDescription(), "Users can use this dialer account");
    // The text is built from the user name and the phonebook entry in m_ProfileName, not from
    // m_Name. It ends in a space when the profile is enabled, since "(disabled)" would follow
    // there.
    profile.m_Username = "alice";
    profile.m_ProfileName = "Provider";
    EXPECT_EQ(profile.GetDescription(), "Account alice at Provider ");
    profile.m_AutoConnect = 0;
    EXPECT_EQ(profile.GetDescription(), "Account alice at Provider (disabled)");
}

TEST_F(DialerSettings, ProfilesSaveAndLoadWithTheirPasswordScrambled)
{
    // The dialer owns the profile and the returned pointer refers to that object, so the edits
    // below change what SaveToRegistry will write.
    CDialerProfile* saved = AddProfile("Office line", "Provider", "alice", "s3cret pass");
    saved->m_AutoDisconnect = 0;
    saved->m_DisconnectAfter = 600;
    saved->m_Domain = "CORP";
    saved->m_Retries = 5;
    // With the default rights off and a recipient named, both the flag and the Recipient0 subkey
    // have to survive the trip.
    saved->m_AccessRights.SetIncludeDefaultRights(0);
    saved->m_AccessRights.AddRecipient(std::string("Administrators"));
    dialer_->SetLocalSites(px::StringList{"intranet", "localhost"});
    dialer_->SetTimerInterval(4);
    dialer_->SetLogOptions(3);
    dialer_->SaveToRegistry("Dialer");

    const std::string key = "Dialer\\Profiles\\Office line";
    const std::string stored = ReadText(key, "Password", "");
    EXPECT_NE(stored, "s3cret pass");
    // Scrambling keeps the length: "s3cret pass" is 11 characters, and so is the stored text.
    EXPECT_EQ(stored.size(), std::string("s3cret pass").size());
    // The same function scrambles and restores, so applying it to the stored text gives the plain
    // password back.
    EXPECT_EQ(ScramblePassword(stored), "s3cret pass");
    EXPECT_EQ(ReadText(key, "Description", ""), "Account alice at Provider ");
    EXPECT_EQ(ReadText(key + "\\AccessRights\\Recipient0", "UserName", ""), "Administrators");
    EXPECT_EQ(ReadDWORD("Dialer", "TimerInterval", 0), 4u);
    EXPECT_EQ(ReadDWORD("Dialer", "LogOptions", 0), 3u);
    // Nothing in this test sets LoggingEnabled; its default of 1 is written out all the same.
    EXPECT_EQ(ReadDWORD("Dialer", "LoggingEnabled", 0), 1u);

    CDialer loaded;
    loaded.LoadFromRegistry("Dialer");
    CDialerProfile* profile = loaded.FindProfile("Office line");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->m_Password, "s3cret pass");
    EXPECT_EQ(profile->m_ProfileName, "Provider");
    EXPECT_EQ(profile->m_Username, "alice");
    EXPECT_EQ(profile->m_Domain, "CORP");
    EXPECT_EQ(profile->m_AutoDisconnect, 0u);
    EXPECT_EQ(profile->m_DisconnectAfter, 600u);
    EXPECT_EQ(profile->m_Retries, 5u);
    EXPECT_EQ(profile->m_AccessRights.GetIncludeDefaultRights(), 0u);
    EXPECT_NE(profile->m_AccessRights.FindRecipient("Administrators"), nullptr);
    // The back pointer has to name the dialer that loaded the profile, not the one that saved it.
    EXPECT_EQ(profile->GetDialer(), &loaded);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(loaded.GetLocalSites(), (px::StringList{"intranet", "localhost"}));
    EXPECT_EQ(loaded.GetTimerInterval(), 4u);
    EXPECT_EQ(loaded.GetLogOptions(), 3u);
}

TEST_F(DialerSettings, MissingValuesReadAsTheirDefaults)
{
    // One value is enough to create the profile's key, so "Bare" is found while its other settings
    // are absent.
    WriteText("Dialer\\Profiles\\Bare", std::string("ProfileName"), std::string("Provider"));
    CDialer loaded;
    loaded.LoadFromRegistry("Dialer");
    EXPECT_EQ(loaded.GetLoggingEnabled(), 1u);
    EXPECT_EQ(loaded.GetLogOptions(), 1u);
    EXPECT_EQ(loaded.GetTimerInterval(), 2u);
    CDialerProfile* profile = loaded.FindProfile("Bare");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->m_AutoConnect, 1u);
    EXPECT_EQ(profile->m_AutoDisconnect, 1u);
    EXPECT_EQ(profile->m_DisconnectAfter, 180u);
    EXPECT_EQ(profile->m_Retries, 3u);
    EXPECT_EQ(profile->m_AccessRights.GetDescription(), "Users can use this dialer account");
}

TEST_F(DialerSettings, ASavePrunesStaleProfilesAndLocalSites)
{
    WriteText("Dialer\\Profiles\\Stale", std::string("ProfileName"), std::string("Gone"));
    // With a key nested below it, the stale profile has to be removed as a whole tree, not as a
    // single key.
    WriteText("Dialer\\Profiles\\Stale\\AccessRights", std::string("Description"), std::string("x"));
    // The host name goes in as the value's name, with 0 as its number. The save has to drop it
    // because the dialer's own list holds just "intranet".
    WriteDWORD("Dialer\\LocalSites", "removed.example", 0);
    AddProfile("Kept", "Provider");
    dialer_->SetLocalSites(px::StringList{"intranet"});
    dialer_->SaveToRegistry("Dialer");
    EXPECT_EQ(EnumerateSubKeys("Dialer\\Profiles"), std::vector<std::string>{"Kept"});
    CDialer loaded;
    loaded.LoadFromRegistry("Dialer");
    EXPECT_EQ(loaded.GetLocalSites(), px::StringList{"intranet"});
}

TEST_F(DialerSettings, AReloadUpdatesProfilesInPlace)
{
    // A link dialled here stays known as such across a reload of the configuration.
    CDialerProfile* profile = AddProfile("Provider", "Provider");
    dialer_->SaveToRegistry("Dialer");
    // Changed behind the dialer's back: the profile in memory still has 3 retries, so a 9 can only
    // come from the reload.
    WriteDWORD("Dialer\\Profiles\\Provider", "Retries", 9);
    dialer_->LoadFromRegistry("Dialer");
    // The same address means the same object, which is how state that is not part of the stored
    // settings outlives a reload.
    EXPECT_EQ(dialer_->FindProfile("Provider"), profile);
    EXPECT_EQ(profile->m_Retries, 9u);
}

TEST_F(DialerSettings, TheArchiveFormLoadsInPlaceAddsAndDeletes)
{
    CDialerProfile* kept = AddProfile("Kept", "Provider", "alice", "pw");
    AddProfile("Dropped", "Other");
    dialer_->SetLocalSites(px::StringList{"intranet"});

    // What the administrator sends: "Kept" changed, "New" added, "Dropped" left out.
    CDialer client;
    {
        auto changed = std::make_unique<CDialerProfile>();
        changed->m_Name = "Kept";
        changed->m_ProfileName = "Provider";
        changed->m_Username = "bob";
        changed->m_Password = "new password";
        // Ownership passes to the client here, so "changed" is empty afterwards and must not be
        // used again.
        client.AddProfile(std::move(changed));
        auto added = std::make_unique<CDialerProfile>();
        added->m_Name = "New";
        added->m_ProfileName = "Third";
        client.AddProfile(std::move(added));
    }
    client.SetLocalSites(px::StringList{"lan", "corp"});
    client.SetTimerInterval(5);
    client.SetLogOptions(2);
    px::Archive out;
    client.StoreSettings(out);
    const std::vector<std::uint8_t> bytes = out.TakeBytes();
    // The password travels scrambled.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("new password"), std::string::npos);

    px::Archive in = px::Archive::ForLoading(bytes);
    dialer_->LoadSettings(in);
    // Profiles are matched by m_Name; the old pointer now shows the new user and the password
    // already unscrambled.
    EXPECT_EQ(dialer_->FindProfile("Kept"), kept);
    EXPECT_EQ(kept->m_Username, "bob");
    EXPECT_EQ(kept->m_Password, "new password");
    ASSERT_NE(dialer_->FindProfile("New"), nullptr);
    EXPECT_EQ(dialer_->FindProfile("New")->GetDialer(), dialer_.get());
    EXPECT_EQ(dialer_->FindProfile("Dropped"), nullptr);
    EXPECT_EQ(dialer_->GetLocalSites(), (px::StringList{"lan", "corp"}));
    EXPECT_EQ(dialer_->GetTimerInterval(), 5u);
    EXPECT_EQ(dialer_->GetLogOptions(), 2u);
}

TEST_F(DialerSettings, AMalformedArchiveIsRefusedWithoutHarm)
{
    AddProfile("Kept", "Provider");
    CDialer client;
    px::Archive out;
    client.StoreSettings(out);
    // Not const, because the first four bytes are overwritten below. Taken low byte first, ff ff
    // ff 7f is 2147483647.
    std::vector<std::uint8_t> bytes = out.TakeBytes();
    // A profile count far beyond the data.
    bytes[0] = 0xff;
    bytes[1] = 0xff;
    bytes[2] = 0xff;
    bytes[3] = 0x7f;
    px::Archive in = px::Archive::ForLoading(bytes);
    // The exception has to come before the existing profiles are touched, or "Kept" would be lost
    // to an archive that was refused.
    EXPECT_THROW(dialer_->LoadSettings(in), px::ArchiveException);
    EXPECT_NE(dialer_->FindProfile("Kept"), nullptr);
    // Cut short in the middle of a profile.
    px::Archive full;
    dialer_->StoreSettings(full);
    const std::vector<std::uint8_t> whole = full.TakeBytes();
    // A cut at 1 falls inside the four-byte count, a cut at 6 leaves two bytes after it, and half
    // the length ends further into the data.
    for (std::size_t cut : {std::size_t(1), std::size_t(6), whole.size() / 2}) {
        px::Archive shortIn = px::Archive::ForLoading(whole.data(), cut);
        EXPECT_THROW(dialer_->LoadSettings(shortIn), px::ArchiveException) << cut;
    }
}

} // namespace
