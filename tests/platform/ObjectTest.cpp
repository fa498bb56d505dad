/*
 * The tests look up RuntimeClass records by name, create objects from them and walk their base
 * chains for IsKindOf and DynamicCast. Classes are compared by address, so each name must lead to
 * one single record. The sample classes come from ObjectTestClasses.h and are expected in the
 * registry before the first test runs; two tests also register records of their own, which stay
 * alive until the program ends. The last tests cover the exception family, its messages and the
 * mapping from errno values to causes.
 */
#include "platform/Object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ObjectTestClasses.h"
#include "platform/Exceptions.h"

using px::RuntimeClass;

// A lookup neither folds case nor trims blanks: "objtmessage" and "ObjTMessage " both give
// nullptr, as does the empty name.
TEST(Object, RegisteredClassesAreFoundByExactName)
{
    struct Case {
        const char* name;
        const RuntimeClass* cls;
    } cases[] = {
        {"ObjTMessage", PX_RUNTIME_CLASS(ObjTMessage)},
        {"ObjTNode", PX_RUNTIME_CLASS(ObjTNode)},
        {"ObjTAbstract", PX_RUNTIME_CLASS(ObjTAbstract)},
        {"ObjTCreatable", PX_RUNTIME_CLASS(ObjTCreatable)},
        {"ObList", PX_RUNTIME_CLASS(px::ObList)},
        {"MapStringToOb", PX_RUNTIME_CLASS(px::MapStringToOb)},
        {"Object", PX_RUNTIME_CLASS(px::Object)},
        {"objtmessage", nullptr},
        {"ObjTMessage ", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RuntimeClass::FromName(c.name), c.cls) << c.name;
}

// The three kinds of declaration build on each other: a dynamic class has only a name and a base,
// a creatable one can also be made by name, and a serial one has a schema number as well.
TEST(Object, ClassInformation)
{
    const RuntimeClass* node = PX_RUNTIME_CLASS(ObjTNode);
    EXPECT_STREQ(node->Name(), "ObjTNode");
    EXPECT_EQ(node->Schema(), 1);
    EXPECT_EQ(node->Base(), PX_RUNTIME_CLASS(ObjTCounted));
    EXPECT_TRUE(node->IsSerializable());
    EXPECT_EQ(PX_RUNTIME_CLASS(ObjTSchema2)->Schema(), 2);

    const RuntimeClass* creatable = PX_RUNTIME_CLASS(ObjTCreatable);
    EXPECT_TRUE(creatable->IsCreatable());
    EXPECT_FALSE(creatable->IsSerializable());
    EXPECT_EQ(creatable->Schema(), RuntimeClass::kNoSchema);

    const RuntimeClass* abstract = PX_RUNTIME_CLASS(ObjTAbstract);
    EXPECT_FALSE(abstract->IsCreatable());
    EXPECT_FALSE(abstract->IsSerializable());
    // Asking an abstract class for an object gives nullptr rather than an exception.
    EXPECT_EQ(abstract->CreateObject(), nullptr);

    // The null base of the root is what ends a walk up the chain.
    EXPECT_EQ(PX_RUNTIME_CLASS(px::Object)->Base(), nullptr);
}

TEST(Object, DynamicCreationByName)
{
    auto obj = RuntimeClass::CreateObject("ObjTDerivedNode");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetRuntimeClass(), PX_RUNTIME_CLASS(ObjTDerivedNode));

    auto creatable = RuntimeClass::CreateObject("ObjTCreatable");
    ASSERT_NE(creatable, nullptr);
    // The caller knows only the abstract base, and the virtual call reaches ObjTCreatable, which
    // answers 7.
    EXPECT_EQ(px::DynamicCast<ObjTAbstract>(creatable.get())->Kind(), 7);

    EXPECT_EQ(RuntimeClass::CreateObject("ObjTAbstract"), nullptr);
    EXPECT_EQ(RuntimeClass::CreateObject("NoSuchClass"), nullptr);
    // "Object" is registered, as the lookup test shows, but being found by name is not enough: the
    // root cannot be created.
    EXPECT_EQ(RuntimeClass::CreateObject("Object"), nullptr);
}

