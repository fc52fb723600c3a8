// SPDX-License-Identifier: GPL-3.0-or-later
// The splitter's throughput on one core, in complex samples per second of the recording, side by
// side with plain FFTW transforms of the same data: a cf32 recording of 16 sub-bands, one
// 2^20-sample unit each (134 MB), split whole (read, filter bank, quantiser, headers, encoding,
// files and manifest), and the same samples read and put through one 16-point transform per
// block, with nothing else. Also the split's peak memory, and that of a wide band: 4096
// sub-bands of one 2^20-sample unit each (a sparse ci8 file of 8 GiB that takes no disk, and
// 1 GiB of units written), alone in its process as ru_maxrss is the process's peak:
//   build/bench/bench_split --benchmark_min_time=3s --benchmark_filter=-Wide
//   build/bench/bench_split --benchmark_filter=Wide
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fftw3.h>

#include "platform/platform.h"
#include "zvgen/presets.h"
#include "zvsplit/manifest.h"
#include "zvsplit/recording.h"
#include "zvsplit/split.h"

namespace {

// Times a recording's split into sub-band units against bare FFTW transforms of the same samples,
// and measures the memory a split needs. A temporary directory, shared through file(), holds the
// pseudo-random recording, the sparse wide one and each run's units. The split benchmarks open
// their recording once, then split it afresh in each iteration and delete the units with the clock
// stopped. The transform benchmark reads the same recording chunk by chunk. Items processed are
// complex samples of the recording, which makes the two rates comparable.
constexpr int SUBBANDS = 16;
constexpr int UNIT = 1 << 20;
constexpr double SUBBAND_RATE = 9765.625;
// 16 * (1048576 + 64) = 16778240 complex samples, so each sub-band has 64 samples more than its
// one unit takes.
constexpr size_t SAMPLES = static_cast<size_t>(SUBBANDS) * (UNIT + 64);
// A multiple of SUBBANDS, so a full chunk holds a whole number of 16-point blocks: 1048576 / 16 =
// 65536.
constexpr size_t CHUNK = 1 << 20;  // samples read at a time by the plain transform

struct recording_file {
    std::string dir, path;
    recording_file() {
        platform::make_temp_directory("zv_bench_split", dir);
        path = dir + "/rec.cf32";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::vector<float> block(2 * CHUNK);
        // The generator below is a xorshift: its state must not be zero, as it would then stay
        // zero. The fixed start gives the same samples in every run.
        uint64_t x = 88172645463325252ULL;
        for (size_t done = 0; done < SAMPLES; done += CHUNK) {
            for (float& v : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                // The top 24 bits, less 2^23, scale to [-1, 1): 0 gives -1 and 12582912 gives 0.5.
                // The signed cast comes before the subtraction so that the lower half turns
                // negative instead of wrapping.
                v = static_cast<float>(static_cast<int64_t>(x >> 40) - (1 << 23)) / (1 << 23);
            }
            // Two floats per complex sample. SAMPLES is 16 chunks and 1024 samples, so the 17th
            // pass writes only 1024.
            std::fwrite(block.data(), sizeof(float), 2 * std::min(CHUNK, SAMPLES - done), f);
        }
        std::fclose(f);
    }
    // A directory can only be removed once empty, so the files one level down go first. This also
    // clears the units and the wide recording that a benchmark leaves behind when it returns
    // early.
    ~recording_file() {
        std::vector<std::string> names;
        platform::list_directory(dir.c_str(), names);
        for (const std::string& n : names) {
            if (platform::is_directory((dir + "/" + n).c_str())) {
                std::vector<std::string> inner;
                platform::list_directory((dir + "/" + n).c_str(), inner);
                for (const std::string& i : inner) platform::delete_file((dir + "/" + n + "/" + i).c_str());
                std::remove((dir + "/" + n).c_str());
            } else {
                platform::delete_file((dir + "/" + n).c_str());
            }
        }
        std::remove(dir.c_str());
    }
};

recording_file& file() {
    // Built at the first call and destroyed at normal program exit, so all benchmarks of a process
    // share one recording and one directory.
    static recording_file f;
    return f;
}

void BM_SplitCf32Into2To20Units(benchmark::State& state) {
    recording_options ro;
    // 16 * 9765.625 = 156250 samples per second, the rate that makes the band exactly 16 sub-bands
    // wide.
    ro.rate = SUBBANDS * SUBBAND_RATE;
    ro.freq = 1420e6;
    ro.start_jd = 2460371.0;
    ro.has_rate = ro.has_freq = ro.has_start = true;
    recording r;
    std::string why;
    if (!open_recording(file().path, ro, r, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    preset p;
    make_preset("reference", p);
    int run = 0;
    for (auto _ : state) {
        split_options o;
        o.dir = file().dir + "/units" + std::to_string(run++);
        o.samples = UNIT;
        o.subband_rate = SUBBAND_RATE;
        platform::make_directory(o.dir.c_str());
        manifest m;
        split_counts counts;
        // A split that succeeds but writes other than one unit per sub-band counts as failed,
        // since its time would not stand for the whole work.
        if (!split_recording(r, p.header, o, m, counts, why) || counts.written != SUBBANDS) {
            state.SkipWithError(("split failed: " + why).c_str());
            return;
        }
        state.PauseTiming();
        for (const unit_info& u : m.units) platform::delete_file((o.dir + "/" + u.file).c_str());
        platform::delete_file((o.dir + "/manifest.json").c_str());
        std::remove(o.dir.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    // Linux gives ru_maxrss in KiB.
    state.counters["peak_MiB"] = use.ru_maxrss / 1024.0;
}

void BM_SplitWideBandMemory(benchmark::State& state) {
    constexpr int WIDE = 4096;
    const std::string path = file().dir + "/wide.ci8";
    FILE* f = platform::open_stream(path.c_str(), "wb");
    // 4096 * 1048640 * 2 = 8590458880 bytes, two per ci8 sample; the cast comes first because the
    // product overflows an int.
    const uint64_t bytes = static_cast<uint64_t>(WIDE) * (UNIT + 64) * 2;
    // Writing only the last byte sets the file's length, and the hole before it reads as zeros.
    // fclose belongs to the test because a buffered write may fail only there.
    const bool made = f && platform::seek_stream(f, bytes - 1) == 0 && std::fputc(0, f) == 0 && std::fclose(f) == 0;
    recording_options ro;
    ro.rate = WIDE * SUBBAND_RATE;
    ro.freq = 1420e6;
    ro.start_jd = 2460371.0;
    ro.has_rate = ro.has_freq = ro.has_start = true;
    recording r;
    std::string why;
    if (!made || !open_recording(path, ro, r, why)) {
        state.SkipWithError(("no wide recording: " + why).c_str());
        return;
    }
    preset p;
    make_preset("reference", p);
    for (auto _ : state) {
        split_options o;
        o.dir = file().dir + "/wide";
        o.samples = UNIT;
        o.subband_rate = SUBBAND_RATE;
        platform::make_directory(o.dir.c_str());
        manifest m;
        split_counts counts;
        if (!split_recording(r, p.header, o, m, counts, why) || counts.written != WIDE) {
            state.SkipWithError(("split failed: " + why).c_str());
            return;
        }
        state.PauseTiming();
        for (const unit_info& u : m.units) platform::delete_file((o.dir + "/" + u.file).c_str());
        platform::delete_file((o.dir + "/manifest.json").c_str());
        std::remove(o.dir.c_str());
        state.ResumeTiming();
    }
    platform::delete_file(path.c_str());
    // The cast leads the product, so it is computed in 64 bits: one iteration alone is 4295229440
    // samples, beyond an int.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * WIDE * (UNIT + 64));
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    state.counters["peak_MiB"] = use.ru_maxrss / 1024.0;
}

void BM_PlainFftwOfTheSameData(benchmark::State& state) {
    std::vector<float> in(2 * CHUNK);
    fftwf_complex* buf = fftwf_alloc_complex(CHUNK);
    // 65536 in-place transforms of 16 adjacent samples each (stride 1, distance 16).
    fftwf_plan plan = fftwf_plan_many_dft(1, &SUBBANDS, static_cast<int>(CHUNK / SUBBANDS), buf, nullptr, 1, SUBBANDS,
                                          buf, nullptr, 1, SUBBANDS, FFTW_FORWARD, FFTW_ESTIMATE);
    for (auto _ : state) {
        FILE* f = std::fopen(file().path.c_str(), "rb");
        size_t n;
        // One element is a complex sample of 8 bytes, so n counts samples, and 0 at the end of the
        // file stops the loop.
        while ((n = std::fread(in.data(), 2 * sizeof(float), CHUNK, f)) > 0) {
            std::memcpy(buf, in.data(), n * 2 * sizeof(float));
            fftwf_execute(plan);
            benchmark::DoNotOptimize(buf[0][0]);
        }
        std::fclose(f);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(buf);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SAMPLES));
}

}  // namespace

BENCHMARK(BM_SplitCf32Into2To20Units)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFftwOfTheSameData)->Unit(benchmark::kMillisecond);
// One iteration is fixed, as the peak needs no repetition. Benchmarks run in order of
// registration, so coming last keeps this peak out of the counter of the narrow split.
BENCHMARK(BM_SplitWideBandMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
