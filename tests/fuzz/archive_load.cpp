// Loads objects and collections from arbitrary bytes. Whatever the input,
// loading must end normally or with an archive or memory exception, never
// read out of bounds, leak or overflow the stack; and whatever loaded must
// store and load again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Archive.h"
#include "platform/Collections.h"
#include "platform/Object.h"

namespace {

class FuzzMessage : public px::Object {
    PX_DECLARE_SERIAL(FuzzMessage)
public:
    void Serialize(px::Archive& ar) override
    {
        if (ar.IsStoring())
            ar << type << p1 << p2 << p3 << flag << amount;
        else
            ar >> type >> p1 >> p2 >> p3 >> flag >> amount;
    }
    std::uint16_t type = 0;
    std::string p1, p2, p3;
    bool flag = false;
    double amount = 0;
};

// An owned child of any class, then a list of texts.
class FuzzNode : public px::Object {
    PX_DECLARE_SERIAL(FuzzNode)
public:
    ~FuzzNode() override { delete child; }
    void Serialize(px::Archive& ar) override
    {
        names.Serialize(ar);
        if (ar.IsStoring()) {
            ar.WriteObject(child);
        } else {
            delete child;
            child = nullptr;
            child = ar.ReadObject();
        }
    }
    px::StringList names;
    px::Object* child = nullptr;
};

// A derived list that accepts messages only, as the lockable lists will.
class FuzzMessageList : public px::ObList {
    PX_DECLARE_SERIAL(FuzzMessageList)
public:
    FuzzMessageList() : px::ObList(PX_RUNTIME_CLASS(FuzzMessage)) {}
};

PX_IMPLEMENT_SERIAL(FuzzMessage, px::Object, 1)
PX_IMPLEMENT_SERIAL(FuzzNode, px::Object, 1)
PX_IMPLEMENT_SERIAL(FuzzMessageList, px::ObList, 1)

// One kind of load: a fresh root, loaded from the archive.
std::unique_ptr<px::Object> MakeRoot(unsigned kind)
{
    switch (kind % 7) {
    case 0: return nullptr;  // objects with class identity until the end
    case 1: return std::make_unique<px::ObList>();
    case 2: return std::make_unique<px::ObArray>();
    case 3: return std::make_unique<px::MapStringToOb>();
    case 4: return std::make_unique<px::StringList>();
    case 5: return std::make_unique<px::MapStringToUInt32>();
    default: return std::make_unique<FuzzMessageList>();
    }
}

struct Loaded {
    std::unique_ptr<px::Object> root;             // plain root, or
    std::vector<std::unique_ptr<px::Object>> objects;  // tagged objects
    std::size_t consumed = 0;
    bool complete = false;
};

Loaded Load(unsigned kind, const std::uint8_t* data, std::size_t size)
{
    Loaded result;
    result.root = MakeRoot(kind);
    px::Archive ar = px::Archive::ForLoading(data, size);
    try {
        if (result.root) {
            result.root->Serialize(ar);
        } else {
            while (!ar.AtEnd())
                result.objects.emplace_back(ar.ReadObject());
        }
        result.complete = true;
    } catch (const px::ArchiveException&) {
    } catch (const px::MemoryException&) {
    }
    result.consumed = ar.Position();
    return result;
}

std::vector<std::uint8_t> Store(const Loaded& loaded)
{
    px::Archive ar;
    if (loaded.root) {
        loaded.root->Serialize(ar);
    } else {
        for (const auto& obj : loaded.objects)
            ar.WriteObject(obj.get());
    }
    return ar.TakeBytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned kind = data[0];
    Loaded first = Load(kind, data + 1, size - 1);
    if (!first.complete)
        return 0;

    // What loaded must survive a store and load unchanged.
    const std::vector<std::uint8_t> stored = Store(first);
    Loaded second = Load(kind, stored.data(), stored.size());
    if (!second.complete || second.consumed != stored.size())
        std::abort();
    if (Store(second) != stored)
        std::abort();
    return 0;
}
