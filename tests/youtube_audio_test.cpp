// Video-service audio cache and downloads, against a stand-in yt-dlp made at test time: it
// records its arguments and a start/end log, and per video id can fail, ignore TERM, hold
// until released (silent, as a stalled yt-dlp), write a partial file first, leave no file,
// take its time while its file grows or while it prints (a little or a flood), or leave a
// process behind: a shell (holding its output or not, deaf to TERM or not), one whose main
// thread has ended, or a child that finishes the file after it has exited. The network is never used. Every run of a test uses ids of its own (see `id`), so
// that a repeated run finds nothing of an earlier one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/shell.h"
#include "library/track.h"
#include "library/youtube.h"
#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/ytdlp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kStandInBody = R"([ -e "$ctl/deaf-$id" ] && trap '' TERM
for a in "$@"; do printf '%s\n' "$a"; done > "$ctl/args.$id.$$"
mkdir "$ctl/busy" 2>/dev/null || echo "overlap $id" >> "$ctl/log"
echo "start $id" >> "$ctl/log"
fail=0
[ -e "$ctl/fail-$id" ] && fail=1
if [ -e "$ctl/failonce-$id" ]; then rm -f "$ctl/failonce-$id"; fail=1; fi
pct=$(printf '\001')
file=$(printf '%s' "$out" | sed -e "s/%%/$pct/g" -e "s/%(id)s/$id/g" -e 's/%(ext)s/mp3/g' -e "s/$pct/%/g")
[ -e "$ctl/partial-$id" ] && printf 'partial' > "$file"
# Left behind: it ignores TERM, holds the folder's lock and makes the folder again, for 30 s.
if [ -e "$ctl/leave-$id" ]; then
  dir=${file%/*}
  (trap '' TERM; j=0; while [ $j -lt 300 ]; do mkdir -p "$dir/left"; sleep 0.1; j=$((j+1)); done) &
  echo $! > "$ctl/left-$id"
fi
# Left behind: a process whose main thread has ended, which ignores TERM and appends to the file.
if [ -e "$ctl/ghost-$id" ]; then
  "$ctl/main-thread-gone" "$ctl/ghost-ready-$id" "$file" >/dev/null 2>&1 &
  while [ ! -e "$ctl/ghost-ready-$id" ]; do sleep 0.01; done
fi
# Exits with the file cut; a child it leaves writes it whole a second later.
if [ -e "$ctl/late-$id" ]; then
  head -c 1000 "$ctl/song.mp3" >"$file"
  (sleep 1; cp "$ctl/song.mp3" "$file") >/dev/null 2>&1 &
fi
hold=0
[ -e "$ctl/hold-$id" ] && hold=1
if [ -e "$ctl/holdonce-$id" ]; then rm -f "$ctl/holdonce-$id"; hold=1; fi
i=0
n=2000
[ -e "$ctl/deaf-$id" ] && n=6000
if [ $hold = 1 ]; then
  while [ ! -e "$ctl/release-$id" ] && [ $i -lt $n ]; do sleep 0.01; i=$((i+1)); done
fi
i=0
while [ -e "$ctl/grow-$id" ] && [ $i -lt 40 ]; do printf 'x' >> "$file"; sleep 0.1; i=$((i+1)); done
while [ -e "$ctl/chatty-$id" ] && [ $i -lt 40 ]; do echo "[download] still at it" >&2; sleep 0.1; i=$((i+1)); done
while [ -e "$ctl/endless-$id" ] && [ $i -lt 600 ]; do echo "[download] never done" >&2; sleep 0.1; i=$((i+1)); done
# About 5 MB a second until released, each half megabyte noted.
while [ -e "$ctl/flood-$id" ] && [ ! -e "$ctl/release-$id" ] && [ $i -lt 600 ]; do
  yes '[download] 0.0% of ~ 3.21MiB at 0.00B/s ETA Unknown' | head -c 500000 >&2
  echo x >> "$ctl/flooded-$id"
  sleep 0.1; i=$((i+1))
done
if [ $fail = 0 ] && [ ! -e "$ctl/nofile-$id" ] && [ ! -e "$ctl/late-$id" ]; then cp "$ctl/song.mp3" "$file"; fi
# Left behind for 60 s: holding the output or not, ignoring TERM or noting it and ending.
stay() {
  if [ -e "$ctl/stayhears-$id" ]; then trap 'echo term >"$ctl/term-$id"; exit 0' TERM; else trap '' TERM; fi
  j=0; while [ $j -lt 600 ]; do sleep 0.1; j=$((j+1)); done
}
if [ -e "$ctl/stay-$id" ]; then
  if [ -e "$ctl/stayclosed-$id" ]; then stay >/dev/null 2>&1 & else stay & fi
  echo $! > "$ctl/left-$id"
fi
echo "end $id" >> "$ctl/log"
rmdir "$ctl/busy" 2>/dev/null
exit $fail
)";

struct StandIn {
    fs::path ctl;
    std::string cacheHomeText;
};

// Made on first use by the test thread, before any download thread exists. The cache home
// holds a quote, a command substitution and a percent sign: all must reach yt-dlp literally.
const StandIn& standIn() {
    static const StandIn made = [] {
        StandIn s;
        const fs::path root = fixtures::standInRoot("ytaudio");
        s.ctl = root / "ctl";
        fs::create_directories(s.ctl);
        s.cacheHomeText = (root / "cache it's $(touch pwned) 100%").string();
        fixtures::writeStandInYtdlp(s.ctl, std::string(fixtures::kStandInHead) + kStandInBody);
        fs::create_symlink(MAIN_THREAD_GONE, s.ctl / "main-thread-gone");
        std::vector<float> tone(2 * 8000);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 2) % 40 < 20 ? 0.3f : -0.3f;
        fixtures::writeWav(s.ctl / "song.wav", tone, 2, 16000);
        if (!fixtures::ffmpegConvert(s.ctl / "song.wav", s.ctl / "song.mp3")) fs::copy_file(s.ctl / "song.wav", s.ctl / "song.mp3");
        setenv("XDG_CACHE_HOME", s.cacheHomeText.c_str(), 1);
        unsetenv("TOVASSE_FFMPEG");
        return s;
    }();
    return made;
}

void touch(const std::string& name) { std::ofstream(standIn().ctl / name) << ""; }

fs::path cachedFile(const std::string& id) { return fs::path(youtubeCacheDir()) / (id + ".mp3"); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> logLines() { return lines(fixtures::readFile(standIn().ctl / "log")); }

// The ids the stand-in was started for, in order.
std::vector<std::string> starts() {
    std::vector<std::string> ids;
    for (const std::string& line : logLines())
        if (line.rfind("start ", 0) == 0) ids.push_back(line.substr(6));
    return ids;
}

std::vector<std::string> startsOf(const std::vector<std::string>& ids) {
    std::vector<std::string> picked;
    for (const std::string& id : starts())
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) picked.push_back(id);
    return picked;
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

bool started(const std::string& id) {
    return waitFor([&] {
        const std::vector<std::string> s = starts();
        return std::find(s.begin(), s.end(), id) != s.end();
    });
}

// FIFO order and one worker: once a sentinel queued last is cached, everything queued before
// it has been run or dropped.
void drainQueue(const std::string& sentinel) {
    prefetchYoutubeAudio({"ytdl:" + sentinel});
    ASSERT_TRUE(waitFor([&] { return isYoutubeAudioCached("ytdl:" + sentinel); }));
}

std::vector<std::string> scratchLeftovers(const std::string& id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(youtubeCacheDir(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("." + id + ".", 0) == 0) names.push_back(name);
    }
    return names;
}

std::set<std::string> leftoverSet(const std::string& id) {
    const std::vector<std::string> names = scratchLeftovers(id);
    return {names.begin(), names.end()};
}

// Whether no scratch folder of the id is still locked: every process of its download has ended.
bool scratchFree(const std::string& id) {
    for (const std::string& name : scratchLeftovers(id)) {
        const int fd = open((fs::path(youtubeCacheDir()) / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        if (!free) return false;
    }
    return true;
}

// The process ids of the stand-in's runs for the id, from the names of its argument files.
std::vector<int> standInPids(const std::string& id) {
    std::vector<int> pids;
    const std::string head = "args." + id + ".";
    for (const auto& e : fs::directory_iterator(standIn().ctl)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(head, 0) == 0) pids.push_back(std::stoi(name.substr(head.size())));
    }
    return pids;
}

std::vector<std::string> logOf(const std::string& id) {
    std::vector<std::string> mine;
    for (const std::string& line : logLines())
        if (line == "start " + id || line == "end " + id) mine.push_back(line);
    return mine;
}

std::string escapedPercent(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

// The id of the process that the stand-in left behind for the id.
int leftBehind(const std::string& id) {
    const std::string pid = fixtures::readFile(standIn().ctl / ("left-" + id));
    return pid.empty() ? -1 : std::stoi(pid);
}

// Should a check fail, what the stand-in left for the id is not left running.
void endLeftBehind(const std::string& id) {
    const int pid = leftBehind(id);
    if (pid > 0 && fixtures::processRuns(pid)) kill(pid, SIGKILL);
}

int threadsHere() {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// A viewer of its own that downloads the entry, in a child process. It forks only once the
// calling thread is the only one here: a thread of a download that has just ended, caught
// holding a lock (the allocator's, the queue's), would leave that lock held in the child.
pid_t viewerDownloading(const std::string& entry) {
    EXPECT_TRUE(waitFor([] { return threadsHere() == 1; })) << "threads run on: " << threadsHere();
    return fixtures::startChild([&] { return ensureYoutubeAudio(entry).empty() ? 1 : 0; });
}

// Downloads the entry in a child process, as a viewer would, and kills that child once `ready`
// holds: the download goes on without it.
void downloadWithoutViewer(const std::string& entry, const std::function<bool()>& ready) {
    const pid_t viewer = viewerDownloading(entry);
    ASSERT_GT(viewer, 0);
    EXPECT_TRUE(waitFor(ready));
    kill(viewer, SIGKILL);
    fixtures::waitChild(viewer);
}

// Every test starts with the stand-in and the cache in place, so nothing reaches the user's
// own cache folder.
class YoutubeAudio : public testing::Test {
protected:
    void SetUp() override {
        standIn();
        static int runs = 0;
        run = ++runs;
    }
    void TearDown() override { setYoutubeLimitsForTests(YoutubeLimits()); }
    // The video id `name` stands for in this run of the test.
    std::string id(const std::string& name) const { return name + "-" + std::to_string(run); }
    int run = 0;
};

// The cases that need ThreadSanitizer's eye.
class YoutubeAudioConcurrency : public YoutubeAudio {};

TEST_F(YoutubeAudio, DownloadCommandLineQuotesEveryValue) {
    const StandIn& s = standIn();
    const std::string ffmpegPath = s.ctl.string() + "/ff it's/ffmpeg";
    struct Case {
        std::string id;
        const char* ffmpeg;  // null: unset
    } cases[] = {{id("cmd-_9A"), nullptr}, {id("cmdEmpty"), ""}, {id("cmdFf"), ffmpegPath.c_str()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        if (c.ffmpeg)
            setenv("TOVASSE_FFMPEG", c.ffmpeg, 1);
        else
            unsetenv("TOVASSE_FFMPEG");
        testing::internal::CaptureStdout();
        const std::string path = ensureYoutubeAudio("ytdl:" + c.id + "\tIt's \"$(title)\"");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "[youtube] downloading It's \"$(title)\" ...\n");
        EXPECT_EQ(path, cachedFile(c.id).string());
        EXPECT_EQ(fixtures::readFile(path), fixtures::readFile(s.ctl / "song.mp3"));
        EXPECT_TRUE(isYoutubeAudioCached("ytdl:" + c.id));
        EXPECT_TRUE(scratchLeftovers(c.id).empty());

        std::vector<std::string> args;
        for (const auto& e : fs::directory_iterator(s.ctl))
            if (e.path().filename().string().rfind("args." + c.id + ".", 0) == 0) args = lines(fixtures::readFile(e.path()));
        std::vector<std::string> expected;
        if (findInPath("deno").empty() && !findInPath("node").empty()) expected = {"--js-runtimes", "node"};
        for (const char* a : {"-q", "--no-warnings", "--no-playlist", "-f", "bestaudio", "-x", "--audio-format", "mp3",
                              "--audio-quality", "2", "-o"})
            expected.push_back(a);
        // yt-dlp writes into a scratch folder of its own inside the cache; '%' in the folder
        // part is doubled so that yt-dlp takes it literally.
        ASSERT_EQ(args.size(), expected.size() + (c.ffmpeg && *c.ffmpeg ? 5 : 3));
        const std::string tmpl = args[expected.size()];
        const std::string head = escapedPercent(youtubeCacheDir()) + "/." + c.id + ".";
        const std::string tail = "/%(id)s.%(ext)s";
        EXPECT_EQ(tmpl.substr(0, head.size()), head);
        EXPECT_EQ(tmpl.size(), head.size() + 6 + tail.size());
        EXPECT_EQ(tmpl.substr(tmpl.size() - tail.size()), tail);
        expected.push_back(tmpl);
        if (c.ffmpeg && *c.ffmpeg) expected.insert(expected.end(), {"--ffmpeg-location", c.ffmpeg});
        expected.insert(expected.end(), {"--", c.id});
        EXPECT_EQ(args, expected);
    }
    unsetenv("TOVASSE_FFMPEG");
    EXPECT_FALSE(fs::exists(s.ctl.parent_path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(YoutubeAudio, CacheStatesAndHitsWithoutDownload) {
    const std::string dir = youtubeCacheDir();
    const std::string file = id("hitFile"), empty = id("hitEmpty"), folder = id("hitFolder");
    const std::string longId = std::string(65 - std::to_string(run).size() - 1, 'h') + "-" + std::to_string(run);
    std::ofstream(fs::path(dir) / (file + ".mp3")) << "ID3 audio";
    std::ofstream(fs::path(dir) / (empty + ".mp3"));
    fs::create_directories(fs::path(dir) / (folder + ".mp3"));
    std::ofstream(fs::path(dir) / (longId + ".mp3")) << "ID3 audio";
    struct Case {
        std::string entry;
        bool cached;
    } cases[] = {
        {"ytdl:" + file + "\tA title", true}, {"ytdl:" + folder, true},      {"ytdl:" + empty, false},
        {"ytdl:" + id("hitMissing"), false},  {"ytdl:" + longId, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(isYoutubeAudioCached(c.entry), c.cached);
        if (!c.cached) continue;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string path = ensureYoutubeAudio(c.entry);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(path, (fs::path(dir) / (youtubeIdOf(c.entry) + ".mp3")).string());
    }
    prefetchYoutubeAudio({"ytdl:" + file, "ytdl:" + folder + "\tT"});
    drainQueue(id("hitSentinel"));
    EXPECT_EQ(startsOf({file, folder, id("hitSentinel")}), (std::vector<std::string>{id("hitSentinel")}));

    // An empty file is no song: asking for it downloads it again.
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + empty), (fs::path(dir) / (empty + ".mp3")).string());
    EXPECT_TRUE(isYoutubeAudioCached("ytdl:" + empty));
}

TEST_F(YoutubeAudio, InvalidIdsAreNeverFetched) {
    const std::string entries[] = {"ytdl:", "ytdl:\tTitle", "ytdl:a.b", "ytdl:a b\tTitle", "ytdl:" + std::string(65, 'x'),
                                   "ytdl:ab/../cd"};
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ensureYoutubeAudio(entry), "");
        EXPECT_FALSE(isYoutubeAudioCached(entry));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    const size_t before = starts().size();
    prefetchYoutubeAudio(std::vector<std::string>(std::begin(entries), std::end(entries)));
    drainQueue(id("badSentinel"));
    const std::vector<std::string> after = starts();
    EXPECT_EQ(std::vector<std::string>(after.begin() + long(before), after.end()),
              (std::vector<std::string>{id("badSentinel")}));
}

TEST_F(YoutubeAudio, FailedDownloadLeavesNoCachedFile) {
    touch("fail-" + id("failExit"));
    touch("partial-" + id("failExit"));
    touch("nofile-" + id("failNoFile"));
    for (const std::string& failing : {id("failExit"), id("failNoFile")}) {
        SCOPED_TRACE(failing);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ensureYoutubeAudio("ytdl:" + failing + "\tSong 'x'"), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Song 'x' (" + failing + ")\n");
        EXPECT_FALSE(isYoutubeAudioCached("ytdl:" + failing));
        EXPECT_FALSE(fs::exists(cachedFile(failing)));
        EXPECT_TRUE(scratchLeftovers(failing).empty());
    }

    // No yt-dlp anywhere: a song asked for says so, as a playlist link does.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const bool homeWas = std::getenv("HOME") != nullptr;
    const std::string home = homeWas ? std::getenv("HOME") : "";
    setenv("TOVASSE_YTDLP", (standIn().ctl / "missing").c_str(), 1);
    setenv("PATH", "", 1);
    setenv("HOME", standIn().ctl.c_str(), 1);
    const std::string noTool = id("noTool");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + noTool + "\tT"), "");
    EXPECT_FALSE(loadTrack("ytdl:" + noTool + "\tT", 16000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string notFound =
        "[youtube] yt-dlp not found: install it (e.g. `pipx install yt-dlp`) to play ytdl:" + noTool + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), notFound + notFound);
    setenv("TOVASSE_YTDLP", (standIn().ctl / "yt-dlp").c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    if (homeWas)
        setenv("HOME", home.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_TRUE(startsOf({noTool}).empty());
}

// The worker's download is still running and has written half a file: that is not the song,
// and a foreground request waits for the worker instead of downloading it a second time.
TEST_F(YoutubeAudio, EnsureWaitsForRunningBackgroundDownload) {
    const std::string a = id("waitA");
    touch("hold-" + a);
    touch("partial-" + a);
    prefetchYoutubeAudio({"ytdl:" + a + "\tWait"});
    ASSERT_TRUE(started(a));
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& name : scratchLeftovers(a))
            if (fs::exists(fs::path(youtubeCacheDir()) / name / (a + ".mp3"))) return true;
        return false;
    }));
    EXPECT_FALSE(isYoutubeAudioCached("ytdl:" + a));
    EXPECT_FALSE(fs::exists(cachedFile(a)));

    auto waiting = std::async(std::launch::async, [&] { return ensureYoutubeAudio("ytdl:" + a + "\tWait"); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    touch("release-" + a);
    EXPECT_EQ(waiting.get(), cachedFile(a).string());
    EXPECT_EQ(fixtures::readFile(cachedFile(a)), fixtures::readFile(standIn().ctl / "song.mp3"));
    EXPECT_EQ(startsOf({a}).size(), 1u);
}

TEST_F(YoutubeAudio, EnsureDownloadsItselfWhenTheWorkerFailed) {
    const std::string b = id("retryB");
    touch("hold-" + b);
    touch("failonce-" + b);
    prefetchYoutubeAudio({"ytdl:" + b});
    ASSERT_TRUE(started(b));
    auto waiting = std::async(std::launch::async, [&] { return ensureYoutubeAudio("ytdl:" + b); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    touch("release-" + b);
    EXPECT_EQ(waiting.get(), cachedFile(b).string());
    EXPECT_EQ(startsOf({b}).size(), 2u);
}

// A queued song asked for in the foreground leaves the queue: even when the foreground
// download fails, the worker does not try it again.
TEST_F(YoutubeAudio, EnsureTakesQueuedSongOutOfTheQueue) {
    const std::string held = id("qHeld"), queued = id("qQueued"), sentinel = id("qSentinel");
    touch("hold-" + held);
    touch("fail-" + queued);
    prefetchYoutubeAudio({"ytdl:" + held, "ytdl:" + queued + "\tQueued"});
    ASSERT_TRUE(started(held));
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + queued + "\tQueued"), "");
    touch("release-" + held);
    drainQueue(sentinel);
    EXPECT_EQ(startsOf({held, queued, sentinel}), (std::vector<std::string>{held, queued, sentinel}));
}

TEST_F(YoutubeAudio, QueueTakesEachSongOnce) {
    // Failing downloads would run again if they were queued twice.
    const std::string fail = id("dupFail"), flight = id("dupFlight"), cached = id("dupCached");
    const std::string titles = id("dupTitles"), sentinel = id("dupSentinel");
    touch("fail-" + fail);
    touch("hold-" + flight);
    touch("failonce-" + flight);
    std::ofstream(cachedFile(cached)) << "ID3 audio";
    prefetchYoutubeAudio({"ytdl:" + flight});
    ASSERT_TRUE(started(flight));
    prefetchYoutubeAudio({"ytdl:" + fail + "\tT", "ytdl:" + fail + "\tT", "ytdl:" + cached, "ytdl:" + flight,
                          "ytdl:" + titles + "\tOne", "ytdl:" + titles + "\tTwo"});
    touch("release-" + flight);
    drainQueue(sentinel);
    EXPECT_EQ(startsOf({fail, cached, flight, titles, sentinel}),
              (std::vector<std::string>{flight, fail, titles, sentinel}));
}

// Songs queued while the worker runs join its queue: downloads run one after another, never
// side by side, in the order they were queued.
TEST_F(YoutubeAudio, OneWorkerDownloadsInTurn) {
    const std::string t1 = id("turn1"), t2 = id("turn2"), t3 = id("turn3");
    touch("hold-" + t1);
    prefetchYoutubeAudio({"ytdl:" + t1});
    ASSERT_TRUE(started(t1));
    prefetchYoutubeAudio({"ytdl:" + t2, "ytdl:" + t3});
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(startsOf({t1, t2, t3}), (std::vector<std::string>{t1}));
    touch("release-" + t1);
    ASSERT_TRUE(waitFor([&] { return isYoutubeAudioCached("ytdl:" + t3); }));
    std::vector<std::string> mine;
    for (const std::string& line : logLines()) {
        const std::string who = line.substr(line.find(' ') + 1);
        if (who == t1 || who == t2 || who == t3) mine.push_back(line);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"start " + t1, "end " + t1, "start " + t2, "end " + t2, "start " + t3,
                                              "end " + t3}));
}

// A yt-dlp that has gone silent, its file no longer growing, is ended as a failed download;
// one whose file grows, or that prints, is left to finish however long it takes within its
// time limit (these run side by side). One that goes on for ever is ended at its time limit.
TEST_F(YoutubeAudioConcurrency, StallAndTimeLimitsEndOnlyADownloadThatStoppedOrNeverEnds) {
    // Twenty times the stand-in's pause between two signs of life; the time limit is far
    // beyond the 4 s the others take, until the one that never ends.
    YoutubeLimits limits;
    limits.downloadStallSeconds = 2;
    limits.downloadSeconds = 120;
    setYoutubeLimitsForTests(limits);
    const struct {
        std::string id;
        const char* mode;
        bool ok;
    } cases[] = {{id("stallB"), "hold-", false},
                 {id("growC"), "grow-", true},
                 {id("chatD"), "chatty-", true},
                 {id("endlessE"), "endless-", false}};
    touch("partial-" + cases[0].id);
    std::vector<std::future<std::string>> paths;
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        touch(c.mode + c.id);
        if (&c == &cases[3]) {
            for (size_t i = 0; i < 3; ++i) paths[i].wait();
            limits.downloadSeconds = 2;
            setYoutubeLimitsForTests(limits);
        }
        paths.push_back(std::async(std::launch::async, [&c] { return ensureYoutubeAudio("ytdl:" + c.id + "\tSong"); }));
    }
    std::set<std::string> failures;
    for (size_t i = 0; i < paths.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(paths[i].get(), c.ok ? cachedFile(c.id).string() : "");
        if (!c.ok) failures.insert("[youtube] could not download Song (" + c.id + ")");
        EXPECT_EQ(isYoutubeAudioCached("ytdl:" + c.id), c.ok);
        std::vector<std::string> expectedLog = {"start " + c.id};
        if (c.ok) expectedLog.push_back("end " + c.id);
        EXPECT_EQ(logOf(c.id), expectedLog);
        EXPECT_TRUE(scratchLeftovers(c.id).empty());
        for (int pid : standInPids(c.id)) EXPECT_TRUE(fixtures::processEnds(pid)) << pid;
    }
    const std::vector<std::string> err = lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::set<std::string>(err.begin(), err.end()), failures);
    EXPECT_EQ(err.size(), failures.size());

    // So a song whose download stalls fails to load instead of holding the load thread.
    const std::string stalledLoad = id("stallLoad");
    touch("hold-" + stalledLoad);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadTrack("ytdl:" + stalledLoad + "\tSong", 16000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Song (" + stalledLoad + ")\n");
}

// However a download ends, what its yt-dlp left running ends with it, and its scratch folder
// goes: here a process that ignores TERM, holds the folder's lock and makes the folder again.
TEST_F(YoutubeAudio, WhatADownloadLeavesRunningEndsWithIt) {
    const struct {
        std::string id;
        const char* mode;  // null: none
        double stallSeconds, seconds;
        bool ok;
    } cases[] = {// yt-dlp succeeded, but what it left had to be ended: a failed download.
                 {id("leaveDone"), nullptr, 5 * 60, 60 * 60, false},
                 // Limits long enough for the stand-in to have left its process on a loaded machine.
                 {id("leaveTimeLimit"), "endless-", 5 * 60, 4, false},
                 {id("leaveStall"), "hold-", 4, 60 * 60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        YoutubeLimits limits;
        limits.downloadStallSeconds = c.stallSeconds;
        limits.downloadSeconds = c.seconds;
        limits.killAfterSeconds = 2;
        limits.leftoverSeconds = 2;
        limits.leftoverKillSeconds = 1;
        setYoutubeLimitsForTests(limits);
        touch("leave-" + c.id);
        if (c.mode) touch(c.mode + c.id);
        testing::internal::CaptureStderr();
        const std::string path = ensureYoutubeAudio("ytdl:" + c.id + "\tSong");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path, c.ok ? cachedFile(c.id).string() : "");
        EXPECT_EQ(err, c.ok ? "" : "[youtube] could not download Song (" + c.id + ")\n");
        ASSERT_GT(leftBehind(c.id), 0);
        EXPECT_FALSE(fixtures::processRuns(leftBehind(c.id))) << "a process the download left still runs";
        EXPECT_TRUE(scratchLeftovers(c.id).empty());
        endLeftBehind(c.id);
    }
}

// yt-dlp may exit while a process it started still writes the file. The file is cached only
// once nothing of the download runs any more: a child that finishes the file by itself is
// waited for, and a download whose leftover had to be ended has failed, with nothing cached.
// The leftover here is a process whose main thread has ended, so that it shows as a zombie;
// it ignores TERM and appends to the file.
TEST_F(YoutubeAudio, FileIsCachedOnlyOnceAllTheDownloadStartedHasEnded) {
    const struct {
        std::string id;
        std::vector<std::string> modes;
        double leftoverSeconds;  // how long what yt-dlp left may run on
        bool ok;
    } cases[] = {{id("lateChild"), {"late-"}, 30, true},
                 {id("ghostDone"), {"ghost-"}, 2, false},
                 {id("ghostFailed"), {"ghost-", "fail-"}, 30, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        YoutubeLimits limits;
        limits.leftoverSeconds = c.leftoverSeconds;
        limits.leftoverKillSeconds = 1;
        setYoutubeLimitsForTests(limits);
        for (const std::string& mode : c.modes) touch(mode + c.id);
        testing::internal::CaptureStderr();
        const std::string path = ensureYoutubeAudio("ytdl:" + c.id + "\tSong");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path, c.ok ? cachedFile(c.id).string() : "");
        EXPECT_EQ(err, c.ok ? "" : "[youtube] could not download Song (" + c.id + ")\n");
        if (c.ok) {
            const std::string cached = fixtures::readFile(cachedFile(c.id)), song = fixtures::readFile(standIn().ctl / "song.mp3");
            EXPECT_TRUE(cached == song) << "cached " << cached.size() << " bytes of " << song.size();
        } else {
            EXPECT_FALSE(fs::exists(cachedFile(c.id)));
        }
        EXPECT_TRUE(scratchLeftovers(c.id).empty());
        if (c.modes[0] == "ghost-") {
            const std::string ghost = fixtures::readFile(standIn().ctl / ("ghost-ready-" + c.id));
            ASSERT_FALSE(ghost.empty());
            EXPECT_FALSE(fixtures::processRuns(std::stoi(ghost))) << "what the download left writes on";
            if (fixtures::processRuns(std::stoi(ghost))) kill(std::stoi(ghost), SIGKILL);
        }
    }
}

// What yt-dlp leaves running once it has succeeded gets a while to end by itself, whether it
// holds yt-dlp's output or has closed it; then it gets TERM, and KILL when it ignores that. The
// download has then failed, with nothing cached and no scratch folder left, with or without
// the viewer.
TEST_F(YoutubeAudio, WhatASucceededYtdlpLeavesGetsAWhileThenIsEnded) {
    YoutubeLimits limits;
    limits.downloadStallSeconds = 30;  // well past the wait, but short of the 60 s the leftover runs
    limits.leftoverSeconds = 2;
    limits.leftoverKillSeconds = 1;
    setYoutubeLimitsForTests(limits);
    const struct {
        std::string id;
        bool closed, hears, watched;
    } cases[] = {{id("stayHeld"), false, false, true},   {id("stayHeldAlone"), false, false, false},
                 {id("stayClosed"), true, false, true},  {id("stayClosedAlone"), true, false, false},
                 {id("stayHears"), true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        touch("stay-" + c.id);
        if (c.closed) touch("stayclosed-" + c.id);
        if (c.hears) touch("stayhears-" + c.id);
        const std::string entry = "ytdl:" + c.id + "\tSong";
        if (c.watched) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(ensureYoutubeAudio(entry), "");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Song (" + c.id + ")\n");
        } else {
            downloadWithoutViewer(entry, [&] { return leftBehind(c.id) > 0; });
        }
        ASSERT_GT(leftBehind(c.id), 0);
        EXPECT_TRUE(fixtures::processEnds(leftBehind(c.id), 20)) << "what yt-dlp left runs on";
        EXPECT_TRUE(waitFor([&] { return scratchLeftovers(c.id).empty(); }));
        EXPECT_FALSE(fs::exists(cachedFile(c.id)));
        EXPECT_EQ(fs::exists(standIn().ctl / ("term-" + c.id)), c.hears) << "TERM came first";
        endLeftBehind(c.id);
    }
}

// At the time limit the download's whole group gets TERM, and KILL after the grace: a yt-dlp
// that ignores TERM, or a process it left that does, ends with or without the viewer, and the
// download fails. A download killed that way leaves its scratch folder, which the next download,
// of any song, removes.
TEST_F(YoutubeAudio, TimeLimitEndsAllOfADownloadWithOrWithoutTheViewer) {
    YoutubeLimits limits;
    limits.downloadSeconds = 2;
    limits.killAfterSeconds = 2;
    setYoutubeLimitsForTests(limits);
    // A deaf yt-dlp holds, silent, for 60 s; one that hears TERM leaves a deaf process and
    // prints on.
    const struct {
        std::string id;
        const char* mode;
        bool watched;
    } cases[] = {{id("deafYtdlp"), "deaf-", true},
                 {id("deafYtdlpAlone"), "deaf-", false},
                 {id("deafLeftover"), "leave-", true},
                 {id("deafLeftoverAlone"), "leave-", false}};
    std::vector<int> pids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        touch(c.mode + c.id);
        touch((c.mode[0] == 'd' ? "hold-" : "endless-") + c.id);
        const std::string entry = "ytdl:" + c.id + "\tSong";
        if (c.watched) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(ensureYoutubeAudio(entry), "");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Song (" + c.id + ")\n");
            EXPECT_TRUE(scratchLeftovers(c.id).empty());
        } else {
            downloadWithoutViewer(entry, [&] { return !standInPids(c.id).empty() && (c.mode[0] == 'd' || leftBehind(c.id) > 0); });
        }
        pids = standInPids(c.id);
        ASSERT_EQ(pids.size(), 1u);
        if (c.mode[0] == 'l') pids.push_back(leftBehind(c.id));
        for (int pid : pids) {
            EXPECT_TRUE(fixtures::processEnds(pid, 20)) << pid << " outlived the time limit";
            if (fixtures::processRuns(pid)) kill(pid, SIGKILL);
        }
        EXPECT_FALSE(fs::exists(cachedFile(c.id)));
        // The KILL ends the rest of the group too, but not always quite as soon.
        EXPECT_TRUE(waitFor([&] { return scratchFree(c.id); }));
    }
    setYoutubeLimitsForTests(YoutubeLimits());
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + id("afterLimit")), cachedFile(id("afterLimit")).string());
    for (const auto& c : cases) EXPECT_TRUE(scratchLeftovers(c.id).empty()) << c.id;
}

// The bytes of the regular files in the folder and below.
std::uintmax_t bytesUnder(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        const std::uintmax_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        if (!sizeError) total += size;
    }
    return total;
}

// A yt-dlp that prints without end fills no disk: of what it prints only the last part is
// kept, while the viewer watches the download and once it has gone, and the printing still
// counts as a sign of life against the stall limit.
TEST_F(YoutubeAudio, WhatADownloadPrintsIsKeptWithinABound) {
    constexpr std::uintmax_t kBound = 2 * 65536 + 4096;
    YoutubeLimits limits;
    limits.downloadStallSeconds = 3;  // shorter than the flood
    setYoutubeLimitsForTests(limits);
    for (const bool watched : {true, false}) {
        const std::string f = id(watched ? "floodWatched" : "floodAlone");
        SCOPED_TRACE(f);
        touch("flood-" + f);
        std::future<std::string> path;
        pid_t viewer = -1;
        if (watched)
            path = std::async(std::launch::async, [&] { return ensureYoutubeAudio("ytdl:" + f + "\tSong"); });
        else
            viewer = viewerDownloading("ytdl:" + f + "\tSong");
        // Once the first 64 KiB have been put aside, the flood is under way.
        fs::path scratch;
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> names = scratchLeftovers(f);
            if (names.size() == 1) scratch = fs::path(youtubeCacheDir()) / names[0];
            std::error_code ec;
            return !scratch.empty() && fs::exists(scratch / "output", ec);
        }));
        if (!watched) {
            kill(viewer, SIGKILL);
            fixtures::waitChild(viewer);
        }
        // Watched for longer than the stall limit, and until the stand-in has printed 15 times
        // the bound (a loaded machine slows it down).
        auto floods = [&] { return lines(fixtures::readFile(standIn().ctl / ("flooded-" + f))).size(); };
        const size_t floodedBefore = floods();
        std::uintmax_t most = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 60s &&
               (std::chrono::steady_clock::now() - start < 4s || floods() < floodedBefore + 4)) {
            most = std::max(most, bytesUnder(scratch));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_LE(most, kBound);
        EXPECT_GE(floods(), floodedBefore + 4) << "the stand-in hardly printed";
        touch("release-" + f);
        if (watched) {
            EXPECT_EQ(path.get(), cachedFile(f).string());
        }
        EXPECT_TRUE(waitFor([&] { return isYoutubeAudioCached("ytdl:" + f); }));
        EXPECT_EQ(fixtures::readFile(cachedFile(f)), fixtures::readFile(standIn().ctl / "song.mp3"));
        EXPECT_TRUE(waitFor([&] { return scratchLeftovers(f).empty(); }));
    }
}

TEST_F(YoutubeAudioConcurrency, StalledBackgroundDownloadReleasesTheWaitingRequest) {
    YoutubeLimits limits;
    limits.downloadStallSeconds = 3;
    setYoutubeLimitsForTests(limits);
    const std::string e = id("stallE");
    touch("holdonce-" + e);
    touch("partial-" + e);
    testing::internal::CaptureStderr();
    prefetchYoutubeAudio({"ytdl:" + e + "\tStalled"});
    const bool workerStarted = started(e);
    auto waiting = std::async(std::launch::async, [&] { return ensureYoutubeAudio("ytdl:" + e + "\tStalled"); });
    const std::string path = waiting.get();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(workerStarted);
    // The worker's run was ended; the request that waited for it then fetched the song itself.
    EXPECT_EQ(err, "[youtube] could not download Stalled (" + e + ")\n");
    EXPECT_EQ(path, cachedFile(e).string());
    EXPECT_EQ(logOf(e), (std::vector<std::string>{"start " + e, "start " + e, "end " + e}));
    EXPECT_TRUE(scratchLeftovers(e).empty());
    drainQueue(id("stallSentinel"));
}

// A load waiting for a download, its own or the worker's, gives way at once when asked, and
// the download goes on and lands in the cache as before.
TEST_F(YoutubeAudioConcurrency, LoadWaitingForADownloadGivesWayAtOnce) {
    const std::string own = id("wayOwn"), worker = id("wayWorker");
    touch("hold-" + own);
    touch("hold-" + worker);
    prefetchYoutubeAudio({"ytdl:" + worker});
    ASSERT_TRUE(started(worker));
    for (const std::string& waited : {own, worker}) {
        SCOPED_TRACE(waited);
        GiveWay giveWay;
        auto loading = std::async(std::launch::async, [&] { return loadTrack("ytdl:" + waited, 16000, 0, &giveWay); });
        ASSERT_TRUE(started(waited));
        EXPECT_EQ(loading.wait_for(100ms), std::future_status::timeout);
        EXPECT_FALSE(giveWay.given);
        askToGiveWay(giveWay);
        ASSERT_EQ(loading.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(loading.get());
        EXPECT_TRUE(giveWay.given);
        EXPECT_FALSE(isYoutubeAudioCached("ytdl:" + waited));
    }
    // Asked before it waited at all: nothing is started.
    GiveWay early;
    askToGiveWay(early);
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + id("wayEarly"), &early), "");
    EXPECT_TRUE(early.given);

    touch("release-" + own);
    touch("release-" + worker);
    for (const std::string& waited : {own, worker}) {
        EXPECT_TRUE(waitFor([&] { return isYoutubeAudioCached("ytdl:" + waited); })) << waited;
        EXPECT_EQ(logOf(waited), (std::vector<std::string>{"start " + waited, "end " + waited}));
    }
    // The next request of the song finds it cached.
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + own), cachedFile(own).string());
    EXPECT_TRUE(startsOf({id("wayEarly")}).empty());
    drainQueue(id("waySentinel"));
}

// Of the downloads that loads gave way from, only the newest goes on, beside the worker's:
// the one before it is ended, with what it left running and its scratch folder, and says
// nothing. It did not fail, so the background fetches that song again as soon as asked.
TEST_F(YoutubeAudioConcurrency, OnlyTheNewestDownloadGivenUpOnGoesOn) {
    const std::string worker = id("newestWorker"), older = id("newestOlder"), newer = id("newestNewer");
    for (const std::string& held : {worker, older, newer}) touch("hold-" + held);
    touch("leave-" + older);
    testing::internal::CaptureStderr();
    prefetchYoutubeAudio({"ytdl:" + worker});
    ASSERT_TRUE(started(worker));
    for (const std::string& song : {older, newer}) {
        SCOPED_TRACE(song);
        GiveWay giveWay;
        auto loading =
            std::async(std::launch::async, [&] { return ensureYoutubeAudio("ytdl:" + song + "\tSong", &giveWay); });
        ASSERT_TRUE(started(song));
        if (song == older) {
            ASSERT_TRUE(waitFor([&] { return leftBehind(older) > 0; }));
        }
        askToGiveWay(giveWay);
        EXPECT_EQ(loading.get(), "");
        EXPECT_TRUE(giveWay.given);
    }
    EXPECT_TRUE(waitFor([&] { return scratchLeftovers(older).empty(); }));
    for (int pid : standInPids(older)) EXPECT_TRUE(fixtures::processEnds(pid)) << pid;
    EXPECT_TRUE(fixtures::processEnds(leftBehind(older))) << "what the older download left still runs";
    endLeftBehind(older);
    for (const std::string& running : {worker, newer}) {
        const std::vector<int> pids = standInPids(running);
        ASSERT_EQ(pids.size(), 1u) << running;
        EXPECT_TRUE(fixtures::processRuns(pids[0])) << running;
    }

    fs::remove(standIn().ctl / ("leave-" + older));
    for (const std::string& held : {worker, older, newer}) touch("release-" + held);
    for (const std::string& song : {worker, newer}) {
        EXPECT_TRUE(waitFor([&] { return isYoutubeAudioCached("ytdl:" + song); })) << song;
        EXPECT_EQ(logOf(song), (std::vector<std::string>{"start " + song, "end " + song}));
    }
    prefetchYoutubeAudio({"ytdl:" + older});
    EXPECT_TRUE(waitFor([&] { return isYoutubeAudioCached("ytdl:" + older); }));
    EXPECT_EQ(logOf(older), (std::vector<std::string>{"start " + older, "start " + older, "end " + older}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    drainQueue(id("newestSentinel"));
}

// The neighbour downloads after every song change would start a failing download again each
// time: an id whose download failed waits some minutes before the background tries it again.
// Asking for the song itself still tries it.
TEST_F(YoutubeAudioConcurrency, FailedDownloadIsNotFetchedAgainInTheBackgroundForAWhile) {
    const std::string failing = id("retryLater");
    touch("fail-" + failing);
    testing::internal::CaptureStderr();
    for (int change = 0; change < 3; ++change) {
        prefetchYoutubeAudio({"ytdl:" + failing + "\tSong"});
        drainQueue(id("retrySentinel") + "x" + std::to_string(change));
    }
    EXPECT_EQ(startsOf({failing}).size(), 1u);
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + failing + "\tSong"), "");
    EXPECT_EQ(startsOf({failing}).size(), 2u);

    YoutubeLimits limits;
    limits.retrySeconds = 0;
    setYoutubeLimitsForTests(limits);
    prefetchYoutubeAudio({"ytdl:" + failing + "\tSong"});
    drainQueue(id("retrySentinel") + "y");
    EXPECT_EQ(startsOf({failing}).size(), 3u);
    const std::string line = "[youtube] could not download Song (" + failing + ")\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
}

// Scratch folders left by downloads that were killed go when a download starts, of whichever
// song; a folder still held by a running download (of another viewer, say), and names that are
// not of scratch folders, stay, and no link is followed.
TEST_F(YoutubeAudio, StaleScratchFoldersOfEverySongGoWhenADownloadStarts) {
    const fs::path dir = youtubeCacheDir();
    const std::string f = id("staleF");
    for (const std::string tail : {".abc123", ".Held99", ".toolong7", ".ab-123"}) fs::create_directories(dir / ("." + f + tail));
    fs::create_directories(dir / ("." + f + "x.abc123"));
    std::ofstream(dir / ("." + f + ".abc123") / (f + ".webm.part")) << "half a download";
    std::ofstream(dir / ("." + f + ".file00")) << "not a scratch folder";
    fs::create_directories(dir / ".a.b.abc123");  // no valid id
    const fs::path outside = standIn().ctl / ("outside" + std::to_string(run));
    fs::create_directories(outside / "kept");
    fs::create_directory_symlink(outside, dir / ("." + f + ".link00"));
    const int held = open((dir / ("." + f + ".Held99")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const std::string other = id("staleOther");
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + other), cachedFile(other).string());
    const std::string p = "." + f;
    EXPECT_EQ(leftoverSet(f),
              (std::set<std::string>{p + ".Held99", p + ".ab-123", p + ".file00", p + ".link00", p + ".toolong7"}));
    EXPECT_FALSE(fs::exists(dir / (p + "x.abc123")));
    EXPECT_TRUE(fs::is_directory(dir / ".a.b.abc123"));
    EXPECT_TRUE(fs::is_directory(outside / "kept"));

    close(held);
    fs::remove(cachedFile(other));
    EXPECT_EQ(ensureYoutubeAudio("ytdl:" + other), cachedFile(other).string());
    EXPECT_EQ(leftoverSet(f), (std::set<std::string>{p + ".ab-123", p + ".file00", p + ".link00", p + ".toolong7"}));
    fs::remove_all(dir / ".a.b.abc123");

    // A running download holds its own folder for as long as it runs.
    const std::string g = id("staleG");
    touch("hold-" + g);
    prefetchYoutubeAudio({"ytdl:" + g});
    ASSERT_TRUE(started(g));
    const std::vector<std::string> running = scratchLeftovers(g);
    ASSERT_EQ(running.size(), 1u);
    const int probe = open((dir / running[0]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(probe);
    touch("release-" + g);
    drainQueue(id("staleSentinel"));
}

// Another viewer that meets a scratch folder of the id takes one it can lock for the leftover
// of a killed download and removes it. So no scratch folder may ever be seen unlocked, not
// even for the moment after it was made: here a watcher tries each one as it appears.
TEST_F(YoutubeAudioConcurrency, ScratchFolderIsNeverSeenUnlocked) {
    const fs::path dir = youtubeCacheDir();
    const std::string h = id("lockH");
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR), 0);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, unlocked{0};
    std::thread watcher([&] {
        alignas(inotify_event) char events[8192];
        while (!done) {
            pollfd p = {watch, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(watch, events, sizeof events);
            for (ssize_t at = 0; at > -1 && at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? e->name : "";
                if (name.rfind("." + h + ".", 0) != 0) continue;
                const int fd = open((dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) continue;
                ++seen;
                // A folder already removed (its download over) does not count.
                struct stat status {};
                if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &status) == 0 && status.st_nlink > 0) ++unlocked;
                close(fd);
            }
        }
    });
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(ensureYoutubeAudio("ytdl:" + h), cachedFile(h).string());
        fs::remove(cachedFile(h));
    }
    done = true;
    watcher.join();
    close(watch);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(unlocked, 0) << "of " << seen;
    EXPECT_TRUE(scratchLeftovers(h).empty());
}

// A folder that turns up at the cached name while the song downloads is not moved into.
TEST_F(YoutubeAudio, FinishedFileIsNeverMovedIntoAFolder) {
    const std::string h = id("intoH");
    touch("hold-" + h);
    testing::internal::CaptureStderr();
    prefetchYoutubeAudio({"ytdl:" + h + "\tInto"});
    const bool workerStarted = started(h);
    fs::create_directories(cachedFile(h));
    touch("release-" + h);
    drainQueue(id("intoSentinel"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Into (" + h + ")\n");
    ASSERT_TRUE(workerStarted);
    EXPECT_TRUE(fs::is_empty(cachedFile(h)));
    EXPECT_TRUE(scratchLeftovers(h).empty());
}

// Something of a download that still runs once its file has the cached name makes it fail, and
// the file it put there goes; a file that another viewer's download of the song has put there
// since stays. Here a stand-in mv does the rename, then lets the other viewer's file land (or
// not) and leaves a process behind in the download's group.
TEST_F(YoutubeAudio, ADownloadThatFailsAfterItsRenameRemovesOnlyItsOwnFile) {
    const fs::path bin = standIn().ctl / ("bin" + std::to_string(run));
    fs::create_directories(bin);
    const std::string realMv = findInPath("mv");
    ASSERT_FALSE(realMv.empty());
    const std::string ctl = shellQuote(standIn().ctl.string());
    std::ofstream(standIn().ctl / "other.mp3") << "another viewer's song";
    std::ofstream(bin / "mv") << "#!/bin/sh\n" << shellQuote(realMv) << " \"$@\" || exit\n"
                              << "for a; do last=$a; done\nb=${last##*/}\n"
                              << "[ -e " << ctl << "/aftermv-\"$b\" ] || exit 0\n"
                              << "if [ -s " << ctl << "/aftermv-\"$b\" ]; then cp " << ctl << "/other.mp3 \"$last.new\" && "
                              << shellQuote(realMv) << " -f \"$last.new\" \"$last\"; fi\n"
                              << "sleep 30 </dev/null >/dev/null 2>&1 &\n";
    fs::permissions(bin / "mv", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const struct {
        std::string id;
        bool another;
    } cases[] = {{id("lateOwn"), false}, {id("lateAnother"), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::ofstream(standIn().ctl / ("aftermv-" + c.id + ".mp3")) << (c.another ? "another" : "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(ensureYoutubeAudio("ytdl:" + c.id + "\tSong"), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Song (" + c.id + ")\n");
        if (c.another)
            EXPECT_EQ(fixtures::readFile(cachedFile(c.id)), "another viewer's song");
        else
            EXPECT_FALSE(fs::exists(cachedFile(c.id)));
        EXPECT_TRUE(scratchLeftovers(c.id).empty());  // nothing set aside is left either
    }
    setenv("PATH", path.c_str(), 1);
}

// The viewer is killed while its background download runs: the download goes on without it,
// and the song is in the cache for the next run.
TEST_F(YoutubeAudio, BackgroundDownloadOutlivesTheViewer) {
    if (!desktop::haveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    const fs::path dir = fixtures::tempDir("outlive");
    ASSERT_TRUE(desktop::writeTone(dir / "tone.wav", 440));
    const std::string g = id("outliveG");
    touch("hold-" + g);
    touch("partial-" + g);
    {
        desktop::Viewer viewer(dir, {"--mute", "--hidden", "--notes", (dir / "notes.jsonl").string(),
                                     (dir / "tone.wav").string(), "ytdl:" + g});
        ASSERT_GT(viewer.pid, 0);
        ASSERT_TRUE(desktop::waitFor([&] { return !startsOf({g}).empty(); }, 60)) << viewer.out() << viewer.err();
    }
    EXPECT_FALSE(isYoutubeAudioCached("ytdl:" + g));
    touch("release-" + g);
    ASSERT_TRUE(desktop::waitFor([&] { return isYoutubeAudioCached("ytdl:" + g); }, 20));
    EXPECT_EQ(fixtures::readFile(cachedFile(g)), fixtures::readFile(standIn().ctl / "song.mp3"));
    EXPECT_TRUE(desktop::waitFor([&] { return scratchLeftovers(g).empty(); }, 5));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(YoutubeAudio, LoadTrackPlaysTheDownloadedSong) {
    std::shared_ptr<Track> track = loadTrack("ytdl:" + id("loadC") + "\tLoaded title", 16000);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->title, "Loaded title");
    EXPECT_EQ(track->path, cachedFile(id("loadC")).string());
    EXPECT_FALSE(track->samples.empty());
}

}  // namespace
