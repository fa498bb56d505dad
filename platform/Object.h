// The object model: a common base class with run-time class information,
// dynamic creation by class name and archive serialisation.
//
// A class joins with one line in its body and one in its .cpp:
//
//     class CUser : public CFilterComponent {
//         PX_DECLARE_SERIAL(CUser)
//     public:
//         void Serialize(px::Archive& ar) override;
//         ...
//     };
//
//     PX_IMPLEMENT_SERIAL(CUser, CFilterComponent, 1)
//
// Three kinds:
//   DYNAMIC     run-time class and IsKindOf only (abstract bases, classes
//               without a default constructor);
//   DYNCREATE   also creatable by class name (needs a default constructor,
//               which may be private or protected);
//   SERIAL      creatable and serialisable with a schema number: the only
//               kind an archive writes or reads with class identity.
// The DECLARE macro opens a public section; put it first in the class body.
// The IMPLEMENT macro goes in exactly one .cpp, at namespace scope (for a
// class in a namespace, inside that namespace). The class name that the
// registry and archives know is the first macro argument as written.
//
// Every class that declares its own run-time class information must name its
// direct base that has one. A class without its own declaration reports its
// base's class; DynamicCast refuses such a class at compile time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace px {

class Archive;
class Object;

class RuntimeClass {
public:
    // The schema of classes that are not serialisable.
    static constexpr std::uint16_t kNoSchema = 0xFFFF;
    using Factory = Object* (*)();

    constexpr RuntimeClass(const char* name, std::uint16_t schema, const RuntimeClass* base,
                           Factory factory)
        : name_(name), schema_(schema), base_(base), factory_(factory)
    {
    }
    RuntimeClass(const RuntimeClass&) = delete;
    RuntimeClass& operator=(const RuntimeClass&) = delete;

    const char* Name() const { return name_; }
    std::uint16_t Schema() const { return schema_; }
    const RuntimeClass* Base() const { return base_; }

    bool IsCreatable() const { return factory_ != nullptr; }
    bool IsSerializable() const { return factory_ != nullptr && schema_ != kNoSchema; }
    // True for the class itself and every class derived from base.
    bool IsDerivedFrom(const RuntimeClass* base) const;

    // A new object of this class, owned by the caller; nullptr when the class
    // is not creatable. Memory exhaustion raises MemoryException.
    std::unique_ptr<Object> CreateObject() const;

    // The registered class of that exact (case-sensitive) name, or nullptr.
    // Thread-safe. Classes register while static objects are initialised, so
    // lookups belong after that (in main or later).
    static const RuntimeClass* FromName(std::string_view name);
    // A new object of the named class; nullptr when the name is unknown or
    // the class is not creatable.
    static std::unique_ptr<Object> CreateObject(std::string_view name);
    // Every registered class, in name order.
    static std::vector<const RuntimeClass*> RegisteredClasses();

    // Called by the IMPLEMENT macros. The first class registered under a
    // name keeps it; a second registration of the same name returns false.
    static bool Register(const RuntimeClass* cls);

private:
    const char* name_;
    std::uint16_t schema_;
    const RuntimeClass* base_;
    Factory factory_;
};

class Object {
public:
    static const RuntimeClass kRuntimeClass;
    using PxThisClass = Object;
    static const RuntimeClass* GetStaticClass() { return &kRuntimeClass; }

    virtual ~Object();
    virtual const RuntimeClass* GetRuntimeClass() const;
    // Stores or loads the object's fields; nothing at this level.
    virtual void Serialize(Archive& ar);

    bool IsKindOf(const RuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }
    bool IsSerializable() const { return GetRuntimeClass()->IsSerializable(); }

protected:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
};

// The run-time class of T, which must declare its own.
template <class T>
const RuntimeClass* RuntimeClassOf()
{
    static_assert(std::is_same_v<typename T::PxThisClass, T>,
                  "the class does not declare its own run-time class information");
    return T::GetStaticClass();
}

