/*
 * Turns the ever-growing tick counts of the stat file into busy percentages by comparing two
 * readings. A query is opened, counters are added by path, and two successful readings of a
 * counter must be collected before it can be formatted. A counter's data is shared between the
 * query, which updates it on collecting, and the counter's own handle object, through which it is
 * read; the query's mutex guards both sides. Closing the query also closes the counter handles it
 * gave out.
 */
#include "platform/pdh.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/winerror.h"
#include "platform/winproc.h"

namespace {

// Running sums, not shares: only the difference between two readings says anything about load.
struct Ticks {
    ULONGLONG busy = 0;
    ULONGLONG total = 0;
};

struct Counter {
    std::string line;         // "cpu" for the total, "cpuN" for processor N
    // Successful readings so far. Below 2, `previous` still holds its initial zeros and not a
    // reading.
    int samples = 0;
    Ticks previous, current;
};

// The mutex covers both lists and also the ticks and sample count inside each Counter.
class QueryObject : public KernelObject {
public:
    std::mutex mutex;
    std::vector<std::shared_ptr<Counter>> counters;
    std::vector<HANDLE> counterHandles;  // closed with the query
};

// Holding the query keeps its mutex alive as long as a counter is in use. The query keeps only the
// Counter and the handle value, so the two objects do not own each other in a circle.
class CounterObject : public KernelObject {
public:
    CounterObject(std::shared_ptr<QueryObject> q, std::shared_ptr<Counter> c)
        : query(std::move(q)), counter(std::move(c)) {}
    std::shared_ptr<QueryObject> query;
    std::shared_ptr<Counter> counter;
};

// The ticks of one processor line of the stat file.
bool ReadTicks(const std::string& label, Ticks& out) {
    std::ifstream in(ProcStatPath());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // The whole first word must match, so "cpu" does not pick up "cpu0", nor "cpu1" the line
        // of "cpu10".
        if (name != label) continue;
        ULONGLONG value, index = 0, idle = 0, total = 0;
        while (fields >> value) {
            // user nice system idle iowait irq softirq steal (guest times are
            // already counted in user and nice).
            if (index < 8) {
                total += value;
                // Waiting for I/O counts as idle: "140 0 105 850 5 0 0 0" gives total 1100, idle
                // 855 and busy 245.
                if (index == 3 || index == 4) idle += value;
            }
            ++index;
        }
        // A line that ends before the idle field is refused and `out` stays untouched; missing
        // later fields just add nothing.
        if (index < 4) return false;
        out.total = total;
        out.busy = total - idle;
        return true;
    }
    return false;
}

// "\Processor(<instance>)\% Processor Time" -> the stat line, or an error.
PDH_STATUS LineOfPath(std::u16string_view path, std::string& line) {
    constexpr std::u16string_view head = u"\\Processor(";
    constexpr std::u16string_view tail = u")\\% Processor Time";
    if (path.substr(0, head.size()) != head) return PDH_CSTATUS_NO_OBJECT;
    size_t close = path.find(u')', head.size());
    if (close == std::u16string_view::npos) return PDH_CSTATUS_NO_OBJECT;
    // Everything from the first closing bracket on must match exactly, case included, so trailing
    // text is refused too.
    if (path.substr(close) != tail) return PDH_CSTATUS_NO_COUNTER;
    std::u16string_view instance = path.substr(head.size(), close - head.size());
    if (instance == u"_Total") {
        line = "cpu";
        return ERROR_SUCCESS;
    }
    // At most five characters, which keeps the number well within the range of stoul below.
    if (instance.empty() || instance.size() > 5) return PDH_CSTATUS_NO_INSTANCE;
    std::string number;
    for (char16_t c : instance) {
        if (c < u'0' || c > u'9') return PDH_CSTATUS_NO_INSTANCE;
        number += static_cast<char>(c);
    }
    // Going through a number drops leading zeros: "01" becomes "cpu1", as the stat file spells it.
    line = "cpu" + std::to_string(std::stoul(number));
    // Read only to see that the processor exists; the values are dropped and do not count as a
    // sample.
    Ticks probe;
    if (!ReadTicks(line, probe)) return PDH_CSTATUS_NO_INSTANCE;
    return ERROR_SUCCESS;
}

}  // namespace

