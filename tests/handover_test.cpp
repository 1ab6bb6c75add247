// The song hand-over on hand-made tracks: spectrogram texels and their upload, the overview
// curves, the notes read back for the song on screen, the log lines, and a failed load that
// must leave the song on screen untouched.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_gl.h"
#include "support/fixtures.h"
#include "viewer/notes.h"
#include "viewer/scope.h"

using namespace viewer;

namespace {

// A level that differs for every frame and band, so that a wrong frame range shows.
float level(int frame, int band) { return float((frame * 37 + band * 11) % 256) / 256.0f; }

// Fills each frame's 16 bands and gives loudness, onset and intensity their own band offsets (3,
// 7, 5). That keeps the three curves distinguishable in the checks. The intensity vector is kept
// as long as the frame vector.
Analysis makeAnalysis(int frameCount) {
    Analysis analysis;
    analysis.frames.resize(size_t(frameCount));
    analysis.intensity.resize(size_t(frameCount));
    for (int j = 0; j < frameCount; ++j) {
        FrameFeatures& f = analysis.frames[size_t(j)];
        for (int k = 0; k < 16; ++k) f.bands[k] = level(j, k);
        f.loudness = level(j, 3);
        f.onset = level(j, 7);
        analysis.intensity[size_t(j)] = level(j, 5);
    }
    return analysis;
}

// A silent track whose length matches its frames.
std::shared_ptr<Track> makeTrack(int frameCount, const std::string& title = "Song") {
    auto t = std::make_shared<Track>();
    t->title = title;
    t->sampleRate = 48000;
    // Sized as frameCount × 512 × 2 plus 4096 spare values, all zero, so the track plays silence.
    t->samples.assign(size_t(frameCount) * 512 * 2 + 4096, 0.0f);
    t->analysis = makeAnalysis(frameCount);
    return t;
}

// Expected texel for a non-negative level: clamp at 1, scale by 255, and drop the fraction. For
// example, 0.5 gives 127.5, which becomes 127. level() never yields negatives, so this is only
// used on that range.
uint8_t texel(float m) { return uint8_t(int(std::min(m, 1.0f) * 255.0f)); }

}  // namespace

// Texels are stored band by band: band k of column i sits at k × columns + i. With 5000 frames
// every frame keeps its own column. With 20000 frames the width stops at 8192 and column i takes
// the maximum over frames [i·20000/8192, (i+1)·20000/8192). For example, column 0 covers frames
// 0–1, column 1 covers frames 2–3 and column 2 covers frames 4–6, so runs hold two or three
// frames.
TEST(Spectrogram, OneColumnPerFrameUpTo8192ThenMaxima) {
    {
        const SpectrogramImage image = spectrogramImage(makeAnalysis(5000));
        ASSERT_EQ(image.columns, 5000);
        ASSERT_EQ(image.texels.size(), 5000u * 16);
        for (int i : {0, 1, 2500, 4999})
            for (int k = 0; k < 16; ++k) EXPECT_EQ(image.texels[size_t(k) * 5000 + size_t(i)], texel(level(i, k)));
    }
    {
        const SpectrogramImage image = spectrogramImage(makeAnalysis(20000));
        ASSERT_EQ(image.columns, 8192);
        ASSERT_EQ(image.texels.size(), 8192u * 16);
        for (int i : {0, 1, 2, 3, 4095, 8190, 8191}) {
            // Column bounds use integer division. For i = 8191, a = 19997 and b = 20000, so the
            // last column ends exactly at the last frame.
            const int a = int(int64_t(i) * 20000 / 8192), b = int(int64_t(i + 1) * 20000 / 8192);
            for (int k = 0; k < 16; ++k) {
                float m = 0;
                for (int j = a; j < b; ++j) m = std::max(m, level(j, k));
                EXPECT_EQ(image.texels[size_t(k) * 8192 + size_t(i)], texel(m)) << i << " " << k;
            }
        }
    }
}

// The cases show truncation rather than rounding: 0.999 × 255 = 254.7 gives 254, values above 1
// give 255 and negatives give 0. Only band 9 of frame 1 is set, so the checked texel is row 9 of a
// two-column image, at index 9 × 2 + 1.
TEST(Spectrogram, LevelsTruncateAndClamp) {
    const struct {
        float level;
        uint8_t texel;
    } cases[] = {{1.3f, 255}, {1.0f, 255}, {0.999f, 254}, {0.5f, 127}, {0.0f, 0}, {-0.4f, 0}};
    for (const auto& c : cases) {
        Analysis analysis;
        analysis.frames.resize(2);
        analysis.frames[1].bands[9] = c.level;
        const SpectrogramImage image = spectrogramImage(analysis);
        ASSERT_EQ(image.columns, 2);
        EXPECT_EQ(image.texels[9 * 2 + 1], c.texel) << c.level;
    }
}

