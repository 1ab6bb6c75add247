// loadTrack of 10-minute songs (MP3, FLAC and WAV at 44.1 and 48 kHz) at 48000 Hz, against
// decoding the same file to f32 48 kHz stereo with ffmpeg (when it is on PATH) and with one
// miniaudio decoder. The three run in turn, round after round, so that each ratio compares
// runs made under the same machine load; medians of wall and CPU time are printed with the
// load average beside them. Peak memory of one load is measured in a fresh process of this
// program. --silent-tail loads songs that end in two minutes of silence beside music of the
// same length.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/conversion.h"
#include "library/shell.h"
#include "library/track.h"
#include "support/fixtures.h"
#include "support/music.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned int kRate = 48000;

struct Song {
    std::string name;  // e.g. "mp3-44100"
    fs::path path;
};

struct Options {
    int rounds = 5;
    double minutes = 10;
    std::string only;  // run only the songs whose name holds this
    std::string dir;   // keep the songs here and use them again; empty: a temporary folder
    bool noFfmpeg = false;
    bool conversion = false;  // time the rate conversion alone
    bool silentTail = false;  // songs with a silent tail against music of the same length
};

std::vector<Song> makeSongs(const fs::path& dir, const Options& options) {
    std::vector<Song> songs;
    const bool ffmpeg = !findInPath("ffmpeg").empty();
    for (const char* format : {"mp3", "flac", "wav"})
        for (unsigned int rate : {44100u, 48000u}) {
            const std::string name = std::string(format) + "-" + std::to_string(rate);
            if (name.find(options.only) == std::string::npos) continue;
            if (std::string(format) != "wav" && !ffmpeg) continue;
            const fs::path made = dir / (name + "." + format);
            if (!options.dir.empty() && fs::exists(made)) {
                songs.push_back({name, made});
                continue;
            }
            const fs::path wav = dir / (name + ".wav");
            fixtures::writeWav(wav, fixtures::musicLike({rate, options.minutes * 60, 2, 2, 8}), 2, rate);
            fs::path path = wav;
            if (std::string(format) != "wav") {
                path = dir / (name + "." + format);
                fixtures::ffmpegConvert(wav, path, std::string(format) == "mp3" ? "-b:a 192k" : "");
                fs::remove(wav);
            }
            songs.push_back({name, path});
        }
    return songs;
}

// loadTrack with its log lines sent to /dev/null, so they do not mix with the report.
std::shared_ptr<Track> quietLoad(const std::string& path) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    std::shared_ptr<Track> track = loadTrack(path, kRate);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return track;
}

// CPU time of this process (all its threads, which a load joins before it returns) or of its
// waited-for children, in ms: user and system together, and the system part alone.
struct CpuTime {
    double total = 0, system = 0;
};
CpuTime cpuMilliseconds(int who) {
    rusage r{};
    getrusage(who, &r);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return {ms(r.ru_utime) + ms(r.ru_stime), ms(r.ru_stime)};
}

struct Run {
    double wall = 0, cpu = 0, system = 0;  // ms
};