// obj as a T when it is one (by IsKindOf), otherwise nullptr.
template <class T>
T* DynamicCast(Object* obj)
{
    return obj != nullptr && obj->IsKindOf(RuntimeClassOf<T>()) ? static_cast<T*>(obj) : nullptr;
}

template <class T>
const T* DynamicCast(const Object* obj)
{
    return obj != nullptr && obj->IsKindOf(RuntimeClassOf<T>()) ? static_cast<const T*>(obj)
                                                                : nullptr;
}

// A new object of the named class if that class exists, is creatable and is
// a T (or derived from it); nullptr otherwise. This is the way to create an
// object from a class name found in configuration: a name of a class of the
// wrong family gives nullptr, never a mistyped object.
template <class T>
std::unique_ptr<T> CreateObjectAs(std::string_view className)
{
    const RuntimeClass* cls = RuntimeClass::FromName(className);
    if (cls == nullptr || !cls->IsDerivedFrom(RuntimeClassOf<T>()))
        return nullptr;
    std::unique_ptr<Object> obj = cls->CreateObject();
    return std::unique_ptr<T>(static_cast<T*>(obj.release()));
}

namespace detail {
struct ClassRegistration {
    explicit ClassRegistration(const RuntimeClass* cls) { RuntimeClass::Register(cls); }
};
} // namespace detail

} // namespace px

#define PX_RUNTIME_CLASS(Class) (::px::RuntimeClassOf<Class>())

#define PX_DECLARE_DYNAMIC(Class)                                                                 \
public:                                                                                           \
    static const ::px::RuntimeClass kRuntimeClass;                                                \
    using PxThisClass = Class;                                                                    \
    static const ::px::RuntimeClass* GetStaticClass() { return &kRuntimeClass; }                  \
    const ::px::RuntimeClass* GetRuntimeClass() const override { return &kRuntimeClass; }

#define PX_DECLARE_DYNCREATE(Class)                                                               \
    PX_DECLARE_DYNAMIC(Class)                                                                     \
    static ::px::Object* PxCreateObject();

#define PX_DECLARE_SERIAL(Class) PX_DECLARE_DYNCREATE(Class)

#define PX_CONCAT_IMPL_(a, b) a##b
#define PX_CONCAT_(a, b) PX_CONCAT_IMPL_(a, b)

#define PX_IMPLEMENT_RUNTIME_CLASS_(Class, Base, schema, factory)                                 \
    constinit const ::px::RuntimeClass Class::kRuntimeClass{#Class, schema, &Base::kRuntimeClass, \
                                                            factory};                             \
    namespace {                                                                                   \
    const ::px::detail::ClassRegistration PX_CONCAT_(pxClassRegistration_, __COUNTER__){         \
        &Class::kRuntimeClass};                                                                   \
    }

#define PX_IMPLEMENT_DYNAMIC(Class, Base)                                                         \
    PX_IMPLEMENT_RUNTIME_CLASS_(Class, Base, ::px::RuntimeClass::kNoSchema, nullptr)

#define PX_IMPLEMENT_DYNCREATE(Class, Base)                                                       \
    ::px::Object* Class::PxCreateObject() { return new Class; }                                   \
    PX_IMPLEMENT_RUNTIME_CLASS_(Class, Base, ::px::RuntimeClass::kNoSchema, &Class::PxCreateObject)

#define PX_IMPLEMENT_SERIAL(Class, Base, schema)                                                  \
    static_assert((schema) >= 0 && (schema) < 0xFFFF, "schema must be 0 .. 0xFFFE");              \
    ::px::Object* Class::PxCreateObject() { return new Class; }                                   \
    PX_IMPLEMENT_RUNTIME_CLASS_(Class, Base, static_cast<std::uint16_t>(schema),                  \
                                &Class::PxCreateObject)
