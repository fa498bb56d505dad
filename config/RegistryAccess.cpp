#include "config/RegistryAccess.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

std::mutex g_rootLock; // guards the two names only, never a registry operation
std::string g_company = "Orlo Software";
std::string g_product = "Pontrix 2";

// Below the product root; false when the root cannot be created.
bool ProductKey(px::RegKey& key)
{
    return (key = OpenProductRoot()).IsOpen();
}

} // namespace

void SetRegistryRoot(const std::string& company, const std::string& product)
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_company = company;
    g_product = product;
}

std::string ProductRootPath()
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    return "SOFTWARE\\" + g_company + "\\" + g_product;
}

px::RegKey OpenProductRoot()
{
    std::string company, product;
    {
        std::lock_guard<std::mutex> guard(g_rootLock);
        company = g_company;
        product = g_product;
    }
    px::RegKey software, companyKey, productKey;
    if (px::RegKey::Root().Create("SOFTWARE", software) != px::ERROR_SUCCESS ||
        software.Create(company, companyKey) != px::ERROR_SUCCESS ||
        companyKey.Create(product, productKey) != px::ERROR_SUCCESS)
        return px::RegKey();
    return productKey;
}

px::RegKey OpenSettingsKey(const std::string& keyPath)
{
    px::RegKey root, key;
    if (!ProductKey(root) || root.Create(keyPath, key) != px::ERROR_SUCCESS)
        return px::RegKey();
    return key;
}

std::uint32_t ReadDWORD(const std::string& keyPath, const std::string& valueName,
                        std::uint32_t defaultValue)
{
    px::RegKey key = OpenSettingsKey(keyPath);
    std::uint8_t bytes[4];
    std::uint32_t size = sizeof bytes;
    // Any type will do, but only a value of exactly four bytes is a number:
    // a shorter one would leave part of the result undefined.
    if (key.QueryValue(valueName, nullptr, bytes, &size) != px::ERROR_SUCCESS || size != sizeof bytes)
        return defaultValue;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t ReadDWORDSoon(const std::string& keyPath, const std::string& valueName,
                            std::uint32_t defaultValue)
{
    struct Kept {
        std::uint32_t value = 0;
        std::uint64_t changes = 0;
        std::chrono::steady_clock::time_point read;
    };
    static std::mutex lock;
    static auto* kept = new std::unordered_map<std::string, Kept>; // never destroyed: read from any thread
    constexpr auto kKeepFor = std::chrono::seconds(1);
    std::string key = ProductRootPath() + '\\' + keyPath + '\\' + valueName + '\\' + std::to_string(defaultValue);
    const std::uint64_t changes = px::RegistryChangeCount();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = kept->find(key);
        if (it != kept->end() && it->second.changes == changes && now - it->second.read < kKeepFor)
            return it->second.value;
    }
    std::uint32_t value = ReadDWORD(keyPath, valueName, defaultValue);
    std::lock_guard<std::mutex> g(lock);
    (*kept)[key] = Kept{value, changes, now};
    return value;
}

std::string ReadText(const std::string& keyPath, const std::string& valueName,
                     const std::string& defaultText)
{
    px::RegKey key = OpenSettingsKey(keyPath);
    // One read of the whole value: between a size query and a read another
    // writer could make the value longer.
    std::vector<std::uint8_t> data;
    if (key.QueryValue(valueName, nullptr, &data) != px::ERROR_SUCCESS)
        return defaultText;
    std::size_t n = 0;
    while (n < data.size() && data[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(data.data()), n);
}

double ReadDouble(const std::string& keyPath, const std::string& valueName, double defaultValue)
{
    px::RegKey key = OpenSettingsKey(keyPath);
    unsigned char bytes[sizeof(double)];
    std::uint32_t size = sizeof bytes;
    if (key.QueryValue(valueName, nullptr, bytes, &size) != px::ERROR_SUCCESS || size != sizeof bytes)
        return defaultValue;
    double value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

bool WriteDWORD(const std::string& keyPath, const std::string& valueName, std::uint32_t value)
{
    px::RegKey key = OpenSettingsKey(keyPath);
    return key.SetDWORD(valueName, value) == px::ERROR_SUCCESS;
}

bool WriteText(const std::string& keyPath, const std::optional<std::string>& valueName,
               const std::optional<std::string>& text)
{
    if (!valueName) {
        px::RegKey root;
        return ProductKey(root) && root.DeleteKey(keyPath) == px::ERROR_SUCCESS;
    }
    px::RegKey key = OpenSettingsKey(keyPath);
    if (!text)
        return key.DeleteValue(*valueName) == px::ERROR_SUCCESS;
    return key.SetString(*valueName, *text) == px::ERROR_SUCCESS;
}

bool WriteDouble(const std::string& keyPath, const std::string& valueName, double value)
{
    px::RegKey key = OpenSettingsKey(keyPath);
    unsigned char bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof value);
    return key.SetValue(valueName, px::REG_BINARY, bytes, sizeof bytes) == px::ERROR_SUCCESS;
}

void DeleteKeyTree(const std::string& keyPath)
{
    // One transaction: a crash or a failure half-way leaves the whole tree
    // rather than part of it. A key that does not exist is left alone: making
    // it first (and the missing levels above it) only to delete it would leave
    // those upper levels behind.
    px::Registry::RunTransaction([&]() -> std::uint32_t {
        px::RegKey root;
        if (!ProductKey(root))
            return px::ERROR_REGISTRY_IO_FAILED;
        std::uint32_t err = root.DeleteTree(keyPath);
        return err == px::ERROR_FILE_NOT_FOUND ? px::ERROR_SUCCESS : err;
    });
}

std::vector<std::string> EnumerateSubKeys(const std::string& keyPath)
{
    std::vector<std::string> names;
    px::RegKey key = OpenSettingsKey(keyPath);
    if (key.SubKeyNames(&names) != px::ERROR_SUCCESS)
        names.clear();
    return names;
}

std::string ChildPath(const std::string& parent, const std::string& child)
{
    return parent + "\\" + child;
}

bool IsUsableRecordName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}