Run measure(const std::function<void()>& body, int who) {
    // What the last run left to the system (freed memory given back, page cache) settles first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const CpuTime c0 = cpuMilliseconds(who);
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const CpuTime c1 = cpuMilliseconds(who);
    return {wall, c1.total - c0.total, c1.system - c0.system};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double loadAverage() {
    double avg[1] = {-1};
    getloadavg(avg, 1);
    return avg[0];
}

// The high-water mark of this process's resident memory, in KiB (VmHWM: per address space,
// so a freshly started process does not inherit the parent's).
long ownPeakKilobytes() {
    const std::string status = fixtures::readFile("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// This process's resident memory now, in KiB.
long ownResidentKilobytes() {
    const std::string status = fixtures::readFile("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Runs this program again with `args` and reads the peak it reports.
long peakKilobytes(const std::string& args) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fixtures::RunResult r = fixtures::run(shellQuote(self) + " " + args);
    return r.status == 0 && !r.out.empty() ? std::stol(r.out) : -1;
}

std::vector<double> walls(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.wall);
    return v;
}

std::vector<double> systems(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.system);
    return v;
}

std::vector<double> cpus(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.cpu);
    return v;
}

void timeSong(const Song& song, const Options& options) {
    const std::string ffmpegLine = "ffmpeg -nostdin -v error -i " + shellQuote(song.path.string()) +
                                   " -f f32le -ar 48000 -ac 2 - >/dev/null";
    std::vector<Run> ffmpeg, miniaudio, load;
    const double loadBefore = loadAverage();
    size_t keptFloats = 0;
    for (int round = 0; round < options.rounds; ++round) {
        if (!options.noFfmpeg)
            ffmpeg.push_back(measure([&] { std::system(ffmpegLine.c_str()); }, RUSAGE_CHILDREN));
        miniaudio.push_back(measure([&] { fixtures::decodeWhole(song.path.string(), kRate); }, RUSAGE_SELF));
        std::shared_ptr<Track> track;
        load.push_back(measure([&] { track = quietLoad(song.path.string()); }, RUSAGE_SELF));
        keptFloats = track ? track->samples.size() : 0;
        track.reset();
    }
    const double loadAfter = loadAverage();
    const double f = median(walls(ffmpeg)), m = median(walls(miniaudio)), l = median(walls(load));
    const long base = peakKilobytes("--peak-none");
    const long peak = peakKilobytes("--peak-load " + shellQuote(song.path.string()));
    const double keptMiB = double(keptFloats) * sizeof(float) / 1048576.0;
    const double loadMiB = double(peak - base) / 1024.0;
    std::printf("%-11s %7.0f %7.0f %7.0f %6.2f %6.2f  %4.1f-%4.1f  %6.0f %6.0f %6.0f %6.0f  %6.1f %6.1f %+6.1f\n",
                song.name.c_str(), l, f, m, f > 0 ? l / f : 0.0, m > 0 ? l / m : 0.0, loadBefore, loadAfter,
                median(cpus(load)), median(systems(load)), median(cpus(ffmpeg)), median(cpus(miniaudio)), keptMiB, loadMiB,
                loadMiB - keptMiB);
    std::fflush(stdout);
}

// The load's rate conversion alone, in memory on one thread: `minutes` of a 44.1 kHz signal,
// stereo and mono, to 48 kHz through the converter as the load sets it up (our own low-pass
// filter) and through the same converter with miniaudio's own filter, in turn.
void timeConversion(const Options& options) {
    std::printf("%g minutes at 44100 Hz converted to %u Hz on one thread, medians of %d rounds, ms\n", options.minutes,
                kRate, options.rounds);
    std::printf("%-7s %12s %12s %12s %12s  %s\n", "input", "miniaudio", "cpu", "ours", "cpu", "same bits");
    for (ma_uint32 channels : {2u, 1u}) {
        const std::vector<float> in = fixtures::musicLike({44100, options.minutes * 60, int(channels), 2, 8});
        ma_data_converter_config config =
            ma_data_converter_config_init(ma_format_f32, ma_format_f32, channels, 2, 44100, kRate);
        config.allowDynamicSampleRate = MA_FALSE;
        config.resampling = ma_decoder_config_init(ma_format_f32, 2, kRate).resampling;
        std::vector<float> out[2];
        std::vector<Run> runs[2];
        for (int round = 0; round < options.rounds; ++round)
            for (int ours = 0; ours < 2; ++ours) {
                Converter c;
                if (ours) {
                    openConverter(config, c);
                } else {
                    c.open = ma_data_converter_init(&config, nullptr, &c.converter) == MA_SUCCESS;
                }
                size_t at = 0;
                const ReadFrames read = [&](float* to, size_t frames) {
                    const size_t take = std::min(frames, in.size() / channels - at);
                    std::memcpy(to, in.data() + at * channels, take * channels * sizeof(float));
                    at += take;
                    return take;
                };
                std::vector<float>& o = out[ours];
                o.resize(in.size() / channels * 2 * kRate / 44100 + 2 * kLowPassSpan);
                std::vector<float> piece;
                runs[ours].push_back(measure(
                    [&] {
                        const size_t span = c.lowPass.on ? kLowPassSpan : kChunkFrames;
                        size_t made = 0;
                        for (size_t n; (n = convertFrames(c, channels, read, o.data() + 2 * made, span, piece)) > 0;)
                            made += n;
                        o.resize(2 * made);
                    },
                    RUSAGE_SELF));
            }
        const bool same = out[0].size() == out[1].size() &&
                          std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)) == 0;
        std::printf("%-7s %12.0f %12.0f %12.0f %12.0f  %s\n", channels == 2 ? "stereo" : "mono", median(walls(runs[0])),
                    median(cpus(runs[0])), median(walls(runs[1])), median(cpus(runs[1])), same ? "yes" : "NO");
    }
}