// The overview curves always have 2048 columns. With 1000 frames, columns 0 to 2 all hold frame 0
// and column 3 holds frame 1, so a frame is repeated over two or three columns, and the last
// column holds frame 999.
TEST(OverviewCurves, ColumnsRepeatFramesOfShortSongs) {
    std::vector<float> loudness, onset, intensity;
    overviewCurves(makeAnalysis(1000), loudness, onset, intensity);
    ASSERT_EQ(loudness.size(), 2048u);
    ASSERT_EQ(onset.size(), 2048u);
    ASSERT_EQ(intensity.size(), 2048u);
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(loudness[size_t(i)], level(0, 3));
        EXPECT_EQ(onset[size_t(i)], level(0, 7));
        EXPECT_EQ(intensity[size_t(i)], level(0, 5));
    }
    EXPECT_EQ(loudness[3], level(1, 3));
    EXPECT_EQ(loudness[2047], level(999, 3));

    // Longer songs: every column is the maximum of its run of frames.
    overviewCurves(makeAnalysis(5000), loudness, onset, intensity);
    for (int i : {0, 1000, 2047}) {
        // For i = 0 this covers frames 0–1 (5000/2048 = 2). For i = 2047 it covers frames
        // 4997–4999. Only the onset curve is rechecked after the second call, which reuses the
        // same vectors.
        const int a = i * 5000 / 2048, b = (i + 1) * 5000 / 2048;
        float m = 0;
        for (int j = a; j < b; ++j) m = std::max(m, level(j, 7));
        EXPECT_EQ(onset[size_t(i)], m) << i;
    }
}

// Stdout is captured only to keep the load log out of the test output. The notes path leads
// nowhere, so no notes are involved.
TEST(Handover, UploadsTheTextureOnceAndReplacesItsImage) {
    fakegl::install();
    Scope scope;
    scope.notesPath = "/nonexistent/notes.jsonl";
    testing::internal::CaptureStdout();
    scope.onLoaded(makeTrack(5000));
    scope.onLoaded(makeTrack(9000));
    testing::internal::GetCapturedStdout();

    const auto& gl = fakegl::state();
    const std::string param = "param " + std::to_string(GL_TEXTURE_MIN_FILTER) + "=" + std::to_string(GL_LINEAR);
    const std::vector<std::string> oneUpload = {
        "bind", "pixelStore", "texImage", param,
        "param " + std::to_string(GL_TEXTURE_MAG_FILTER) + "=" + std::to_string(GL_LINEAR),
        "param " + std::to_string(GL_TEXTURE_WRAP_S) + "=" + std::to_string(GL_CLAMP_TO_EDGE),
        "param " + std::to_string(GL_TEXTURE_WRAP_T) + "=" + std::to_string(GL_CLAMP_TO_EDGE)};
    // A single "gen" heads the list, so the second load binds and refills the texture made by the
    // first instead of creating another. Each load repeats the same seven calls.
    std::vector<std::string> expected = {"gen"};
    expected.insert(expected.end(), oneUpload.begin(), oneUpload.end());
    expected.insert(expected.end(), oneUpload.begin(), oneUpload.end());
    EXPECT_EQ(gl.calls, expected);

    ASSERT_EQ(gl.uploads.size(), 2u);
    EXPECT_NE(scope.spectrogramTexture, 0u);
    for (const auto& u : gl.uploads) {
        EXPECT_EQ(u.texture, scope.spectrogramTexture);
        EXPECT_EQ(u.internalFormat, GLint(GL_R8));
        EXPECT_EQ(u.format, GLenum(GL_RED));
        EXPECT_EQ(u.type, GLenum(GL_UNSIGNED_BYTE));
        EXPECT_EQ(u.height, 16);
        EXPECT_EQ(u.unpackAlignment, 1);
    }
    EXPECT_EQ(gl.uploads[0].width, 5000);
    EXPECT_EQ(gl.uploads[1].width, 8192);  // 9000 frames: capped
    // The upload is compared with an image freshly built from the track now on screen, which is
    // the 9000-frame one.
    EXPECT_EQ(gl.uploads[1].texels, spectrogramImage(scope.track->analysis).texels);
    EXPECT_EQ(scope.spectrogramColumns, 8192);
}