// The requested type is a bound on what may come back. A name of the type itself or of a class
// derived from it gives an object, and any other name gives nullptr, so callers have one failure
// to test for.
TEST(Object, CreateObjectAsRefusesTheWrongFamily)
{
    auto node = px::CreateObjectAs<ObjTNode>("ObjTDerivedNode");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->IsKindOf(PX_RUNTIME_CLASS(ObjTDerivedNode)));

    // A class name from configuration that names a class of another family.
    EXPECT_EQ(px::CreateObjectAs<ObjTNode>("ObjTMessage"), nullptr);
    // The check works in one direction only: an ObjTNode is not an ObjTDerivedNode, although the
    // reverse holds.
    EXPECT_EQ(px::CreateObjectAs<ObjTDerivedNode>("ObjTNode"), nullptr);
    EXPECT_EQ(px::CreateObjectAs<ObjTNode>("Unknown"), nullptr);
    EXPECT_NE(px::CreateObjectAs<px::Object>("ObjTMessage"), nullptr);
}

TEST(Object, IsKindOfFollowsTheBaseChain)
{
    ObjTDerivedNode derived;
    ObjTMessage message;
    ObjTMessageList list;
    // The derived node is tested against each step of its chain: ObjTDerivedNode, ObjTNode,
    // ObjTCounted, Object. Sibling classes and a null class must give false.
    struct Case {
        const px::Object* obj;
        const RuntimeClass* cls;
        bool kind;
    } cases[] = {
        {&derived, PX_RUNTIME_CLASS(ObjTDerivedNode), true},
        {&derived, PX_RUNTIME_CLASS(ObjTNode), true},
        {&derived, PX_RUNTIME_CLASS(ObjTCounted), true},
        {&derived, PX_RUNTIME_CLASS(px::Object), true},
        {&derived, PX_RUNTIME_CLASS(ObjTMessage), false},
        {&message, PX_RUNTIME_CLASS(ObjTNode), false},
        {&list, PX_RUNTIME_CLASS(px::ObList), true},
        {&list, PX_RUNTIME_CLASS(px::ObArray), false},
        {&derived, nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.obj->IsKindOf(c.cls), c.kind) << c.obj->GetRuntimeClass()->Name();
}

TEST(Object, DynamicCast)
{
    ObjTDerivedNode derived;
    px::Object* obj = &derived;
    EXPECT_EQ(px::DynamicCast<ObjTNode>(obj), &derived);
    EXPECT_EQ(px::DynamicCast<ObjTMessage>(obj), nullptr);
    // A null pointer passes through as null, so callers need not test before casting.
    EXPECT_EQ(px::DynamicCast<ObjTNode>(static_cast<px::Object*>(nullptr)), nullptr);
    const px::Object* cobj = &derived;
    EXPECT_EQ(px::DynamicCast<ObjTDerivedNode>(cobj), &derived);
}

TEST(Object, FirstRegistrationOfANameWins)
{
    // The record is static because a registry that accepted it would go on pointing to it after
    // the test. It repeats a taken name, so Register returns false and the lookup still gives the
    // original.
    static constinit const RuntimeClass impostor{"ObjTMessage", 1, &px::Object::kRuntimeClass, nullptr};
    EXPECT_FALSE(RuntimeClass::Register(&impostor));
    EXPECT_EQ(RuntimeClass::FromName("ObjTMessage"), PX_RUNTIME_CLASS(ObjTMessage));
    EXPECT_FALSE(RuntimeClass::Register(nullptr));
}

TEST(Object, RegistryIsSafeUnderConcurrentUse)
{
    // Lookups on several threads while new classes register.
    // Registered classes must outlive the registry: never freed.
    static auto& names = *new std::vector<std::string>;
    static auto& classes = *new std::vector<std::unique_ptr<RuntimeClass>>;
    for (int i = 0; i < 200; ++i)
        names.push_back("ObjTConcurrent" + std::to_string(i));
    // All names are in place before the first c_str() is taken. Adding more afterwards could
    // reallocate the vector, move the strings and leave the records with dangling name pointers.
    for (const std::string& n : names)
        classes.push_back(std::make_unique<RuntimeClass>(n.c_str(), 1, &px::Object::kRuntimeClass, nullptr));

    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            // With 200 names, 2000 rounds take each reader through the whole list ten times, so
            // lookups overlap with the registrations below.
            for (int i = 0; i < 2000; ++i) {
                if (RuntimeClass::FromName("ObjTMessage") != PX_RUNTIME_CLASS(ObjTMessage))
                    failed = true;
                const RuntimeClass* found = RuntimeClass::FromName(names[static_cast<std::size_t>(i) % names.size()]);
                // Null is a proper answer here, since the name may not be registered yet. Any
                // other pointer than the matching record is an error.
                if (found != nullptr && found != classes[static_cast<std::size_t>(i) % names.size()].get())
                    failed = true;
            }
        });
    }
    // Registration runs on the main thread while the readers are already looking names up.
    for (const auto& cls : classes)
        EXPECT_TRUE(RuntimeClass::Register(cls.get()));
    for (std::thread& t : readers)
        t.join();
    EXPECT_FALSE(failed);
    // After all registrations have finished, the name must be found; null is no longer acceptable.
    EXPECT_EQ(RuntimeClass::FromName(names.back()), classes.back().get());
}