PDH_STATUS PdhOpenQueryW(LPCWSTR dataSource, DWORD_PTR, PDH_HQUERY* query) {
    if (!query || (dataSource && *dataSource)) return PDH_INVALID_ARGUMENT;
    HANDLE h = InsertHandle(std::make_shared<QueryObject>());
    if (!h) return static_cast<PDH_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
    *query = h;
    return ERROR_SUCCESS;
}

PDH_STATUS PdhAddCounterW(PDH_HQUERY query, LPCWSTR counterPath, DWORD_PTR, PDH_HCOUNTER* counter) {
    if (!counterPath || !counter) return PDH_INVALID_ARGUMENT;
    auto q = LookupHandleAs<QueryObject>(query);
    if (!q) return PDH_INVALID_HANDLE;
    std::string line;
    PDH_STATUS status = LineOfPath(counterPath, line);
    if (status != ERROR_SUCCESS) return status;
    auto c = std::make_shared<Counter>();
    c->line = line;
    // Made before the query is touched, so a failure here leaves both its lists as they were.
    HANDLE h = InsertHandle(std::make_shared<CounterObject>(q, c));
    if (!h) return static_cast<PDH_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
    std::lock_guard<std::mutex> lock(q->mutex);
    q->counters.push_back(c);
    q->counterHandles.push_back(h);
    *counter = h;
    return ERROR_SUCCESS;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY query) {
    auto q = LookupHandleAs<QueryObject>(query);
    if (!q) return PDH_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->counters.empty()) return PDH_NO_DATA;
    for (auto& c : q->counters) {
        Ticks now;
        // A counter whose line cannot be read keeps its old pair of samples, while the others
        // still advance and the call succeeds.
        if (!ReadTicks(c->line, now)) continue;
        c->previous = c->current;
        c->current = now;
        ++c->samples;
    }
    return ERROR_SUCCESS;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, LPDWORD type,
                                       PDH_FMT_COUNTERVALUE* value) {
    if (!value) return PDH_INVALID_ARGUMENT;
    auto c = LookupHandleAs<CounterObject>(counter);
    if (!c) return PDH_INVALID_HANDLE;
    if (type) *type = 0x00010000 | 0x00000500;  // a 100-nanosecond timer, inverse
    double percent;
    {
        // Keeps a collection on another thread from changing the pair between the subtractions.
        std::lock_guard<std::mutex> lock(c->query->mutex);
        const Counter& k = *c->counter;
        if (k.samples < 2) {
            value->CStatus = static_cast<DWORD>(PDH_INVALID_DATA);
            return PDH_INVALID_DATA;
        }
        ULONGLONG total = k.current.total - k.previous.total;
        ULONGLONG busy = k.current.busy - k.previous.busy;
        // No tick may have passed between two quick samples; that reads as 0 and avoids dividing
        // by zero. Otherwise 45 busy of 100 ticks gives 45.0.
        percent = total == 0 ? 0.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    }
    value->CStatus = PDH_CSTATUS_VALID_DATA;
    // Other format bits are ignored, but exactly one of these three must be set: none or a
    // combination ends in the default case.
    switch (format & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE)) {
    case PDH_FMT_LONG: value->longValue = static_cast<LONG>(percent); break;
    case PDH_FMT_DOUBLE: value->doubleValue = percent; break;
    case PDH_FMT_LARGE: value->largeValue = static_cast<LONGLONG>(percent); break;
    default: value->CStatus = static_cast<DWORD>(PDH_INVALID_ARGUMENT); return PDH_INVALID_ARGUMENT;
    }
    return ERROR_SUCCESS;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY query) {
    auto q = LookupHandleAs<QueryObject>(query);
    if (!q) return PDH_INVALID_HANDLE;
    std::vector<HANDLE> counters;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        // Taking the list out under the lock means a second close at the same time finds it empty,
        // and the handles are closed without holding the mutex.
        counters.swap(q->counterHandles);
    }
    for (HANDLE h : counters) CloseHandle(h);
    CloseHandle(query);
    return ERROR_SUCCESS;
}