// A track with no frames still uploads one 16-texel column of zeros, gets three all-zero
// 2048-point curves and no picks. Its log line reads "[plovrane] Empty: 0" (19 characters),
// contains " segments, " and ends in a newline.
TEST(Handover, SongWithoutFramesGivesEmptyProducts) {
    fakegl::install();
    Scope scope;
    scope.songs = {"/music/empty.wav"};
    auto t = std::make_shared<Track>();
    t->title = "Empty";
    testing::internal::CaptureStdout();
    scope.onLoaded(t);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(fakegl::state().uploads.size(), 1u);
    EXPECT_EQ(fakegl::state().uploads[0].width, 1);
    EXPECT_EQ(fakegl::state().uploads[0].texels, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(scope.spectrogramColumns, 1);
    EXPECT_EQ(scope.loudnessCurve, std::vector<float>(2048, 0.0f));
    EXPECT_EQ(scope.onsetCurve, std::vector<float>(2048, 0.0f));
    EXPECT_EQ(scope.intensityCurve, std::vector<float>(2048, 0.0f));
    EXPECT_TRUE(scope.picks.empty());
    EXPECT_TRUE(scope.sampleStartedAt.empty());
    EXPECT_EQ(out.find("[plovrane] sample"), std::string::npos);
    EXPECT_EQ(out.substr(0, 19), "[plovrane] Empty: 0");
    EXPECT_NE(out.find(" segments, "), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
}

TEST(Handover, WithoutGlTheTexelsAreStillMade) {
    fakegl::install();
    // With the texture functions removed, the texture name stays 0, but the column count and
    // curves are still filled in.
    fakegl::uninstallTextures();
    Scope scope;
    testing::internal::CaptureStdout();
    scope.onLoaded(makeTrack(300));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(scope.spectrogramTexture, 0u);
    EXPECT_EQ(scope.spectrogramColumns, 300);
    EXPECT_EQ(scope.loudnessCurve.size(), 2048u);
}

// Of the file's lines, only those whose song field equals the key exactly are kept. "/m/a.mp3x" is
// left out, as are lines that are not JSON, blank lines, lines lacking "at" or "note", and the
// final line with no newline. A non-numeric "at" reads as 0.
TEST(Handover, ReadsBackOnlyThisSongsCompleteNoteLines) {
    fakegl::install();
    const auto dir = fixtures::tempDir("handover_notes");
    const std::string path = (dir / "notes.jsonl").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "{\"song\":\"/m/a.mp3\",\"at\":1.50,\"note\":\"first\",\"title\":\"A\"}\n"
               "{\"song\":\"ytdl:abc\",\"at\":2.00,\"note\":\"other song\"}\n"
               "{\"song\":\"/m/a.mp3x\",\"at\":2.50,\"note\":\"longer key\"}\n"
               "not json at all\n"
               "\n"
               "{\"song\":\"/m/a.mp3\",\"note\":\"no time\"}\n"
               "{\"song\":\"/m/a.mp3\",\"at\":3.00}\n"
               "{\"song\":\"/m/a.mp3\",\"at\":abc,\"note\":\"time is no number\"}\n"
               "{\"song\":\"/m/c.flac\",\"at\":4.00,\"note\":\"third song\"}\n"
               "{\"song\":\"/m/a.mp3\",\"at\":0.25,\"note\":\"tab\\u0009and \\\"quote\\\"\"}\n"
               "{\"song\":\"/m/a.mp3\",\"at\":9.00,\"note\":\"unfinished\"}";
    }
    Scope scope;
    scope.notesPath = path;
    // Entry 0 is a video-service entry whose text after the tab is a title. Entry 1, selected by
    // current = 1, gives the key "/m/a.mp3".
    scope.songs = {"ytdl:abc\tA title", "/m/a.mp3"};
    scope.current = 1;
    testing::internal::CaptureStdout();
    scope.onLoaded(makeTrack(10));
    ASSERT_EQ(scope.notes.size(), 3u);
    EXPECT_EQ(scope.notes[0].at, 1.5);
    EXPECT_EQ(scope.notes[0].text, "first");
    EXPECT_EQ(scope.notes[1].at, 0.0);
    EXPECT_EQ(scope.notes[1].text, "time is no number");
    EXPECT_EQ(scope.notes[2].at, 0.25);
    EXPECT_EQ(scope.notes[2].text, "tab\tand \"quote\"");

    // The video-service entry's key is the text before its tab.
    scope.current = 0;
    scope.onLoaded(makeTrack(10));
    ASSERT_EQ(scope.notes.size(), 1u);
    EXPECT_EQ(scope.notes[0].text, "other song");

    // No song list: the key is empty and matches nothing here; no file: no notes.
    scope.songs.clear();
    scope.onLoaded(makeTrack(10));
    EXPECT_TRUE(scope.notes.empty());
    scope.songs = {"/m/a.mp3"};
    scope.current = 0;
    // Pointing at a file that does not exist gives no notes, and the check below shows nothing
    // about notes reaches stdout.
    scope.notesPath = (dir / "missing.jsonl").string();
    scope.onLoaded(makeTrack(10));
    EXPECT_TRUE(scope.notes.empty());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("notes"), std::string::npos);  // a missing file is not reported

    // The file is only read.
    EXPECT_EQ(fixtures::readFile(path).size(), std::filesystem::file_size(path));
}