// One minute of music and two of silence against three minutes of music, in the same format,
// loaded in turn (which goes first alternates round by round): a 16-bit WAV at 44.1 kHz, a
// FLAC at 48 kHz (no rate conversion), and a 32-bit float WAV whose tail holds the smallest
// floats, -FLT_MIN and FLT_MIN in turn, rather than zeros.
void timeSilentTails(const fs::path& dir, const Options& options) {
    const bool ffmpeg = !options.noFfmpeg;
    std::printf("1 minute of music and 2 of silence against 3 minutes of music, loaded at %u Hz in turn,\n"
                "medians of %d rounds, times in ms\n",
                kRate, options.rounds);
    std::printf("%-11s %7s %7s %6s  %7s %7s  %9s\n", "", "tail", "music", "", "cpu", "cpu", "load avg");
    std::printf("%-11s %7s %7s %6s  %7s %7s  %9s\n", "song", "ms", "ms", "ratio", "tail", "music", "before-aft");
    struct Kind {
        const char* name;
        unsigned int rate;
        const char* format;  // "wav", "flac" or "f32"
    };
    for (const Kind kind : {Kind{"wav-44100", 44100, "wav"}, Kind{"flac-48000", 48000, "flac"}, Kind{"f32-44100", 44100, "f32"}}) {
        const std::string format = kind.format;
        if (std::string(kind.name).find(options.only) == std::string::npos) continue;
        if (format == "flac" && !ffmpeg) continue;
        const std::string extension = format == "f32" ? "wav" : format;
        fs::path paths[2];  // the tail, the music
        for (int music = 0; music < 2; ++music) {
            const std::string stem = std::string(kind.name) + (music ? "-music" : "-tail");
            paths[music] = dir / (stem + "." + extension);
            if (!options.dir.empty() && fs::exists(paths[music])) continue;
            std::vector<float> x = fixtures::musicLike({kind.rate, music ? 180.0 : 60.0, 2, 2, 8});
            if (!music) {
                const size_t from = x.size();
                x.resize(from + size_t(120) * kind.rate * 2, 0.0f);
                if (format == "f32")
                    for (size_t i = from; i < x.size(); ++i) x[i] = (i / 2) % 2 ? FLT_MIN : -FLT_MIN;
            }
            if (format == "f32") {
                fixtures::writeFloatWav(paths[music], x, 2, kind.rate);
            } else if (format == "wav") {
                fixtures::writeWav(paths[music], x, 2, kind.rate);
            } else {
                const fs::path wav = dir / (stem + ".wav");
                fixtures::writeWav(wav, x, 2, kind.rate);
                fixtures::ffmpegConvert(wav, paths[music]);
                fs::remove(wav);
            }
        }
        std::vector<Run> runs[2];
        const double loadBefore = loadAverage();
        for (int round = 0; round < options.rounds; ++round)
            for (int turn = 0; turn < 2; ++turn) {
                const int music = (round + turn) % 2;
                runs[music].push_back(measure([&] { quietLoad(paths[music].string()); }, RUSAGE_SELF));
            }
        const double tail = median(walls(runs[0])), music = median(walls(runs[1]));
        std::printf("%-11s %7.0f %7.0f %6.2f  %7.0f %7.0f  %4.1f-%4.1f\n", kind.name, tail, music,
                    music > 0 ? tail / music : 0.0, median(cpus(runs[0])), median(cpus(runs[1])), loadBefore,
                    loadAverage());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Helper modes for the peak-memory figure: report this process's peak, with or without a load.
    if (argc == 2 && std::string(argv[1]) == "--peak-none") {
        std::printf("%ld\n", ownPeakKilobytes());
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--peak-load") {
        if (!quietLoad(argv[2])) return 1;
        std::printf("%ld\n", ownPeakKilobytes());
        return 0;
    }
    // Resident memory of a fresh process that holds one loaded track.
    if (argc == 3 && std::string(argv[1]) == "--resident-load") {
        const std::shared_ptr<Track> track = quietLoad(argv[2]);
        if (!track) return 1;
        std::printf("%ld\n", ownResidentKilobytes());
        return 0;
    }
    // A 60-second WAV and the same file with a header that claims four times its length: the
    // resident memory of a process that holds the loaded track, for each.
    if (argc == 2 && std::string(argv[1]) == "--overstated") {
        const fs::path dir = fixtures::tempDir("load-bench-overstated");
        const fs::path truthful = dir / "true.wav", lying = dir / "claims-4x.wav";
        fixtures::writeWav(truthful, fixtures::musicLike({kRate, 60, 2, 2, 8}), 2, kRate);
        std::string bytes = fixtures::readFile(truthful);
        uint32_t data = 0;
        std::memcpy(&data, &bytes[40], 4);
        data *= 4;
        std::memcpy(&bytes[40], &data, 4);
        {
            std::FILE* out = std::fopen(lying.c_str(), "wb");
            if (out) {
                std::fwrite(bytes.data(), 1, bytes.size(), out);
                std::fclose(out);
            }
        }
        const long base = peakKilobytes("--peak-none");
        const long kept = long(60 * kRate * 2 * sizeof(float) / 1024);
        std::printf("resident while holding the track, fresh process (%.1f MiB before any load, %.1f MiB kept):\n",
                    double(base) / 1024, double(kept) / 1024);
        for (const fs::path& song : {truthful, lying})
            std::printf("  %-13s %6.1f MiB\n", song.filename().c_str(),
                        double(peakKilobytes("--resident-load " + shellQuote(song.string()))) / 1024);
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 0;
    }
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--minutes" && i + 1 < argc) {
            options.minutes = std::max(0.1, std::atof(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            options.only = argv[++i];
        } else if (a == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else if (a == "--conversion") {
            options.conversion = true;
        } else if (a == "--silent-tail") {
            options.silentTail = true;
        } else {
            std::fprintf(stderr, "usage: load_bench [--rounds N] [--minutes M] [--only NAME-PART] [--dir KEEP-SONGS-HERE]\n"
                                 "       load_bench --overstated\n"
                                 "       load_bench --conversion [--rounds N] [--minutes M]\n"
                                 "       load_bench --silent-tail [--rounds N] [--only NAME-PART] [--dir KEEP-SONGS-HERE]\n");
            return 2;
        }
    }
    if (options.conversion) {
        timeConversion(options);
        return 0;
    }
    options.noFfmpeg = findInPath("ffmpeg").empty();
    const fs::path dir = options.dir.empty() ? fixtures::tempDir("load-bench") : fs::path(options.dir);
    fs::create_directories(dir);
    if (options.silentTail) {
        timeSilentTails(dir, options);
        std::error_code ec;
        if (options.dir.empty()) fs::remove_all(dir, ec);
        return 0;
    }
    const std::vector<Song> songs = makeSongs(dir, options);
    std::printf("%g-minute songs loaded at %u Hz, medians of %d alternating runs, times in ms%s\n", options.minutes,
                kRate, options.rounds, options.noFfmpeg ? " (no ffmpeg on PATH: WAV only, no ffmpeg column)" : "");
    std::printf("%-11s %7s %7s %7s %6s %6s  %9s  %6s %6s %6s %6s  %6s %6s %6s\n", "", "load", "ffmpeg", "miniau",
                "/ffmp", "/mini", "load avg", "cpu", "of it", "cpu", "cpu", "kept", "load", "over");
    std::printf("%-11s %7s %7s %7s %6s %6s  %9s  %6s %6s %6s %6s  %6s %6s %6s\n", "song", "ms", "ms", "ms", "", "",
                "before-aft", "load", "system", "ffmpeg", "miniau", "MiB", "MiB", "MiB");
    for (const Song& song : songs) timeSong(song, options);
    std::error_code ec;
    if (options.dir.empty()) fs::remove_all(dir, ec);
    return 0;
}
