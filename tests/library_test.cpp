// The Library record: the bag in list order and shuffled with splitmix64, the repeat check at
// a new pass, the preference for songs that can start at once, the background prefetch and
// the download queue it feeds. Video-service songs go to a stand-in yt-dlp made at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"
#include "library/shell.h"
#include "library/youtube.h"
#include "support/fixtures.h"
#include "support/ytdlp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Logs the id it was started for; fails for ids with a fail- file, else writes a small file at
// the output template's place.
const char* const kStandInBody = R"(echo "$id" >> "$ctl/log"
[ -e "$ctl/fail-$id" ] && exit 1
file=$(printf '%s' "$out" | sed -e "s/%(id)s/$id/g" -e 's/%(ext)s/mp3/g')
printf 'ID3 audio' > "$file"
)";

const fs::path& controlDir() {
    static const fs::path made = [] {
        const fs::path root = fixtures::standInRoot("library");
        const fs::path ctl = root / "ctl";
        fs::create_directories(ctl);
        fixtures::writeStandInYtdlp(ctl, std::string(fixtures::kStandInHead) + kStandInBody);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        return ctl;
    }();
    return made;
}

// The ids the stand-in was started for, in order, of those that begin with `prefix`.
std::vector<std::string> downloads(const std::string& prefix) {
    std::vector<std::string> ids;
    std::istringstream in(fixtures::readFile(controlDir() / "log"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ids.push_back(line);
    return ids;
}

template <class Done>
bool waitFor(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

Library localSongs(size_t n, bool shuffle) {
    Library library;
    for (size_t i = 0; i < n; ++i) library.songs.push_back("/music/song" + std::to_string(i) + ".mp3");
    library.shuffle = shuffle;
    return library;
}

std::vector<size_t> picks(Library& library, size_t count, uint64_t seed) {
    std::vector<size_t> order;
    for (size_t k = 0; k < count; ++k) {
        const SongEntry song = library.pickNext(seed);
        order.push_back(size_t(std::find(library.songs.begin(), library.songs.end(), song) - library.songs.begin()));
        EXPECT_EQ(order.back(), library.current);
    }
    return order;
}

TEST(LibraryBag, ShuffledOrderForFixedSeeds) {
    controlDir();
    struct Case {
        size_t n;
        uint64_t seed;
        size_t current;  // the song picked last before the refill
        std::vector<size_t> picks;
    } cases[] = {
        {4, 0, SIZE_MAX, {0, 3, 1, 2}},
        {4, 1, SIZE_MAX, {1, 3, 0, 2}},
        {4, 42, SIZE_MAX, {3, 1, 2, 0}},
        {5, 0, SIZE_MAX, {4, 3, 1, 0, 2}},
        // The refill would start with the song just played: it trades places with the front.
        {4, 1, 1, {2, 3, 0, 1}},
        {4, 42, 1, {3, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " seed " << c.seed << " current " << c.current);
        Library library = localSongs(c.n, true);
        library.current = c.current;
        EXPECT_EQ(picks(library, c.n, c.seed), c.picks);
        EXPECT_TRUE(library.bag.empty());
        // The same seed refills in the same order, up to the repeat check.
        if (c.current == SIZE_MAX && c.picks.front() != c.picks.back()) {
            EXPECT_EQ(picks(library, c.n, c.seed), c.picks);
        }
    }
    Library library = localSongs(4, true);
    library.pickNext(0);
    EXPECT_EQ(library.bag, (std::vector<size_t>{2, 1, 3}));
}

TEST(LibraryBag, InOrderWithoutShuffleAndOneSongAlways) {
    controlDir();
    Library library = localSongs(3, false);
    EXPECT_EQ(picks(library, 6, 7), (std::vector<size_t>{0, 1, 2, 0, 1, 2}));

    Library one = localSongs(1, true);
    EXPECT_EQ(picks(one, 3, 5), (std::vector<size_t>{0, 0, 0}));
    EXPECT_TRUE(one.bag.empty());

    Library none;
    none.shuffle = true;
    EXPECT_EQ(none.pickNext(1), "");
    EXPECT_EQ(none.current, SIZE_MAX);
    none.prefetch(1);
    EXPECT_FALSE(none.pending.valid());
}

TEST(LibraryBag, NewPassNeverStartsWithTheLastSong) {
    controlDir();
    for (size_t n : {2, 3, 7}) {
        for (uint64_t seed = 0; seed < 200; ++seed) {
            Library library = localSongs(n, true);
            const std::vector<size_t> first = picks(library, n, seed);
            const std::vector<size_t> second = picks(library, n, seed + 1);
            ASSERT_NE(second.front(), first.back()) << "n " << n << " seed " << seed;
            std::vector<size_t> sorted = second;
            std::sort(sorted.begin(), sorted.end());
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
        }
    }
}

TEST(LibraryBag, PrefersSongsThatCanStartAtOnce) {
    controlDir();
    std::ofstream(fs::path(youtubeCacheDir()) / "prefCached.mp3") << "ID3 audio";
    Library library;
    library.songs = {"/music/local.mp3", "ytdl:prefA\tA", "ytdl:prefB\tB", "ytdl:prefCached\tC"};
    for (int i = 0; i < 6; ++i) library.songs.push_back("ytdl:prefFar" + std::to_string(i));
    library.shuffle = true;
    struct Case {
        std::vector<size_t> bag;
        bool shuffle;
        size_t picked;
        std::vector<size_t> after;
    } cases[] = {
        {{0, 1, 2}, true, 0, {2, 1}},                     // a local song two places back
        {{1, 3, 2}, true, 3, {1, 2}},                     // a cached video-service song
        {{2, 0, 3}, true, 3, {2, 0}},                     // the back one is ready: no swap
        {{0, 1, 2}, false, 2, {0, 1}},                    // in order: no preference
        {{0, 1, 2, 4, 5, 6}, true, 0, {6, 1, 2, 4, 5}},        // six places back: the last one looked at
        {{0, 1, 2, 4, 5, 6, 7}, true, 7, {0, 1, 2, 4, 5, 6}},  // seven back is not looked at
        {{1, 2, 4, 5}, true, 5, {1, 2, 4}},               // nothing ready anywhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bag of " << c.bag.size() << " picks " << c.picked);
        library.bag = c.bag;
        library.shuffle = c.shuffle;
        EXPECT_EQ(library.pickNext(0), library.songs[c.picked]);
        EXPECT_EQ(library.current, c.picked);
        EXPECT_EQ(library.bag, c.after);
    }
    EXPECT_TRUE(downloads("pref").empty());
}

TEST(LibraryPrefetch, TakeReadyHandsOverOnceTheLoadHasEnded) {
    controlDir();
    Library library = localSongs(3, false);
    std::promise<std::shared_ptr<Track>> load;
    library.pending = load.get_future();
    EXPECT_EQ(library.takeReady(), nullptr);
    EXPECT_TRUE(library.pending.valid());

    // An untaken result blocks further prefetches.
    testing::internal::CaptureStdout();
    library.prefetch(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(library.current, SIZE_MAX);

    auto track = std::make_shared<Track>();
    load.set_value(track);
    EXPECT_EQ(library.takeReady(), track);
    EXPECT_FALSE(library.pending.valid());
    EXPECT_EQ(library.takeReady(), nullptr);

    std::promise<std::shared_ptr<Track>> failing;
    library.pending = failing.get_future();
    failing.set_exception(std::make_exception_ptr(std::runtime_error("load failed")));
    EXPECT_THROW(library.takeReady(), std::runtime_error);
    EXPECT_FALSE(library.pending.valid());
}

TEST(LibraryPrefetch, LoadsTheNextSongInTheBackground) {
    const fs::path dir = controlDir().parent_path() / "songs";
    fs::create_directories(dir);
    std::vector<float> tone(2 * 16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 2) % 40 < 20 ? 0.3f : -0.3f;
    fixtures::writeWav(dir / "First.take.wav", tone, 2, 16000);
    Library library;
    library.songs = {(dir / "First.take.wav").string(), "ytdl:preFail\tVideo 'song'"};
    library.sampleRate = 16000;
    std::ofstream(controlDir() / "fail-preFail");

    testing::internal::CaptureStdout();
    library.prefetch(0);
    ASSERT_TRUE(waitFor([&] { return library.pending.wait_for(0s) == std::future_status::ready; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "[library] preparing next song: First.take\n");
    EXPECT_EQ(library.pendingTitle, "First.take");
    std::shared_ptr<Track> track = library.takeReady();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->title, "First.take");
    EXPECT_EQ(track->sampleRate, 16000u);
    EXPECT_EQ(library.takeReady(), nullptr);

    // A video-service song that is not cached says so, and its failed load gives no track.
    testing::internal::CaptureStdout();
    library.prefetch(0);
    ASSERT_TRUE(waitFor([&] { return library.pending.wait_for(0s) == std::future_status::ready; }));
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second.substr(0, second.find('\n') + 1), "[library] preparing next song: Video 'song' (downloading)\n");
    EXPECT_EQ(library.takeReady(), nullptr);
    EXPECT_FALSE(library.pending.valid());
    EXPECT_EQ(library.pendingTitle, "Video 'song'");
}

TEST(LibraryPrefetch, QueuesTheNextThreeVideoSongsInTheBag) {
    controlDir();
    Library library = localSongs(10, false);
    for (const char* id : {"aheadNear", "aheadFar", "ahead3", "ahead4", "ahead5", "ahead6"})
        library.songs.push_back(std::string("ytdl:") + id);
    // Two video-service songs among the local ones, the nearer the back listed later.
    library.bag = {0, 1, 11, 2, 3, 4, 5, 10, 6, 7, 8, 9};
    library.prefetchYoutubeAhead();
    ASSERT_TRUE(waitFor([] { return isYoutubeAudioCached("ytdl:aheadFar"); }));
    EXPECT_EQ(downloads("ahead"), (std::vector<std::string>{"aheadNear", "aheadFar"}));

    // Four of them: only the three nearest the back are queued.
    library.bag = {15, 14, 13, 12, 0};
    library.prefetchYoutubeAhead();
    ASSERT_TRUE(waitFor([] { return isYoutubeAudioCached("ytdl:ahead4"); }));
    prefetchYoutubeAudio({"ytdl:aheadSentinel"});
    ASSERT_TRUE(waitFor([] { return isYoutubeAudioCached("ytdl:aheadSentinel"); }));
    EXPECT_EQ(downloads("ahead"),
              (std::vector<std::string>{"aheadNear", "aheadFar", "ahead3", "ahead4", "ahead5", "aheadSentinel"}));
}

}  // namespace