// A good load is followed by a null track after current and paused have both changed. None of the
// state may move: the track, curves, picks, texture, column count, upload count, notes, and the
// player's pause are all kept. There must also be no output.
TEST(Handover, FailedLoadChangesNothing) {
    fakegl::install();
    const auto dir = fixtures::tempDir("handover_failed");
    const std::string path = (dir / "notes.jsonl").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "{\"song\":\"/m/a.mp3\",\"at\":1.00,\"note\":\"kept\"}\n";
    }
    Scope scope;
    scope.notesPath = path;
    scope.songs = {"/m/a.mp3", "/m/b.mp3"};
    // Set before the first load so that the player takes the paused state from the scope when the
    // track arrives.
    scope.paused = true;
    testing::internal::CaptureStdout();
    const auto good = makeTrack(700, "Good");
    scope.onLoaded(good);
    const std::string firstOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(firstOut.find("[plovrane] Good: 0 segments, "), std::string::npos);
    EXPECT_TRUE(scope.player.paused.load());  // the new song starts paused like the user left it

    // Snapshots of the state after the good load. They are compared after the null load below.
    const auto loudness = scope.loudnessCurve;
    const auto picks = scope.picks.size();
    const auto texture = scope.spectrogramTexture;
    const auto uploads = fakegl::state().uploads.size();

    scope.current = 1;
    scope.paused = false;
    testing::internal::CaptureStdout();
    // The null load happens with current now at "/m/b.mp3". The notes still being those of
    // "/m/a.mp3" shows that the notes are not reread on a failed load.
    scope.onLoaded(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(scope.track, good);
    EXPECT_EQ(scope.loudnessCurve, loudness);
    EXPECT_EQ(scope.picks.size(), picks);
    EXPECT_EQ(scope.spectrogramTexture, texture);
    EXPECT_EQ(scope.spectrogramColumns, 700);
    EXPECT_EQ(fakegl::state().uploads.size(), uploads);
    ASSERT_EQ(scope.notes.size(), 1u);
    EXPECT_EQ(scope.notes[0].text, "kept");
    EXPECT_TRUE(scope.player.paused.load());
}

// The file holds one note line and is then grown sparsely. At exactly kNotesReadLimit bytes it is
// still read. At one byte over, each of three loads yields no notes, yet stderr carries the
// warning only once.
TEST(Handover, ANotesFileOverTheLimitIsNotReadAndSaidOnce) {
    fakegl::install();
    const auto dir = fixtures::tempDir("handover_large_notes");
    const std::string path = (dir / "notes.jsonl").string();
    const std::string line = "{\"song\":\"/m/a.mp3\",\"at\":1.50,\"note\":\"first\"}\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << line;
    }
    Scope scope;
    scope.notesPath = path;
    scope.songs = {"/m/a.mp3"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Up to the limit the file is read (its holes read as bytes of 0, a line that holds nothing);
    // one byte more and it is not, which is said once, not at every song.
    std::filesystem::resize_file(path, kNotesReadLimit);
    scope.onLoaded(makeTrack(10));
    EXPECT_EQ(scope.notes.size(), 1u);
    std::filesystem::resize_file(path, kNotesReadLimit + 1);
    for (int song = 0; song < 3; ++song) {
        scope.onLoaded(makeTrack(10));
        EXPECT_TRUE(scope.notes.empty());
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole stderr must equal one line, so a second warning on a later song would fail the
    // test.
    EXPECT_EQ(err, "[plovrane] notes file " + path + " is larger than 64 MiB: no notes are read from it\n");
    // Removes the directory so the grown file does not outlast the test.
    std::filesystem::remove_all(dir);
}
