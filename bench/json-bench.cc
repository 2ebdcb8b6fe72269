/*
 * JSON parse and write throughput on a 10 MiB document of typical records
 * (objects of scalars, short lists, nested objects, some escapes), against
 * jansson measured in the same run. The same data is measured a second time
 * with every object written as an array ("arrays"), which separates the cost
 * of dictionaries from the rest of the code. Both sides include building and
 * freeing their value trees; both write with ", " and ": " separators and
 * escape everything outside ASCII.
 *
 * Each benchmark does one untimed round before its timed ones. The first
 * tree built in a fresh heap pays for faulting its pages in, which on these
 * machines costs more than the parse itself; a benchmark that takes more
 * than the minimum time in one round is reported from that round alone, so
 * without the warm-up whichever side ran first would be charged for growing
 * the heap that the other then reuses.
 */
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <stdio.h>

#include <map>
#include <string>

#include "yobject/json-parser.h"
#include "yobject/json-writer.h"

namespace {

constexpr size_t DOC_SIZE = 10 << 20;

enum DocShape { RECORDS, ARRAYS };

/* A deterministic document of roughly DOC_SIZE bytes. */
const std::string &records()
{
    static const std::string doc = [] {
        static const char *const words[] = {"alpha", "beta", "gamma", "delta", "epsilon",
                                            "zeta",  "eta",  "theta", "iota",  "kappa"};
        uint64_t seed = 42;
        auto next = [&seed] {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return (unsigned)(seed >> 33);
        };
        std::string d = "[";
        char buf[512];
        for (unsigned id = 0; d.size() < DOC_SIZE - 1024; id++) {
            snprintf(
                buf, sizeof(buf),
                "%s{\"id\": %u, \"guid\": \"%08x-%04x-%04x\", \"active\": %s, "
                "\"balance\": %u.%02u, \"ratio\": %.15g, \"age\": %u, \"name\": \"Person %u\", "
                "\"tags\": [\"%s\", \"%s\", \"%s\"], ",
                id ? ", " : "", id, next(), next() & 0xFFFF, next() & 0xFFFF,
                next() & 1 ? "true" : "false", next() % 100000, next() % 100,
                next() / 4294967296.0, 18 + next() % 60, id, words[next() % 10],
                words[next() % 10], words[next() % 10]);
            d += buf;
            snprintf(
                buf, sizeof(buf),
                "\"address\": {\"street\": \"%u Main Street\", \"city\": \"Springfield\", "
                "\"zip\": \"%05u\", \"geo\": [%d.%06u, %d.%06u]}, "
                "\"friends\": [{\"id\": %u, \"name\": \"Friend %u\"}, {\"id\": %u, \"name\": null}], "
                "\"about\": \"Caf\\u00e9 %s \\\"quoted\\\" line\\nbreak and a tab\\t%s. Sed ut "
                "perspiciatis unde omnis iste natus error sit voluptatem accusantium "
                "doloremque laudantium, totam rem aperiam, eaque ipsa quae ab illo "
                "inventore veritatis et quasi architecto beatae vitae dicta sunt.\"}",
                next() % 1000, next() % 100000, (int)(next() % 180) - 90, next() % 1000000,
                (int)(next() % 360) - 180, next() % 1000000, next() % 100000, next() % 1000,
                next() % 100000, words[next() % 10], words[next() % 10]);
            d += buf;
        }
        d += "]";
        return d;
    }();
    return doc;
}

/* The records with objects turned into arrays (no ':' occurs inside their strings). */
const std::string &arrays()
{
    static const std::string doc = [] {
        std::string d = records();
        for (char &c : d) {
            c = c == '{' ? '[' : c == '}' ? ']' : c == ':' ? ',' : c;
        }
        return d;
    }();
    return doc;
}

const std::string &document(DocShape shape)
{
    return shape == RECORDS ? records() : arrays();
}

void parse_yova(const std::string &doc)
{
    YObject *obj = yobject_from_json(doc.c_str(), &error_abort);
    benchmark::DoNotOptimize(obj);
    yobject_unref(obj);
}

void BM_parse_yova(benchmark::State &state, DocShape shape)
{
    const std::string &doc = document(shape);
    parse_yova(doc);
    for (auto _ : state) {
        parse_yova(doc);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * doc.size()));
}

/* False with the error text in state when jansson rejects the document. */
bool parse_jansson(benchmark::State &state, const std::string &doc)
{
    json_error_t error;
    json_t *obj = json_loadb(doc.data(), doc.size(), 0, &error);
    if (!obj) {
        state.SkipWithError(error.text);
        return false;
    }
    benchmark::DoNotOptimize(obj);
    json_decref(obj);
    return true;
}

void BM_parse_jansson(benchmark::State &state, DocShape shape)
{
    const std::string &doc = document(shape);
    if (!parse_jansson(state, doc)) {
        return;
    }
    for (auto _ : state) {
        if (!parse_jansson(state, doc)) {
            break;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * doc.size()));
}

void BM_write_yova(benchmark::State &state, DocShape shape)
{
    YObject *obj = yobject_from_json(document(shape).c_str(), &error_abort);
    auto write = [obj] {
        GString *text = yobject_to_json(obj);
        size_t len = text->len;
        g_string_free(text, TRUE);
        return len;
    };
    size_t bytes = write();
    for (auto _ : state) {
        bytes = write();
    }
    yobject_unref(obj);
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void BM_write_jansson(benchmark::State &state, DocShape shape)
{
    json_error_t error;
    json_t *obj = json_loadb(document(shape).data(), document(shape).size(), 0, &error);
    auto write = [obj] {
        char *text = json_dumps(obj, JSON_ENSURE_ASCII);
        size_t len = strlen(text);
        free(text);
        return len;
    };
    size_t bytes = write();
    for (auto _ : state) {
        bytes = write();
    }
    json_decref(obj);
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(BM_parse_yova, records, RECORDS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse_jansson, records, RECORDS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_write_yova, records, RECORDS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_write_jansson, records, RECORDS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse_yova, arrays, ARRAYS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse_jansson, arrays, ARRAYS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_write_yova, arrays, ARRAYS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_write_jansson, arrays, ARRAYS)->Unit(benchmark::kMillisecond);

/*
 * Prints the usual table and remembers each benchmark's best time for the
 * ratios; with --benchmark_repetitions the best of the repetitions counts,
 * which keeps the ratio steady on a busy machine.
 */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                std::string name = run.run_name.function_name;
                double t = run.GetAdjustedRealTime();
                if (!times_.count(name) || t < times_[name]) {
                    times_[name] = t;
                }
            }
        }
    }

    void print_ratio(const std::string &op, const std::string &shape)
    {
        std::string ours = "BM_" + op + "_yova/" + shape;
        std::string anchor = "BM_" + op + "_jansson/" + shape;
        if (times_.count(ours) && times_.count(anchor)) {
            printf("ratio %s %s: yova is %.2fx the throughput of jansson\n", op.c_str(),
                   shape.c_str(), times_[anchor] / times_[ours]);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    arrays(); /* both documents are built before any timing starts */
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *shape : {"records", "arrays"}) {
        for (const char *op : {"parse", "write"}) {
            reporter.print_ratio(op, shape);
        }
    }
    benchmark::Shutdown();
    return 0;
}
