/*
 * One Serialize method per class handles both directions: IsStoring() picks writing or reading,
 * and both branches must name the fields in the same order. Derived classes call their base first,
 * so base fields lead in the stream.
 */
#include "ObjectTestClasses.h"

PX_IMPLEMENT_SERIAL(ObjTCounted, px::Object, 1)
PX_IMPLEMENT_SERIAL(ObjTMessage, px::Object, 1)
PX_IMPLEMENT_SERIAL(ObjTNode, ObjTCounted, 1)
PX_IMPLEMENT_SERIAL(ObjTDerivedNode, ObjTNode, 1)
PX_IMPLEMENT_SERIAL(ObjTEmpty, px::Object, 1)
PX_IMPLEMENT_SERIAL(ObjTSchema2, px::Object, 2)
PX_IMPLEMENT_DYNAMIC(ObjTAbstract, px::Object)
PX_IMPLEMENT_DYNCREATE(ObjTCreatable, ObjTAbstract)
PX_IMPLEMENT_SERIAL(ObjTMessageList, px::ObList, 1)

void ObjTCounted::Serialize(px::Archive& ar)
{
    if (ar.IsStoring())
        ar << value;
    else
        ar >> value;
}

void ObjTMessage::Serialize(px::Archive& ar)
{
    if (ar.IsStoring())
        ar << type << param1 << param2 << param3;
    else
        ar >> type >> param1 >> param2 >> param3;
}

void ObjTNode::Serialize(px::Archive& ar)
{
    ObjTCounted::Serialize(ar);
    if (ar.IsStoring()) {
        ar.WriteObject(child);
    } else {
        delete child;
        // Cleared before reading, so that if ReadObject throws, the destructor does not delete the
        // old child a second time.
        child = nullptr;
        child = ar.ReadObject();
    }
}

void ObjTDerivedNode::Serialize(px::Archive& ar)
{
    ObjTNode::Serialize(ar);
    if (ar.IsStoring())
        ar << extra;
    else
        ar >> extra;
}

Bytes NewClassTag(const std::string& name, std::uint16_t schema)
{
    // Both numbers go low byte first: schema 1 becomes 01 00.
    Bytes out{0xFF, 0xFF, static_cast<std::uint8_t>(schema), static_cast<std::uint8_t>(schema >> 8),
              static_cast<std::uint8_t>(name.size()), static_cast<std::uint8_t>(name.size() >> 8)};
    for (char c : name)
        out.push_back(static_cast<std::uint8_t>(c));
    return out;
}