// --- exceptions ---------------------------------------------------------------

TEST(Exceptions, TheFamilyIsCaughtAsPxException)
{
    auto throwArchive = [] { throw px::ArchiveException(px::ArchiveException::badClass, "CNoSuch"); };
    auto throwMemory = [] { throw px::MemoryException(); };
    auto throwFile = [] { throw px::FileException::FromErrno(ENOENT, "Logs/www.log"); };
    // Each lambda has its own type, so they are wrapped in std::function to share one list.
    for (auto thrower : {std::function<void()>(throwArchive), std::function<void()>(throwMemory),
                         std::function<void()>(throwFile)}) {
        try {
            thrower();
            // Reached only if the thrower returned normally. An exception from outside the family
            // would pass the handler below and fail the test as well.
            FAIL();
        } catch (const px::Exception& e) {
            EXPECT_FALSE(e.GetErrorMessage().empty());
            EXPECT_EQ(e.GetErrorMessage(), e.what());
        }
    }
}

TEST(Exceptions, Causes)
{
    px::ArchiveException archive(px::ArchiveException::endOfFile);
    EXPECT_EQ(archive.GetCause(), px::ArchiveException::endOfFile);
    // Only a part of the message is checked, which leaves the rest of the wording free to change.
    EXPECT_NE(archive.GetErrorMessage().find("end of archive"), std::string::npos);

    px::ArchiveException withDetail(px::ArchiveException::badClass, "CNoSuch");
    EXPECT_NE(withDetail.GetErrorMessage().find("CNoSuch"), std::string::npos);

    px::FileException file = px::FileException::FromErrno(ENOENT, "Audit/Bob.log");
    EXPECT_EQ(file.GetCause(), px::FileException::fileNotFound);
    // The original errno value is kept beside the cause, because several values can share the
    // generic cause.
    EXPECT_EQ(file.GetOsError(), ENOENT);
    EXPECT_EQ(file.GetFileName(), "Audit/Bob.log");
    EXPECT_NE(file.GetErrorMessage().find("Audit/Bob.log"), std::string::npos);

    // EINTR stands for the values without a cause of their own, which fall back to generic.
    struct Case {
        int err;
        px::FileException::Cause cause;
    } cases[] = {
        {EACCES, px::FileException::accessDenied}, {ENOSPC, px::FileException::diskFull},
        {EMFILE, px::FileException::tooManyOpenFiles}, {ENOTDIR, px::FileException::badPath},
        {EIO, px::FileException::hardIO}, {EINTR, px::FileException::generic},
    };
    for (const Case& c : cases)
        EXPECT_EQ(px::FileException::CauseFromErrno(c.err), c.cause) << c.err;

    EXPECT_STREQ(px::MemoryException().what(), "Out of memory");
}
