/*
 * Turns command messages into readable activity texts and tells how many object frames accompany a
 * message type. Describe handles the three commands whose text depends on Param2 itself and sends
 * the rest through a table of fixed texts, into which Insert puts Param1. The functions keep no
 * state, so their results depend on the arguments alone.
 */
#include "remote/RemoteCommand.h"

#include "remote/PXRCPMessage.h"

#include <cstdlib>

namespace RemoteCommand {

// Conversion stops at the first character that does not fit, so "12abc" gives 12, and a minus sign
// is accepted, so callers must expect negative numbers.
long NumberOf(const std::string& text) { return std::atol(text.c_str()); }

namespace {

// The fixed texts; "%s" stands for Param1.
const char* FixedText(std::uint16_t code)
{
    switch (code) {
    case kRetrieveAllSettings: return "Retrieve all settings";
    case kUploadAllSettings: return "Upload all settings";
    case kCommit: return "Commit configuration to disk";
    case kReload: return "Reload configuration from disk";
    case kShutdown: return "Shutdown";
    case kRetrieveUsers: return "Retrieve user database";
    case kUploadUsers: return "Upload user database";
    case kAddUser: return "Add user %s";
    case kDeleteUser: return "Delete user %s";
    case kModifyUser: return "Modify user %s";
    case kAddGroup: return "Add group %s";
    case kDeleteGroup: return "Delete group %s";
    case kModifyGroup: return "Modify group %s";
    case kChangePassword: return "Change password";
    case kRetrieveServices: return "Retrieve service configurations";
    case kUploadServices: return "Upload service configurations";
    case kAddService: return "Add service %s";
    case kDeleteService: return "Delete service %s";
    case kModifyService: return "Modify service %s";
    case kRetrievePolicies: return "Retrieve system policies";
    case kUploadPolicies: return "Upload system policies";
    case kModifyPolicies: return "Modify system policies";
    case kRetrieveLocations: return "Retrieve locations";
    case kUploadLocations: return "Upload locations";
    case kAddLocation: return "Add location %s";
    case kDeleteLocation: return "Delete location %s";
    case kModifyLocation: return "Modify location %s";
    case kPromoteLocation: return "Promote location %s";
    case kDemoteLocation: return "Demote location %s";
    case kRetrieveDialer: return "Retrieve dialer settings";
    case kUploadDialer: return "Upload dialer settings";
    case kModifyDialer: return "Modify dialer settings";
    case kRetrieveActivity: return "Retrieve activity information";
    case kTerminateMachine: return "Terminate all activity on %s";
    case kRegisterEverything: return "Register for everything";
    case kRegisterAlerts: return "Register for alerts";
    case kRegisterMessages: return "Register for messages";
    case kRegisterActivity: return "Register for activity updates";
    case kRegisterDialler: return "Register for dialler updates";
    case kSendMessage: return "Send message to %s";
    case kRetrieveCache: return "Retrieve cache settings";
    case kUpdateCache: return "Update cache settings";
    case kPurgeCache: return "Purge cache";
    case kRemoveCacheEntry: return "Remove cache entry %s";
    case kRebuildCacheIndex: return "Rebuild cache index file";
    // Commands without a text, and those Describe words itself, end here; Insert finds no
    // placeholder in the empty text and Describe returns it empty.
    default: return "";
    }
}

std::string Insert(const char* text, const std::string& value)
{
    std::string out = text;
    // The search is done once, before the value goes in. A name that itself contains "%s" is
    // therefore kept literally: "Add user %s" with the name "a%s" gives "Add user a%s". A text
    // without the placeholder, such as that of kCommit, ignores the value.
    std::string::size_type at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, value);
    return out;
}

// 0 / 1 choose between two texts; anything else has none.
std::string Either(const std::string& choice, const char* off, const char* on, const std::string& name)
{
    // The texts are compared, not the numbers: "01" yields no description here although NumberOf
    // reads it as 1.
    if (choice == "0")
        return Insert(off, name);
    if (choice == "1")
        return Insert(on, name);
    return "";
}

} // namespace

std::string Describe(const CPXRCPMessage& message)
{
    switch (message.m_MessageType) {
    case kStartStopService:
        return Either(message.m_Param2, "Stop service %s", "Start service %s", message.m_Param1);
    case kDialHangUp:
        return Either(message.m_Param2, "Hang up %s", "Dial %s", message.m_Param1);
    // Param1 is the machine and Param2 the session number, so the parameters appear in reverse
    // order in the text.
    case kTerminateSession:
        return "Terminate session " + message.m_Param2 + " on " + message.m_Param1;
    default:
        return Insert(FixedText(message.m_MessageType), message.m_Param1);
    }
}

unsigned ObjectFramesAfter(std::uint16_t type)
{
    // Sender and receiver must agree on this count, or the next frame would be taken for the wrong
    // thing. For example, an announced kAddUser is followed by one frame, a kDeleteUser by none,
    // since its name is all there is to tell.
    switch (type) {
    case kAddUser:
    case kModifyUser:
    case kAddGroup:
    case kModifyGroup:
    case kAddService:
    case kModifyService:
    case kAddLocation:
    case kModifyLocation:
    case kModifyDialer:
    case kUpdateCache:
        return 1;
    // The policies travel as one frame per right, so a single message of type 42 brings eleven
    // frames.
    case kModifyPolicies:
        return kEngineRightCount;
    default:
        return 0;
    }
}

} // namespace RemoteCommand
