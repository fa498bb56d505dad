/*
 * Carries a record's two texts through construction, the registry and the archive, as the base
 * step that a derived class such as the group runs before handling its own data.
 */
#include "policy/FilterComponent.h"

#include "config/RegistryAccess.h"

PX_IMPLEMENT_SERIAL(CFilterComponent, CLockableObject, 1)

CFilterComponent::CFilterComponent() = default;

CFilterComponent::CFilterComponent(std::string name, std::string description)
    : m_Name(std::move(name)), m_Description(std::move(description))
{
}

CFilterComponent::~CFilterComponent() = default;

bool CFilterComponent::Includes(const std::string&)
{
    return false;
}

std::string CFilterComponent::GetDescription()
{
    return m_Description;
}

void CFilterComponent::SaveToRegistry(const std::string& keyPath)
{
    WriteText(keyPath, std::string("Name"), m_Name);
    WriteText(keyPath, std::string("Description"), m_Description);
}

void CFilterComponent::LoadFromRegistry(const std::string& keyPath)
{
    // Without a stored name this leaves m_Name empty, and the account database then fills in the
    // child key's name.
    m_Name = ReadText(keyPath, "Name", std::string());
    m_Description = ReadText(keyPath, "Description", std::string());
}

void CFilterComponent::Serialize(px::Archive& ar)
{
    CLockableObject::Serialize(ar);
    // The archive holds the texts unlabelled, so both branches must keep the same order.
    if (ar.IsStoring()) {
        ar << m_Name << m_Description;
    } else {
        ar >> m_Name >> m_Description;
    }
}
