// Where rights find the engine's default rights.
//
// A right with IncludeDefaultRights set also grants to whoever the engine's
// default right of the same RightType grants ("DefaultRights\Access" for 0,
// "DefaultRights\StartStop" for 1, "DefaultRights\Edit" for 2). The engine
// holds those rights; it implements IDefaultRights and registers itself with
// SetDefaultRights when it is built (and registers nullptr when it goes).
// Without a registered provider no right inherits anything.
//
//     class CPontrixEngine : public IDefaultRights {
//         CRight* GetDefaultRight(std::uint32_t rightType) override
//         {
//             switch (rightType) {
//             case 0: return &m_AccessRights;
//             case 1: return &m_StartStopRights;
//             case 2: return &m_EditRights;
//             default: return nullptr;
//             }
//         }
//     };
//
// Rights ask only for the types 0, 1 and 2. The right returned must live as
// long as the provider is registered: checks run on many threads at once.
#pragma once

#include <cstdint>

class CRight;

class IDefaultRights {
public:
    virtual ~IDefaultRights() = default;

    // The default right for rightType, or nullptr when there is none.
    virtual CRight* GetDefaultRight(std::uint32_t rightType) = 0;

protected:
    IDefaultRights() = default;
    IDefaultRights(const IDefaultRights&) = default;
    IDefaultRights& operator=(const IDefaultRights&) = default;
};

// The registered provider, or nullptr. Thread-safe.
IDefaultRights* GetDefaultRights();
void SetDefaultRights(IDefaultRights* provider);
