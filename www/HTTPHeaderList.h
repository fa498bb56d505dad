// CHTTPHeaderList: the header lines of a request or response head as
// {name, value} pairs in arrival order. Names are matched ignoring case.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class CHTTPHeaderList {
public:
    struct Header {
        std::string name;
        std::string value;
    };

    void Add(std::string name, std::string value);
    // Removes the first header of that name; false when there is none.
    bool RemoveFirst(const std::string& name);
    // Removes every header of that name.
    void RemoveAll(const std::string& name);
    // The value of the first header of that name ("" when there is none).
    std::string Find(const std::string& name) const;
    bool Contains(const std::string& name) const;
    // Sets the value of every header of that name; false when there is none.
    bool SetAll(const std::string& name, const std::string& value);
    // SetAll, or Add at the end when there is no header of that name.
    void Put(const std::string& name, const std::string& value);
    void Clear() { m_Headers.clear(); }

    bool Empty() const { return m_Headers.empty(); }
    std::size_t Size() const { return m_Headers.size(); }
    const std::vector<Header>& Headers() const { return m_Headers; }

    // "name: value\r\n" for each header in order.
    std::string Format() const;

private:
    std::vector<Header> m_Headers;
};

// ASCII case-insensitive comparison.
bool EqualsNoCase(const std::string& a, const std::string& b);
