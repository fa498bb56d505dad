// Request criteria: one comparison of one variable of the judged thing (a
// session, or a cache entry for CCachePurgeCriterion) with a stored value.
//
// The variable is always the left side: "Hit count" "less than" 2 holds for
// an entry hit once. Comparisons and the kinds of Value they accept:
//
//   0 "equals"        any kind; false when the kinds differ
//   1 "greater than"  not text; the kinds must agree
//   2 "less than"     not text; the kinds must agree
//   3 "contains"      text; case ignored
//   4 "begins with"   text; case ignored
//   5 "ends with"     text; case ignored
//   6 "is empty"      text; the variable's text has length 0
//
// A Value whose kind does not suit the comparison, and a comparison number
// outside the table, give false; Not then inverts the result as always.
//
// Session variables come from IPolicySession::GetSessionValue (DataIndex),
// except "HTTP Header field" (18), which comes from GetHeaderValue
// (VariableName). Cache variables come from ICacheEntryValues::GetEntryValue.
//
// Registry form in the criterion's own key: "Type" (the class name), "Name",
// "Description", "Comparison", "DataIndex", "VariableName", "Not", and the
// Value's "DataType", "dwData", "nData", "dData", "strData".
// Archive form: Name, Description, Comparison, DataIndex (32-bit),
// VariableName (text), Not (32-bit), then the Value's archive form.
#pragma once

#include "policy/FilterComponent.h"
#include "policy/PolicySession.h"
#include "remote/PXDataObject.h"

#include <cstdint>
#include <string>

// A row of a variable table: its name and the kind of value it gives
// (0 signed, 1 unsigned, 2 text, 3 floating point).
struct CRequestVariable {
    const char* name;
    std::uint32_t kind;
};

class CRequestCriterion : public CFilterComponent {
    PX_DECLARE_SERIAL(CRequestCriterion)
public:
    enum Comparison : std::uint32_t {
        kEquals = 0,
        kGreaterThan = 1,
        kLessThan = 2,
        kContains = 3,
        kBeginsWith = 4,
        kEndsWith = 5,
        kIsEmpty = 6,
    };
    static constexpr std::uint32_t kComparisonCount = 7;
    static constexpr std::uint32_t kSessionVariableCount = 25;
    // "HTTP Header field": the request header named by VariableName.
    static constexpr std::uint32_t kHeaderField = 18;

    CRequestCriterion();
    ~CRequestCriterion() override;

    bool MatchesSession(const IPolicySession& session) const;

    // "[Not ]<variable> <comparison> <value>", the value formatted by the
    // variable's kind (texts in double quotes; the header variable names its
    // header before the comparison). Stored in Description as well.
    std::string GetDescription() override;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    // The comparison's text, or nullptr outside the table.
    static const char* ComparisonText(std::uint32_t comparison);
    // The row of the session variable table, or nullptr outside it.
    static const CRequestVariable* SessionVariable(std::uint32_t index);

    std::uint32_t m_Comparison = kEquals;
    std::uint32_t m_DataIndex = 0;
    std::string m_VariableName;
    CPXDataObject m_Value;
    std::uint32_t m_Not = 0;

protected:
    // Steps shared by both kinds of criterion: the kind check, the
    // comparison of the variable's value v with Value, and Not.
    bool Evaluate(const CPXDataObject& v) const;
    // Does Value's kind suit the comparison?
    bool ValueKindSuits() const;
    // The description from a variable row (nullptr: a number outside the table).
    std::string Describe(const CRequestVariable* variable, bool headerForm);
};

class CCachePurgeCriterion : public CRequestCriterion {
    PX_DECLARE_SERIAL(CCachePurgeCriterion)
public:
    static constexpr std::uint32_t kCacheVariableCount = 9;

    CCachePurgeCriterion();
    ~CCachePurgeCriterion() override;

    bool MatchesEntry(const ICacheEntryValues& entry) const;
    // As the session criterion's, by the cache variable table.
    std::string GetDescription() override;

    static const CRequestVariable* CacheVariable(std::uint32_t index);
};
