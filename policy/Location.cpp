/*
 * Each of the three storage methods handles the pattern first and then the user, with m_Filter
 * doing its own reading and writing.
 */
#include "policy/Location.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"

PX_IMPLEMENT_SERIAL(CLocation, CLockableObject, 1)

CLocation::CLocation() = default;

CLocation::CLocation(std::string pattern, std::string userName)
    : m_Filter(std::move(pattern)), m_Username(std::move(userName))
{
}

CLocation::~CLocation() = default;

void CLocation::SaveToRegistry(const std::string& keyPath)
{
    // The filter writes into the location's own key, not a child key, so its value names must stay
    // distinct from "Username".
    m_Filter.SaveToRegistry(keyPath);
    WriteText(keyPath, std::string("Username"), m_Username);
}

void CLocation::LoadFromRegistry(const std::string& keyPath)
{
    m_Filter.LoadFromRegistry(keyPath);
    m_Username = ReadText(keyPath, "Username", "Guest");
}

void CLocation::Serialize(px::Archive& ar)
{
    CLockableObject::Serialize(ar);
    m_Filter.Serialize(ar);
    if (ar.IsStoring())
        ar << m_Username;
    else
        ar >> m_Username;
}
