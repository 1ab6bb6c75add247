// Video-service audio cache and downloads, against a stand-in yt-dlp made at test time: it
// records its arguments and a start/end log, and per video id can fail, hold until released
// (silent, as a stalled yt-dlp), write a partial file first, leave no file, or take its time
// while its file grows or while it prints. The network is never used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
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

const char* const kStandInBody = R"(for a in "$@"; do printf '%s\n' "$a"; done > "$ctl/args.$id.$$"
mkdir "$ctl/busy" 2>/dev/null || echo "overlap $id" >> "$ctl/log"
echo "start $id" >> "$ctl/log"
fail=0
[ -e "$ctl/fail-$id" ] && fail=1
if [ -e "$ctl/failonce-$id" ]; then rm -f "$ctl/failonce-$id"; fail=1; fi
pct=$(printf '\001')
file=$(printf '%s' "$out" | sed -e "s/%%/$pct/g" -e "s/%(id)s/$id/g" -e 's/%(ext)s/mp3/g' -e "s/$pct/%/g")
[ -e "$ctl/partial-$id" ] && printf 'partial' > "$file"
hold=0
[ -e "$ctl/hold-$id" ] && hold=1
if [ -e "$ctl/holdonce-$id" ]; then rm -f "$ctl/holdonce-$id"; hold=1; fi
i=0
if [ $hold = 1 ]; then
  while [ ! -e "$ctl/release-$id" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done
fi
i=0
while [ -e "$ctl/grow-$id" ] && [ $i -lt 25 ]; do printf 'x' >> "$file"; sleep 0.1; i=$((i+1)); done
while [ -e "$ctl/chatty-$id" ] && [ $i -lt 25 ]; do echo "[download] still at it" >&2; sleep 0.1; i=$((i+1)); done
if [ $fail = 0 ] && [ ! -e "$ctl/nofile-$id" ]; then cp "$ctl/song.mp3" "$file"; fi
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

// Every test starts with the stand-in and the cache in place, so nothing reaches the user's
// own cache folder.
class YoutubeAudio : public testing::Test {
protected:
    void SetUp() override { standIn(); }
    void TearDown() override { setYoutubeStallLimitsForTests(300, 120); }
};

// The cases that need ThreadSanitizer's eye.
class YoutubeAudioConcurrency : public YoutubeAudio {};

TEST_F(YoutubeAudio, DownloadCommandLineQuotesEveryValue) {
    const StandIn& s = standIn();
    const std::string ffmpegPath = s.ctl.string() + "/ff it's/ffmpeg";
    struct Case {
        std::string id;
        const char* ffmpeg;  // null: unset
    } cases[] = {{"cmd-_9A", nullptr}, {"cmdEmpty", ""}, {"cmdFf", ffmpegPath.c_str()}};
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
    std::ofstream(fs::path(dir) / "hitFile.mp3") << "ID3 audio";
    std::ofstream(fs::path(dir) / "hitEmpty.mp3");
    fs::create_directories(fs::path(dir) / "hitFolder.mp3");
    const std::string longId(65, 'h');
    std::ofstream(fs::path(dir) / (longId + ".mp3")) << "ID3 audio";
    struct Case {
        std::string entry;
        bool cached;
    } cases[] = {
        {"ytdl:hitFile\tA title", true}, {"ytdl:hitFolder", true}, {"ytdl:hitEmpty", false},
        {"ytdl:hitMissing", false},      {"ytdl:" + longId, false},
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
    prefetchYoutubeAudio({"ytdl:hitFile", "ytdl:hitFolder\tT"});
    drainQueue("hitSentinel");
    EXPECT_EQ(startsOf({"hitFile", "hitFolder", "hitSentinel"}), (std::vector<std::string>{"hitSentinel"}));

    // An empty file is no song: asking for it downloads it again.
    EXPECT_EQ(ensureYoutubeAudio("ytdl:hitEmpty"), (fs::path(dir) / "hitEmpty.mp3").string());
    EXPECT_TRUE(isYoutubeAudioCached("ytdl:hitEmpty"));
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
    drainQueue("badSentinel");
    const std::vector<std::string> after = starts();
    EXPECT_EQ(std::vector<std::string>(after.begin() + long(before), after.end()),
              (std::vector<std::string>{"badSentinel"}));
}

TEST_F(YoutubeAudio, FailedDownloadLeavesNoCachedFile) {
    touch("fail-failExit");
    touch("partial-failExit");
    touch("nofile-failNoFile");
    for (const std::string id : {"failExit", "failNoFile"}) {
        SCOPED_TRACE(id);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ensureYoutubeAudio("ytdl:" + id + "\tSong 'x'"), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Song 'x' (" + id + ")\n");
        EXPECT_FALSE(isYoutubeAudioCached("ytdl:" + id));
        EXPECT_FALSE(fs::exists(cachedFile(id)));
        EXPECT_TRUE(scratchLeftovers(id).empty());
    }

    // No yt-dlp anywhere: a silent failure.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const bool homeWas = std::getenv("HOME") != nullptr;
    const std::string home = homeWas ? std::getenv("HOME") : "";
    setenv("TOVASSE_YTDLP", (standIn().ctl / "missing").c_str(), 1);
    setenv("PATH", "", 1);
    setenv("HOME", standIn().ctl.c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ensureYoutubeAudio("ytdl:noTool\tT"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    setenv("TOVASSE_YTDLP", (standIn().ctl / "yt-dlp").c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    if (homeWas)
        setenv("HOME", home.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_TRUE(startsOf({"noTool"}).empty());
}

// The worker's download is still running and has written half a file: that is not the song,
// and a foreground request waits for the worker instead of downloading it a second time.
TEST_F(YoutubeAudio, EnsureWaitsForRunningBackgroundDownload) {
    touch("hold-waitA");
    touch("partial-waitA");
    prefetchYoutubeAudio({"ytdl:waitA\tWait"});
    ASSERT_TRUE(started("waitA"));
    ASSERT_TRUE(waitFor([] {
        for (const std::string& name : scratchLeftovers("waitA"))
            if (fs::exists(fs::path(youtubeCacheDir()) / name / "waitA.mp3")) return true;
        return false;
    }));
    EXPECT_FALSE(isYoutubeAudioCached("ytdl:waitA"));
    EXPECT_FALSE(fs::exists(cachedFile("waitA")));

    auto waiting = std::async(std::launch::async, [] { return ensureYoutubeAudio("ytdl:waitA\tWait"); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    touch("release-waitA");
    EXPECT_EQ(waiting.get(), cachedFile("waitA").string());
    EXPECT_EQ(fixtures::readFile(cachedFile("waitA")), fixtures::readFile(standIn().ctl / "song.mp3"));
    EXPECT_EQ(startsOf({"waitA"}).size(), 1u);
}

TEST_F(YoutubeAudio, EnsureDownloadsItselfWhenTheWorkerFailed) {
    touch("hold-retryB");
    touch("failonce-retryB");
    prefetchYoutubeAudio({"ytdl:retryB"});
    ASSERT_TRUE(started("retryB"));
    auto waiting = std::async(std::launch::async, [] { return ensureYoutubeAudio("ytdl:retryB"); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    touch("release-retryB");
    EXPECT_EQ(waiting.get(), cachedFile("retryB").string());
    EXPECT_EQ(startsOf({"retryB"}).size(), 2u);
}

// A queued song asked for in the foreground leaves the queue: even when the foreground
// download fails, the worker does not try it again.
TEST_F(YoutubeAudio, EnsureTakesQueuedSongOutOfTheQueue) {
    touch("hold-qHeld");
    touch("fail-qQueued");
    prefetchYoutubeAudio({"ytdl:qHeld", "ytdl:qQueued\tQueued"});
    ASSERT_TRUE(started("qHeld"));
    EXPECT_EQ(ensureYoutubeAudio("ytdl:qQueued\tQueued"), "");
    touch("release-qHeld");
    drainQueue("qSentinel");
    EXPECT_EQ(startsOf({"qHeld", "qQueued", "qSentinel"}), (std::vector<std::string>{"qHeld", "qQueued", "qSentinel"}));
}

TEST_F(YoutubeAudio, QueueTakesEachSongOnce) {
    // Failing downloads would run again if they were queued twice.
    touch("fail-dupFail");
    touch("hold-dupFlight");
    touch("failonce-dupFlight");
    std::ofstream(fs::path(youtubeCacheDir()) / "dupCached.mp3") << "ID3 audio";
    prefetchYoutubeAudio({"ytdl:dupFlight"});
    ASSERT_TRUE(started("dupFlight"));
    prefetchYoutubeAudio({"ytdl:dupFail\tT", "ytdl:dupFail\tT", "ytdl:dupCached", "ytdl:dupFlight", "ytdl:dupTitles\tOne",
                          "ytdl:dupTitles\tTwo"});
    touch("release-dupFlight");
    drainQueue("dupSentinel");
    EXPECT_EQ(startsOf({"dupFail", "dupCached", "dupFlight", "dupTitles", "dupSentinel"}),
              (std::vector<std::string>{"dupFlight", "dupFail", "dupTitles", "dupSentinel"}));
}

// Songs queued while the worker runs join its queue: downloads run one after another, never
// side by side, in the order they were queued.
TEST_F(YoutubeAudio, OneWorkerDownloadsInTurn) {
    touch("hold-turn1");
    prefetchYoutubeAudio({"ytdl:turn1"});
    ASSERT_TRUE(started("turn1"));
    prefetchYoutubeAudio({"ytdl:turn2", "ytdl:turn3"});
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(startsOf({"turn1", "turn2", "turn3"}), (std::vector<std::string>{"turn1"}));
    touch("release-turn1");
    ASSERT_TRUE(waitFor([] { return isYoutubeAudioCached("ytdl:turn3"); }));
    std::vector<std::string> mine;
    for (const std::string& line : logLines())
        if (line.find("turn") != std::string::npos) mine.push_back(line);
    EXPECT_EQ(mine, (std::vector<std::string>{"start turn1", "end turn1", "start turn2", "end turn2", "start turn3",
                                              "end turn3"}));
}

// A yt-dlp that has gone silent, its file no longer growing, is ended as a failed download;
// one whose file grows, or that prints, is left to finish however long it takes.
TEST_F(YoutubeAudio, StallLimitEndsOnlyADownloadThatStopped) {
    // Ten times the stand-in's pause between two signs of life.
    setYoutubeStallLimitsForTests(1, 120);
    touch("hold-stallB");
    touch("partial-stallB");
    touch("grow-growC");
    touch("chatty-chatD");
    const struct {
        std::string id;
        bool ok;
    } cases[] = {{"stallB", false}, {"growC", true}, {"chatD", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        testing::internal::CaptureStderr();
        const std::string path = ensureYoutubeAudio("ytdl:" + c.id + "\tSong");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(path, c.ok ? cachedFile(c.id).string() : "");
        EXPECT_EQ(err, c.ok ? "" : "[youtube] could not download Song (" + c.id + ")\n");
        EXPECT_EQ(isYoutubeAudioCached("ytdl:" + c.id), c.ok);
        std::vector<std::string> expectedLog = {"start " + c.id};
        if (c.ok) expectedLog.push_back("end " + c.id);
        EXPECT_EQ(logOf(c.id), expectedLog);
        EXPECT_TRUE(scratchLeftovers(c.id).empty());
        for (int pid : standInPids(c.id)) EXPECT_TRUE(fixtures::processEnds(pid)) << pid;
    }
    // So a song whose download stalls fails to load instead of holding the load thread.
    EXPECT_FALSE(loadTrack("ytdl:stallB\tSong", 16000));
}

TEST_F(YoutubeAudioConcurrency, StalledBackgroundDownloadReleasesTheWaitingRequest) {
    setYoutubeStallLimitsForTests(0.7, 120);
    touch("holdonce-stallE");
    touch("partial-stallE");
    testing::internal::CaptureStderr();
    prefetchYoutubeAudio({"ytdl:stallE\tStalled"});
    const bool workerStarted = started("stallE");
    auto waiting = std::async(std::launch::async, [] { return ensureYoutubeAudio("ytdl:stallE\tStalled"); });
    const std::string path = waiting.get();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(workerStarted);
    // The worker's run was ended; the request that waited for it then fetched the song itself.
    EXPECT_EQ(err, "[youtube] could not download Stalled (stallE)\n");
    EXPECT_EQ(path, cachedFile("stallE").string());
    EXPECT_EQ(logOf("stallE"), (std::vector<std::string>{"start stallE", "start stallE", "end stallE"}));
    EXPECT_TRUE(scratchLeftovers("stallE").empty());
    drainQueue("stallSentinel");
}

// Scratch folders left by downloads that were killed go when the same id downloads again;
// a folder still held by a running download (of another viewer, say) and names that are not
// of that id's scratch folders stay.
TEST_F(YoutubeAudio, LeftoverScratchFoldersOfTheIdAreRemovedWhenItDownloadsAgain) {
    const fs::path dir = youtubeCacheDir();
    for (const char* name : {".staleF.abc123", ".staleF.Held99", ".staleF.toolong7", ".staleF.ab-123", ".staleFx.abc123"})
        fs::create_directories(dir / name);
    std::ofstream(dir / ".staleF.abc123" / "staleF.webm.part") << "half a download";
    std::ofstream(dir / ".staleF.file00") << "not a scratch folder";
    const fs::path outside = standIn().ctl / "outside";
    fs::create_directories(outside / "kept");
    fs::create_directory_symlink(outside, dir / ".staleF.link00");
    const int held = open((dir / ".staleF.Held99").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(ensureYoutubeAudio("ytdl:staleF"), cachedFile("staleF").string());
    EXPECT_EQ(leftoverSet("staleF"), (std::set<std::string>{".staleF.Held99", ".staleF.ab-123", ".staleF.file00",
                                                            ".staleF.link00", ".staleF.toolong7"}));
    EXPECT_TRUE(fs::is_directory(dir / ".staleFx.abc123"));
    EXPECT_TRUE(fs::is_directory(outside / "kept"));

    close(held);
    fs::remove(cachedFile("staleF"));
    EXPECT_EQ(ensureYoutubeAudio("ytdl:staleF"), cachedFile("staleF").string());
    EXPECT_EQ(leftoverSet("staleF"),
              (std::set<std::string>{".staleF.ab-123", ".staleF.file00", ".staleF.link00", ".staleF.toolong7"}));

    // A running download holds its own folder for as long as it runs.
    touch("hold-staleG");
    prefetchYoutubeAudio({"ytdl:staleG"});
    ASSERT_TRUE(started("staleG"));
    const std::vector<std::string> running = scratchLeftovers("staleG");
    ASSERT_EQ(running.size(), 1u);
    const int probe = open((dir / running[0]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(probe);
    touch("release-staleG");
    drainQueue("staleSentinel");
}

// A folder that turns up at the cached name while the song downloads is not moved into.
TEST_F(YoutubeAudio, FinishedFileIsNeverMovedIntoAFolder) {
    touch("hold-intoH");
    testing::internal::CaptureStderr();
    prefetchYoutubeAudio({"ytdl:intoH\tInto"});
    const bool workerStarted = started("intoH");
    fs::create_directories(cachedFile("intoH"));
    touch("release-intoH");
    drainQueue("intoSentinel");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[youtube] could not download Into (intoH)\n");
    ASSERT_TRUE(workerStarted);
    EXPECT_TRUE(fs::is_empty(cachedFile("intoH")));
    EXPECT_TRUE(scratchLeftovers("intoH").empty());
}

// The viewer is killed while its background download runs: the download goes on without it,
// and the song is in the cache for the next run.
TEST_F(YoutubeAudio, BackgroundDownloadOutlivesTheViewer) {
    if (!desktop::haveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    const fs::path dir = fixtures::tempDir("outlive");
    ASSERT_TRUE(desktop::writeTone(dir / "tone.wav", 440));
    touch("hold-outliveG");
    touch("partial-outliveG");
    {
        desktop::Viewer viewer(dir, {"--mute", "--hidden", "--notes", (dir / "notes.jsonl").string(),
                                     (dir / "tone.wav").string(), "ytdl:outliveG"});
        ASSERT_GT(viewer.pid, 0);
        ASSERT_TRUE(desktop::waitFor([] { return !startsOf({"outliveG"}).empty(); }, 60)) << viewer.out() << viewer.err();
    }
    EXPECT_FALSE(isYoutubeAudioCached("ytdl:outliveG"));
    touch("release-outliveG");
    ASSERT_TRUE(desktop::waitFor([] { return isYoutubeAudioCached("ytdl:outliveG"); }, 20));
    EXPECT_EQ(fixtures::readFile(cachedFile("outliveG")), fixtures::readFile(standIn().ctl / "song.mp3"));
    EXPECT_TRUE(desktop::waitFor([] { return scratchLeftovers("outliveG").empty(); }, 5));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(YoutubeAudio, LoadTrackPlaysTheDownloadedSong) {
    std::shared_ptr<Track> track = loadTrack("ytdl:loadC\tLoaded title", 16000);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->title, "Loaded title");
    EXPECT_EQ(track->path, cachedFile("loadC").string());
    EXPECT_FALSE(track->samples.empty());
}

}  // namespace
