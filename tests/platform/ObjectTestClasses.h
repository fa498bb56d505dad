// Small serialisable classes for the object model, archive and collection tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Archive.h"
#include "platform/Collections.h"
#include "platform/Object.h"

// Counts live instances, so tests can see leaks and deletions directly.
class ObjTCounted : public px::Object {
    PX_DECLARE_SERIAL(ObjTCounted)
public:
    ObjTCounted() { ++live; }
    ~ObjTCounted() override { --live; }
    void Serialize(px::Archive& ar) override;
    static inline int live = 0;
    std::int32_t value = 0;
};

// The message form: a 16-bit type and three texts.
class ObjTMessage : public px::Object {
    PX_DECLARE_SERIAL(ObjTMessage)
public:
    ObjTMessage() = default;
    ObjTMessage(std::uint16_t t, std::string p1, std::string p2, std::string p3)
        : type(t), param1(std::move(p1)), param2(std::move(p2)), param3(std::move(p3))
    {
    }
    void Serialize(px::Archive& ar) override;
    std::uint16_t type = 0;
    std::string param1, param2, param3;
};

// A value and an owned child written with its class identity: nests.
class ObjTNode : public ObjTCounted {
    PX_DECLARE_SERIAL(ObjTNode)
public:
    ~ObjTNode() override { delete child; }
    void Serialize(px::Archive& ar) override;
    px::Object* child = nullptr;
};

class ObjTDerivedNode : public ObjTNode {
    PX_DECLARE_SERIAL(ObjTDerivedNode)
public:
    void Serialize(px::Archive& ar) override;
    std::string extra;
};

// Writes nothing: the cheapest object, for index-range tests.
class ObjTEmpty : public px::Object {
    PX_DECLARE_SERIAL(ObjTEmpty)
};

class ObjTSchema2 : public px::Object {
    PX_DECLARE_SERIAL(ObjTSchema2)
};

class ObjTAbstract : public px::Object {
    PX_DECLARE_DYNAMIC(ObjTAbstract)
public:
    virtual int Kind() const = 0;
};

class ObjTCreatable : public ObjTAbstract {
    PX_DECLARE_DYNCREATE(ObjTCreatable)
public:
    int Kind() const override { return 7; }
};

// A collection subclass as the lockable containers will be: a list that
// accepts only messages.
class ObjTMessageList : public px::ObList {
    PX_DECLARE_SERIAL(ObjTMessageList)
public:
    ObjTMessageList() : px::ObList(PX_RUNTIME_CLASS(ObjTMessage)) {}
};

// Test helpers.
using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The new-class header: 0xFFFF, schema, name length, name.
Bytes NewClassTag(const std::string& name, std::uint16_t schema = 1);
