// Archive store and load throughput for a lockable list of 10,000 small
// records, against copying the same fields into a std::vector of structs in
// the same run.
#include "BenchHarness.h"

#include "config/LockableList.h"
#include "config/LockableObject.h"
#include "platform/Archive.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

class CBenchRecord : public CLockableObject {
    PX_DECLARE_SERIAL(CBenchRecord)
public:
    void Serialize(px::Archive& ar) override
    {
        CLockableObject::Serialize(ar);
        if (ar.IsStoring())
            ar << name << port << flags;
        else
            ar >> name >> port >> flags;
    }
    std::string name;
    std::uint32_t port = 0;
    std::uint32_t flags = 0;
};

struct PlainRecord {
    std::string name;
    std::uint32_t port;
    std::uint32_t flags;
};

constexpr int kRecords = 10000;
constexpr int kRounds = 30;

volatile std::size_t g_sink;

} // namespace

PX_IMPLEMENT_SERIAL(CBenchRecord, CLockableObject, 1)

int main()
{
    CLockableList list;
    for (int i = 0; i < kRecords; ++i) {
        auto* r = new CBenchRecord;
        r->name = "Record" + std::to_string(i);
        r->port = static_cast<std::uint32_t>(1000 + i);
        r->flags = static_cast<std::uint32_t>(i & 7);
        list.AddTail(r);
    }

    // Baselines: the same fields copied out of the records, and copied again
    // from one vector into a fresh one (what a load has to build).
    std::vector<PlainRecord> plain;
    double copyOut = bench::TimeSeconds([&] {
        for (int round = 0; round < kRounds; ++round) {
            plain.clear();
            plain.reserve(kRecords);
            for (px::Object* obj : list) {
                auto* r = static_cast<CBenchRecord*>(obj);
                plain.push_back({r->name, r->port, r->flags});
            }
            g_sink = plain.size();
        }
    });
    double copyIn = bench::TimeSeconds([&] {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<PlainRecord> fresh(plain.begin(), plain.end());
            g_sink = fresh.size();
        }
    });

    std::vector<std::uint8_t> bytes;
    double store = bench::TimeSeconds([&] {
        for (int round = 0; round < kRounds; ++round) {
            px::Archive out;
            list.Serialize(out);
            bytes = out.TakeBytes();
        }
    });

    CLockableList target;
    double load = bench::TimeSeconds([&] {
        for (int round = 0; round < kRounds; ++round) {
            // Each load replaces the list's content, deleting the previous records.
            px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
            target.Serialize(in);
        }
    });
    if (target.GetCount() != static_cast<std::size_t>(kRecords))
        return 1;

    const double objects = double(kRecords) * kRounds;
    bench::Report("archive store, list of 10000 records", objects, "objects", store, copyOut);
    bench::Report("archive load, list of 10000 records", objects, "objects", load, copyIn);
    bench::ReportValue("archive size of the list", double(bytes.size()), "bytes");
    bench::ReportValue("archive store throughput", double(bytes.size()) * kRounds / store / 1e6, "MB/s");
    bench::ReportValue("archive load throughput", double(bytes.size()) * kRounds / load / 1e6, "MB/s");
    return 0;
}
