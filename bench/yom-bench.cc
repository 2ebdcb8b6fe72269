/*
 * Object-model hot paths against anchors measured in the same run: class
 * casts (by the registered name pointer, by a name text through an
 * ancestry of four, to an interface) and property lookup at the bottom of
 * that ancestry, each against the one hash-table lookup of a name text that
 * any name-based lookup must at least pay.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "bench/ratio-reporter.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// The empty last entry marks the end of the list, as no count goes with it.
const InterfaceInfo bench_ifaces[] = {{"bench-iface"}, {}};

void bench_class_init(ObjectClass *klass, void *)
{
    // Both accessors are NULL because the benchmark only looks the property up and never reads or
    // writes it. Only bench-a gets it, so a lookup on a bench-d object has to find it through
    // inheritance.
    object_class_property_add_str(klass, "bench-prop", NULL, NULL);
}

void register_bench_types(void)
{
    static const TypeInfo infos[] = {
        {.name = "bench-iface", .parent = TYPE_INTERFACE},
        {.name = "bench-a", .parent = TYPE_OBJECT, .class_init = bench_class_init},
        {.name = "bench-b", .parent = "bench-a"},
        {.name = "bench-c", .parent = "bench-b"},
        {.name = "bench-d", .parent = "bench-c", .interfaces = bench_ifaces},
    };
    type_register_static_array(infos, G_N_ELEMENTS(infos));
}

ObjectClass *leaf_class()
{
    // The initializer runs once, on the first call: it runs the queued type registrations and only
    // then asks for bench-d by name, which would be unknown before that. Benchmarks call this
    // ahead of their timed loops, so the setup is not measured.
    static ObjectClass *klass = [] {
        module_call_init(MODULE_INIT_OBJECT_TYPE);
        return object_class_by_name("bench-d");
    }();
    return klass;
}

/* A name text at another address than the registered copy. */
char *name_copy(const char *name)
{
    // One buffer serves all calls, so a second call overwrites the text an earlier result points
    // to; each benchmark takes a single copy before its loop. Names over 63 characters would be
    // cut short.
    static char buf[64];
    g_strlcpy(buf, name, sizeof(buf));
    return buf;
}

void BM_cast_same_name(benchmark::State &state)
{
    ObjectClass *klass = leaf_class();
    // Taken from the class itself and not through name_copy, so the cast receives the registered
    // pointer.
    const char *name = object_class_get_name(klass);
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_class_dynamic_cast(klass, name));
    }
}

void BM_cast_to_root_ancestor(benchmark::State &state)
{
    ObjectClass *klass = leaf_class();
    const char *name = name_copy("bench-a");
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_class_dynamic_cast(klass, name));
    }
}

void BM_cast_to_interface(benchmark::State &state)
{
    ObjectClass *klass = leaf_class();
    const char *name = name_copy("bench-iface");
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_class_dynamic_cast(klass, name));
    }
}

void BM_property_find_inherited(benchmark::State &state)
{
    Object *obj = object_new_with_class(leaf_class());
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_property_find(obj, "bench-prop"));
    }
    object_unref(obj);
}

void BM_anchor_hash_lookup(benchmark::State &state)
{
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    for (const char *name : {"bench-a", "bench-b", "bench-c", "bench-d", "bench-iface"}) {
        // The name is both key and value, and the table has no destroy functions, so the string
        // literals are never freed.
        g_hash_table_insert(table, (gpointer)name, (gpointer)name);
    }
    // Equal text at another address makes g_str_equal compare characters instead of matching on
    // the pointer.
    const char *name = name_copy("bench-a");
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_hash_table_lookup(table, name));
    }
    g_hash_table_unref(table);
}

BENCHMARK(BM_cast_same_name);
BENCHMARK(BM_cast_to_root_ancestor);
BENCHMARK(BM_cast_to_interface);
BENCHMARK(BM_property_find_inherited);
BENCHMARK(BM_anchor_hash_lookup);

} // namespace

// This only queues the registration; it runs when leaf_class calls module_call_init.
module_init(register_bench_types, MODULE_INIT_OBJECT_TYPE)

    int main(int argc, char **argv)
{
    RatioReporter reporter;
    // The ratios below need the finished runs and find them by benchmark function name, so
    // renaming a benchmark means changing its string here too.
    ratio_run_benchmarks(argc, argv, &reporter);
    const char *anchor = "BM_anchor_hash_lookup";
    printf("ratio cast by the registered name: %.2fx one name lookup\n",
           reporter.ratio("BM_cast_same_name", anchor));
    printf("ratio cast to an ancestor four levels up: %.2fx one name lookup\n",
           reporter.ratio("BM_cast_to_root_ancestor", anchor));
    printf("ratio cast to an interface: %.2fx one name lookup\n",
           reporter.ratio("BM_cast_to_interface", anchor));
    printf("ratio property found five classes up: %.2fx one name lookup\n",
           reporter.ratio("BM_property_find_inherited", anchor));
    benchmark::Shutdown();
    return 0;
}
