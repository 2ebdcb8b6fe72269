/*
 * A console reporter that also keeps each benchmark's times per iteration
 * over its repetitions, so a program can print the ratio of its code to the
 * anchor it measured in the same run: by the best time, the least disturbed
 * by other work on a shared machine, or by the median, for comparisons that
 * ask for it.
 */
#ifndef BENCH_RATIO_REPORTER_H
#define BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string.h>
#include <stdio.h>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            double t = run.GetAdjustedRealTime();
            auto [it, fresh] = times_.emplace(run.benchmark_name(), t);
            if (!fresh) {
                it->second = std::min(it->second, t);
            }
            all_times_[run.benchmark_name()].push_back(t);
            all_cpu_times_[run.benchmark_name()].push_back(run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /* anchor time / ours: above 1 means ours is faster; 0 when either did not run. */
    double ratio(const std::string &ours, const std::string &anchor) const
    {
        auto o = times_.find(ours), a = times_.find(anchor);
        if (o == times_.end() || a == times_.end() || o->second <= 0) {
            return 0;
        }
        return a->second / o->second;
    }

    /* anchor's median time / ours, as ratio() does with the best times. */
    double median_ratio(const std::string &ours, const std::string &anchor) const
    {
        double o = median_time(ours), a = median_time(anchor);
        return o > 0 && a > 0 ? a / o : 0;
    }

    /* The median time per iteration over the repetitions (the upper one of an even count); 0: none. */
    double median_time(const std::string &name) const { return median_of(all_times_, name); }

    /*
     * As median_ratio, by the CPU time per iteration: that of every thread
     * of the process for rows registered with MeasureProcessCPUTime, which
     * other work on a shared machine disturbs much less than the wall clock.
     */
    double median_cpu_ratio(const std::string &ours, const std::string &anchor) const
    {
        double o = median_of(all_cpu_times_, ours), a = median_of(all_cpu_times_, anchor);
        return o > 0 && a > 0 ? a / o : 0;
    }

    /* The best time per iteration of one benchmark (its time unit, ns by default); 0: none. */
    double best_time(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

private:
    using Times = std::map<std::string, std::vector<double>>;

    static double median_of(const Times &times, const std::string &name)
    {
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) {
            return 0;
        }
        std::vector<double> sorted = it->second;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

    std::map<std::string, double> times_;
    Times all_times_;
    Times all_cpu_times_;
};

/*
 * Runs the registered benchmarks with interleaved repetitions unless the
 * command line chooses otherwise; returns the reporter for the ratios.
 */
inline void ratio_run_benchmarks(int argc, char **argv, RatioReporter *reporter)
{
    std::vector<char *> args(argv, argv + argc);
    auto given = [&](const char *flag) {
        return std::any_of(args.begin(), args.end(),
                           [&](const char *a) { return strncmp(a, flag, strlen(flag)) == 0; });
    };
    static char reps[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!given("--benchmark_repetitions")) {
        args.insert(args.begin() + 1, reps);
    }
    if (!given("--benchmark_enable_random_interleaving")) {
        args.insert(args.begin() + 1, interleave);
    }
    int n = args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks(reporter);
}

/* One comparison: our benchmark, the anchor it is measured against, a label. */
struct RatioPair {
    const char *ours;
    const char *anchor;
    const char *label;
};

/* Prints our time as a multiple of the anchor's for every pair that ran. */
inline void ratio_print_times(const RatioReporter &reporter,
                              std::initializer_list<RatioPair> pairs)
{
    for (const RatioPair &p : pairs) {
        double speedup = reporter.ratio(p.ours, p.anchor);
        if (speedup > 0) {
            printf("ratio %-52s %.2fx the anchor's time\n", p.label, 1 / speedup);
        }
    }
}

#endif
